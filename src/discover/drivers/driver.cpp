/*
 * Turns a FinderDriverSpec into a registered driver. Registration comes first and yields the
 * registrar, which is then given to the finder; each round proposes the current query-capture
 * choice to the finder and answers it with agents from the spec's rule. A side table of spec texts
 * tells a repeated registration from a clash of names.
 */
#include "discover/drivers/driver.h"

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "core/format.h"

namespace orv::discover::drivers {

namespace {

class finderDriver : public Driver {
 public:
  explicit finderDriver(FinderDriverSpec spec)
      : spec_(std::move(spec)),
        finder_(finder::New(spec_.product, spec_.procNames, spec_.validators)),
        capture_(spec_.captureChoices, spec_.captureChoices.empty() ? "sniff" : spec_.captureDefault) {}

  void Discover() override {
    HostOptions proposed{{"query-capture", capture_.String()}};
    finder_->Discover(
        [this](int, const std::string& bindings, const HostOptions& options) {
          return spec_.hostAgents(bindings, options);
        },
        proposed);
  }

  DriverOpts options() {
    DriverOpts opts = finder_->Options();
    if (!spec_.captureChoices.empty()) opts.Add({{"query-capture", {spec_.captureUsage, &capture_}}});
    return opts;
  }

  const FinderDriverSpec& spec() const { return spec_; }
  finder::FinderPtr finder() const { return finder_; }

 private:
  FinderDriverSpec spec_;
  finder::FinderPtr finder_;
  optionset::StringChoose capture_;
};

}  // namespace

namespace {

// What tells one process-name driver from another: the same driver registering again is left
// as it is, another under a name in use is a programming error.
std::string identity(const FinderDriverSpec& spec) {
  std::string id = spec.product + "\n" + (spec.hidden ? "hidden" : "visible");
  for (const auto& n : spec.procNames) id += "\n" + n;
  // The blank line marks where the process names end, so a name moved to the agents changes the
  // text.
  id += "\n";
  for (const auto& a : spec.agents) id += "\n" + a;
  return id;
}

std::map<std::string, std::string>& registered() {
  static std::map<std::string, std::string> ids;
  return ids;
}

}  // namespace

void RegisterFinderDriver(FinderDriverSpec spec) {
  if (HasDriver(spec.name)) {
    auto it = registered().find(spec.name);
    if (it != registered().end() && it->second == identity(spec)) return;
    std::fputs(core::Sprintf("duplicate driver definition for %s\n", spec.name).c_str(), stderr);
    std::abort();
  }
  // Stored before spec is moved from; it also replaces an entry left from before the registry was
  // emptied.
  registered()[spec.name] = identity(spec);
  auto d = std::make_shared<finderDriver>(std::move(spec));
  auto reg = RegisterDriver(d->spec().name, d, d->spec().agents, d->options(), d->spec().hidden);
  d->finder()->SetRegistrar(reg);
}

}  // namespace orv::discover::drivers
