// Streaming checksums (MD5, SHA-1, SHA-256, BLAKE2b-512) and the factory that picks the algorithm
// used for program files and running executables.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/io.h"
#include "core/provider.h"

namespace orv::checksum {

using Digest = std::vector<std::uint8_t>;

// A running digest; bytes go in through Write.
class Hash : public core::Writer {
 public:
  // Forgets everything written so far.
  virtual void Reset() = 0;
  // The digest of what was written since the last Reset; writing may go on afterwards.
  virtual Digest Sum() = 0;
  // "md5", "sha1" or "sha256": two hashes of the same kind give comparable digests.
  virtual std::string Kind() const = 0;
};

std::unique_ptr<Hash> NewMD5();
std::unique_ptr<Hash> NewSHA1();
std::unique_ptr<Hash> NewSHA256();
// BLAKE2b with a 64-byte digest (kind "blake2b512"): what release signatures sign.
std::unique_ptr<Hash> NewBLAKE2b512();

// A hash that runs inner on a thread of its own: Write copies the bytes into a bounded buffer
// (1 MiB) and returns, waiting only while the buffer is full, so that a large stream is hashed
// beside the caller's own work on it. Sum and Reset wait until everything written is hashed. The
// thread lives as long as the object.
std::unique_ptr<Hash> NewBackground(std::unique_ptr<Hash> inner);
// The hash for a large stream that the caller also works on: NewBackground(inner) where the
// calling thread may run on more than one CPU, else inner itself (on one CPU a second thread
// could not run beside the caller and would only add copies and switches).
std::unique_ptr<Hash> NewBeside(std::unique_ptr<Hash> inner);
// The CPUs the calling thread may run on.
int UsableCPUs();
inline core::Var<std::function<int()>> usableCPUs{UsableCPUs};

// Makes fresh hashes of one algorithm.
class HashFactory {
 public:
  virtual ~HashFactory() = default;
  virtual std::unique_ptr<Hash> NewHash() = 0;
};

class md5Hash : public HashFactory {
 public:
  std::unique_ptr<Hash> NewHash() override { return NewMD5(); }
};

class sha256Hash : public HashFactory {
 public:
  std::unique_ptr<Hash> NewHash() override { return NewSHA256(); }
};

// The factory for the option value "md5" or "sha256".
core::Result<std::shared_ptr<HashFactory>> NewHashFactory(std::string_view name);

// Lower-case hexadecimal, two digits per byte.
std::string Hex(const Digest& d);
std::string Hex(std::string_view bytes);

// One-shot digests of a text, in lower-case hexadecimal.
std::string MD5Hex(std::string_view data);
std::string SHA1Hex(std::string_view data);
std::string SHA256Hex(std::string_view data);

}  // namespace orv::checksum
