#include "discover/drivers/driver.h"

#include <memory>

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

void RegisterFinderDriver(FinderDriverSpec spec) {
  if (HasDriver(spec.name)) return;
  auto d = std::make_shared<finderDriver>(std::move(spec));
  auto reg = RegisterDriver(d->spec().name, d, d->spec().agents, d->options(), d->spec().hidden);
  d->finder()->SetRegistrar(reg);
}

}  // namespace orv::discover::drivers
