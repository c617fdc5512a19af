// Test helpers around Debian's minisign program: key pairs without a password and signatures made
// by the real tool. A missing program is a test failure naming its package.
#pragma once

#include <string>
#include <vector>

namespace orv::minisign::testutil {

struct KeyPair {
  std::string pubFile;  // minisign's .pub file (comment line, base64 line)
  std::string keyFile;  // the secret key, not encrypted
  std::string pub;      // the base64 line alone
  bool ok = false;
};

// minisign -G -W in dir, as NAME.pub and NAME.key.
KeyPair MakeKey(const std::string& dir, const std::string& name);
// minisign -S: signs file with the secret key and the trusted comment into sigFile (default
// file.minisig). Whether it worked.
bool Sign(const std::string& keyFile, const std::string& file, const std::string& comment,
          const std::string& sigFile = "");
// minisign -V of file against the public key file and the signature; whether it accepts them.
bool MinisignVerifies(const std::string& pubFile, const std::string& file, const std::string& sigFile);

}  // namespace orv::minisign::testutil
