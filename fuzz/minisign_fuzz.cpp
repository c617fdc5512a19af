// Release signatures and keys as they come from outside: a signature file fetched from the
// download host, the operator's key list, and the base64 text both are made of. The first byte
// picks the reader.
#include <cstdlib>
#include <cstring>

#include "checksum/checksum.h"
#include "fuzzutil.h"
#include "minisign/minisign.h"

using namespace orv;

namespace {

// A key whose id signatures in the seeds carry, so that inputs reach the Ed25519 checks.
minisign::Keys fixedKeys() {
  auto [k, err] = minisign::ParsePublicKey("RWSq839Qb6vbo8xh6PPFJjOOIcwziPazar37zkclGN3Y39Gi++sw5fiG");
  if (err) std::abort();
  return {k};
}

void signature(std::string_view in) {
  auto [sig, err] = minisign::ParseSignature(in);
  if (err) {
    if (err.text().rfind("malformed signature: ", 0) != 0) std::abort();
    return;
  }
  static const minisign::Keys keys = fixedKeys();
  auto h = checksum::NewBLAKE2b512();
  (void)h->Write(in.data(), in.size());
  auto verr = minisign::Verify(keys, sig, h->Sum(), "orv-release orv-a 1.2.3");
  if (!verr) std::abort();  // nobody holds that key's secret half here
  // What was read is what a well-formed file carries.
  std::string raw = "ED";
  raw.append(reinterpret_cast<const char*>(sig.id.data()), sig.id.size());
  raw.append(reinterpret_cast<const char*>(sig.sig.data()), sig.sig.size());
  std::string text = "untrusted comment: x\n" + minisign::Base64Encode(raw) + "\ntrusted comment: " +
                     sig.trustedComment + "\n" +
                     minisign::Base64Encode(std::string_view(reinterpret_cast<const char*>(sig.globalSig.data()), 64));
  if (sig.trustedComment.find('\n') != std::string::npos) std::abort();
  auto [again, aerr] = minisign::ParseSignature(text);
  if (aerr || again.id != sig.id || again.sig != sig.sig || again.globalSig != sig.globalSig) std::abort();
  // A comment ending in a carriage return loses it when written as a line again.
  if ((sig.trustedComment.empty() || sig.trustedComment.back() != '\r') && again.trustedComment != sig.trustedComment) {
    std::abort();
  }
}

void keys(std::string_view in) {
  auto [ks, err] = minisign::ParseKeys(in);
  if (err) return;
  if (ks.empty()) std::abort();
  for (const auto& k : ks) (void)minisign::KeyIDText(k.id);
  (void)minisign::ParsePublicKey(in);
}

void base64(std::string_view in) {
  auto [raw, err] = minisign::Base64Decode(in);
  // Strict: a text that decodes is the one encoding of what it decodes to.
  if (!err && minisign::Base64Encode(raw) != in) std::abort();
  auto [back, berr] = minisign::Base64Decode(minisign::Base64Encode(in));
  if (berr || back != in) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto in = fuzz::Bytes(data, size);
  switch (fuzz::Choose(in, 3)) {
    case 0: signature(in); break;
    case 1: keys(in); break;
    default: base64(in); break;
  }
  return 0;
}
