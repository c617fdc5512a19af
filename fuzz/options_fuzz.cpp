// The agent's option set filled from outside: the input's pieces (separated by NUL bytes) are, in
// order, the content of a configuration file, then command-line arguments, except that pieces
// "ORV_NAME=value" are environment entries and pieces "/NAME=value" come back from the parameter
// store and, as well, as values from the service.
#include <cstdlib>

#include "config/config.h"
#include "core/strings.h"
#include "fuzzutil.h"
#include "optionset/optionset.h"

using namespace orv;

namespace {

struct inputs {
  std::string file;
  std::vector<std::string> args, env;
  std::map<std::string, std::string> params;
};
inputs current;

// A parameter store holding the input's parameters, in one page.
class fakeStore : public optionset::ParameterStore {
 public:
  core::Result<std::optional<optionset::ParametersPage>> GetParametersByPath(const std::string& path, bool,
                                                                             const std::string&) override {
    optionset::ParametersPage page;
    for (const auto& [name, value] : current.params) page.Parameters.push_back({path + name, value});
    return {page, {}};
  }
};

}  // namespace

extern "C" void OrvFuzzSetUp() {
  optionset::processEnv.Set([] { return current.env; });
  optionset::writeStdout.Set([](std::string_view) {});
  optionset::exitProcess.Set([](int) {});
  optionset::newParameterStore.Set(
      []() -> core::Result<std::shared_ptr<optionset::ParameterStore>> { return {std::make_shared<fakeStore>(), {}}; });
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto pieces = core::Split(fuzz::Bytes(data, size), std::string_view("\0", 1));
  current = {};
  current.file = pieces[0];
  const std::string path = fuzz::WriteScratch("orv-keeper.conf", current.file);
  // The configuration file is always this one: the input never names a file of the machine.
  current.args = {"orv-keeper", "--config-file=" + path};
  for (std::size_t i = 1; i < pieces.size(); i++) {
    const std::string& p = pieces[i];
    auto eq = p.find('=');
    if (p.rfind("ORV_", 0) == 0) {
      if (p.rfind("ORV_CONFIG_FILE", 0) != 0) current.env.push_back(p);
    } else if (p.rfind("/", 0) == 0 && eq != std::string::npos) {
      current.params[p.substr(1, eq - 1)] = p.substr(eq + 1);
    } else if (p.find("config-file") == std::string::npos) {
      current.args.push_back(p);
    }
  }
  auto args = optionset::osArgs.Swap(current.args);
  auto [o, err] = config::Options();
  if (err) return 0;
  if (!o) std::abort();
  o->SetMultipleWithSource("api", current.params);
  (void)o->CurrentConfig();
  (void)o->UsageText(true);
  (void)o->MarshalJSON();
  (void)o->ConfigPollInterval();
  (void)o->RobustlyRunOpts();
  (void)o->LogLevel();
  (void)o->IgnoreBindings();
  return 0;
}
