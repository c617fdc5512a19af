// The command line of the local service.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace orv::localservice {

// The API token accepted when none is given: a value for local demos only, printed at start-up.
inline constexpr std::string_view kDemoToken = "orvlocaldemotoken000000000000000";
// Environment variables that set the tokens when the options do not.
inline constexpr std::string_view kTokenEnv = "ORV_LOCALSERVICE_TOKEN";
inline constexpr std::string_view kCtlTokenEnv = "ORV_LOCALSERVICE_CTL_TOKEN";

// The agent name and version under which --demo publishes its program.
inline constexpr std::string_view kDemoAgent = "orv-mysql-metrics";
inline constexpr std::string_view kDemoVersion = "1.0.0";
// The demo program's file name, looked for beside the service's own executable.
inline constexpr std::string_view kDemoProgram = "orv-sample-agent";

struct Options {
  std::string listenHost = "127.0.0.1";
  int listenPort = 0;  // 0: a free port

  bool https = false;
  std::string certFile;   // --cert: a PEM certificate (chain) to serve
  std::string keyFile;    // --key: its PEM private key
  std::string writeCert;  // --write-cert: where a generated certificate is written

  std::string token;
  enum class TokenSource { Default, Option, Environment } tokenSource = TokenSource::Default;
  std::string ctlToken;  // the control API's token; the API token when not given

  std::string filesDir;  // --files: releases laid out as DIR/NAME/VERSION/NAME
  std::string signKey;   // --sign-key: a minisign secret key without password; signs every release

  bool demo = false;
  std::string demoProgram;  // empty: kDemoProgram beside the executable
  std::string demoAgent = std::string(kDemoAgent);
  std::string demoVersion = std::string(kDemoVersion);

  std::size_t maxBody = 64u << 20;  // request bodies, as sent and decoded
  // How long an idle connection is kept open for the client's next request; 0: closed after
  // every answer.
  int keepAliveSeconds = 5;
  bool verbose = false;             // one line per request on standard error
  bool help = false;
};

using Getenv = std::function<std::string(const std::string&)>;

// Reads the arguments after the program name. "--opt=value" and "--opt value" both work, except
// for --demo, whose program is only taken in the "--demo=PROGRAM" form.
core::Result<Options> ParseOptions(const std::vector<std::string>& args, const Getenv& getenv);

// The --help text.
std::string Usage();

}  // namespace orv::localservice
