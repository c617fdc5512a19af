// The option framework's parameter store: AWS Systems Manager, from the AWS default configuration.
#include <mutex>

#include "aws/aws.h"
#include "config/config.h"
#include "optionset/optionset.h"

namespace orv::config {

namespace {

// Adapts the AWS Systems Manager client to the framework's parameter store.
class ssmStore : public optionset::ParameterStore {
 public:
  explicit ssmStore(std::shared_ptr<aws::SSMClient> c) : c_(std::move(c)) {}
  core::Result<std::optional<optionset::ParametersPage>> GetParametersByPath(const std::string& path,
                                                                             bool withDecryption,
                                                                             const std::string& nextToken) override {
    aws::GetParametersByPathInput in;
    in.Path = path;
    in.WithDecryption = withDecryption;
    in.NextToken = nextToken;
    auto [out, err] = c_->GetParametersByPath(in);
    if (err) return {std::nullopt, err};
    if (!out) return {std::nullopt, {}};
    optionset::ParametersPage page;
    page.NextToken = out->NextToken;
    for (auto& p : out->Parameters) page.Parameters.push_back(optionset::Parameter{p.Name, p.Value});
    return {std::move(page), {}};
  }

 private:
  std::shared_ptr<aws::SSMClient> c_;
};

}  // namespace

core::Result<std::shared_ptr<optionset::ParameterStore>> NewSSMParameterStore() {
  auto [cfg, err] = aws::LoadDefaultConfig();
  if (err) return {nullptr, err};
  auto [client, cerr] = aws::NewSSMClient(cfg);
  if (cerr) return {nullptr, cerr};
  if (!client) return {nullptr, {}};
  return {std::make_shared<ssmStore>(std::move(client)), {}};
}

void InstallParameterStore() {
  static std::once_flag once;
  std::call_once(once, [] { optionset::newParameterStore.Set(NewSSMParameterStore); });
}

}  // namespace orv::config
