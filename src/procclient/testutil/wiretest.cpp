/*
 * Runs the bytes through a real pipe: a second thread writes them and closes its end while the
 * calling thread decodes, and that close is what lets the decoder see the stream end.
 */
#include "procclient/testutil/wiretest.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <thread>

namespace orv::procclient::testutil {

std::vector<core::Result<wire::Record>> DecodeAll(const std::string& bytes, std::size_t limit) {
  std::vector<core::Result<wire::Record>> out;
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return out;
  std::thread writer([&] {
    (void)!::write(p[1], bytes.data(), bytes.size());
    ::close(p[1]);
  });
  wire::Decoder dec(p[0], limit);
  for (int i = 0; i < 10; i++) {
    out.push_back(dec.Read(std::chrono::steady_clock::now() + std::chrono::seconds(5)));
    if (out.back().second) break;
  }
  writer.join();
  ::close(p[0]);
  return out;
}

}  // namespace orv::procclient::testutil
