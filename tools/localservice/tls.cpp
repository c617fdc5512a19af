/*
 * Builds a self-signed certificate in memory with OpenSSL, in the order that signing needs: key,
 * basic fields and names, extensions, and the signature last because it covers everything before
 * it. One helper turns configuration text into an extension, and another decides whether the extra
 * name is listed as an address or as a DNS name. The caller receives ownership of the key and
 * certificate, along with the PEM text.
 */
#include "tls.h"

#include <arpa/inet.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>

#include "core/format.h"

namespace orv::localservice {

namespace {

// The certificate is passed as both issuer and subject. X509_add_ext stores a copy, so ext is
// freed here.
core::Error addExt(X509* cert, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (!ext) return core::Errorf("bad certificate extension %q", value);
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
  return {};
}

bool isAddress(const std::string& s) {
  unsigned char buf[16];
  return inet_pton(AF_INET, s.c_str(), buf) == 1 || inet_pton(AF_INET6, s.c_str(), buf) == 1;
}

}  // namespace

core::Result<SelfSigned> MakeSelfSigned(const std::string& extraName) {
  SelfSigned out;
  out.key.reset(EVP_EC_gen("P-256"));
  if (!out.key) return {std::move(out), core::Error::New("generating the certificate key failed")};
  out.cert.reset(X509_new());
  X509* c = out.cert.get();
  // The field counts from zero: 2 means X.509 v3, which extensions require.
  X509_set_version(c, 2);
  unsigned char serial[16];
  RAND_bytes(serial, sizeof serial);
  // With the top bit clear, the serial fits in 16 bytes as a positive DER integer.
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(c));
  BN_free(bn);
  // Starting an hour back lets clients with slightly slow clocks accept it.
  X509_gmtime_adj(X509_getm_notBefore(c), -3600);
  X509_gmtime_adj(X509_getm_notAfter(c), 30L * 24 * 3600);
  X509_set_pubkey(c, out.key.get());
  X509_NAME* name = X509_get_subject_name(c);
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("orv local service"), -1,
                             -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
  // Copies the subject, so both of its entries must be added first.
  X509_set_issuer_name(c, name);
  std::string san = "IP:127.0.0.1,IP:::1,DNS:localhost";
  if (!extraName.empty() && extraName != "127.0.0.1" && extraName != "::1" && extraName != "localhost") {
    san += (isAddress(extraName) ? ",IP:" : ",DNS:") + extraName;
  }
  for (auto [nid, value] : {std::pair<int, std::string>{NID_basic_constraints, "critical,CA:TRUE"},
                            {NID_key_usage, "critical,digitalSignature,keyCertSign"},
                            {NID_ext_key_usage, "serverAuth"},
                            {NID_subject_key_identifier, "hash"},
                            {NID_subject_alt_name, san}}) {
    // The "hash" identifier is computed from the public key, which must therefore be set already.
    if (auto err = addExt(c, nid, value)) return {std::move(out), err};
  }
  if (X509_sign(c, out.key.get(), EVP_sha256()) == 0) {
    return {std::move(out), core::Error::New("signing the certificate failed")};
  }
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(b, c);
  char* data = nullptr;
  long n = BIO_get_mem_data(b, &data);
  // The data belongs to the BIO and has no terminating zero, so it is copied by length before the
  // BIO is freed.
  out.certPEM.assign(data, static_cast<std::size_t>(n));
  BIO_free(b);
  return {std::move(out), core::Error()};
}

}  // namespace orv::localservice
