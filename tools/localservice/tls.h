// The self-signed certificate of the service's HTTPS mode.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <string>

#include "core/error.h"

namespace orv::localservice {

struct X509Deleter {
  void operator()(X509* x) const { X509_free(x); }
};
struct PKeyDeleter {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};

struct SelfSigned {
  std::unique_ptr<X509, X509Deleter> cert;
  std::unique_ptr<EVP_PKEY, PKeyDeleter> key;
  std::string certPEM;  // what a client trusts
};

// A fresh P-256 key and a certificate signed by itself, valid for 30 days for 127.0.0.1, ::1,
// localhost and extraName (when it is not empty: an address or a DNS name). It is its own
// authority, so a client that trusts the PEM text accepts the server.
core::Result<SelfSigned> MakeSelfSigned(const std::string& extraName);

}  // namespace orv::localservice
