// A small option framework: named, typed options bound to the program's own variables, filled
// from (highest first) the command line, environment variables with a program prefix, JSON
// configuration files, the AWS parameter store and maps handed in later at run time. It records
// where every value came from and prints usage text, usage JSON and version lines.
//
//   optionset::Config cfg;
//   cfg.Name = "prog";
//   cfg.EnvPrefix = "PROG";
//   cfg.Init();
//   cfg.AddMultiple({{"log-dir", {.Usage = "Where logs go", .VarPtr = &logDir}}});
//   if (auto err = cfg.Parse()) { ... }
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "core/duration.h"
#include "core/error.h"
#include "core/provider.h"

namespace orv::optionset {

// Errors of the value kinds.
// A configuration file is read whole; a larger one is refused.
inline constexpr std::size_t kMaxConfigFileBytes = 1u << 20;

inline const core::Error ErrParse = core::Error::Fixed("parse error");
inline const core::Error ErrRange = core::Error::Fixed("value out of range");
inline const core::Error ErrEmptyList = core::Error::Fixed("empty list");
inline const core::Error ErrNotAllowed = core::Error::Fixed("value not allowed");

// A value with its own text form: set from a text, printed as a text.
class ValueObject {
 public:
  virtual ~ValueObject() = default;
  virtual core::Error Set(const std::string& text) = 0;
  virtual std::string String() const = 0;
};

// A list of texts, set from a comma-separated text (empty pieces dropped, blanks kept).
class StringSlice : public ValueObject {
 public:
  StringSlice() = default;
  explicit StringSlice(std::vector<std::string> values) : values_(std::move(values)) {}
  core::Error Set(const std::string& text) override;
  std::string String() const override;
  const std::vector<std::string>& Values() const { return values_; }

 private:
  std::vector<std::string> values_;
};

// One choice out of a fixed set, each choice carrying a number.
class StringChoose : public ValueObject {
 public:
  StringChoose(std::map<std::string, int> choices, std::string current)
      : choices_(std::move(choices)), current_(std::move(current)) {}
  core::Error Set(const std::string& text) override;
  std::string String() const override { return current_; }
  // The number of the current choice (0 when the current text is not a choice).
  int Value() const;

 private:
  std::map<std::string, int> choices_;
  std::string current_;
};

// Plain text with a text form.
class Version : public ValueObject {
 public:
  Version() = default;
  explicit Version(std::string text) : text_(std::move(text)) {}
  core::Error Set(const std::string& text) override {
    text_ = text;
    return {};
  }
  std::string String() const override { return text_; }

 private:
  std::string text_;
};

// A named set of option values: selecting a value name through the option gives the entries of
// that name ("opt=value", or "opt" alone for true). The first selection sticks.
class Bundle : public ValueObject {
 public:
  explicit Bundle(std::map<std::string, std::vector<std::string>> values) : values_(std::move(values)) {}
  core::Error Set(const std::string& text) override;
  std::string String() const override { return selected_; }
  // The entries of the selected value name; empty when none is selected.
  std::map<std::string, std::string> Get() const;
  bool Selected() const { return !selected_.empty(); }
  bool Has(const std::string& name) const { return values_.count(name) != 0; }

 private:
  std::map<std::string, std::vector<std::string>> values_;
  std::string selected_;
};

// The kind of value an option holds, decided by the type of its variable.
enum class Kind { Unsupported, Bool, Int, Int64, Uint, Uint64, Float, String, Duration, Object };

// A reference to the variable an option is bound to. Any pointer converts; types that are not
// option kinds give Kind::Unsupported, which Add refuses.
class VarRef {
 public:
  VarRef() = default;
  template <class T>
  VarRef(T* p) {  // NOLINT: implicit on purpose
    using U = std::remove_cv_t<T>;
    if constexpr (std::is_base_of_v<ValueObject, U>) {
      kind_ = Kind::Object;
      object_ = p;
    } else if constexpr (std::is_same_v<U, bool>) {
      set(Kind::Bool, p);
    } else if constexpr (std::is_same_v<U, std::string>) {
      set(Kind::String, p);
    } else if constexpr (std::is_same_v<U, core::Duration>) {
      set(Kind::Duration, p);
    } else if constexpr (std::is_same_v<U, double>) {
      set(Kind::Float, p);
    } else if constexpr (std::is_enum_v<U>) {
      setIntegral<std::underlying_type_t<U>>(p);
    } else if constexpr (std::is_integral_v<U>) {
      setIntegral<U>(p);
    }
  }
  Kind kind() const { return kind_; }
  void* ptr() const { return ptr_; }
  ValueObject* object() const { return object_; }
  explicit operator bool() const { return kind_ != Kind::Unsupported; }

 private:
  template <class P>
  void set(Kind k, P* p) {
    kind_ = k;
    ptr_ = const_cast<void*>(static_cast<const void*>(p));
  }
  template <class I, class P>
  void setIntegral(P* p) {
    if constexpr (std::is_same_v<I, bool> || std::is_same_v<I, char>) {
      return;
    } else if constexpr (std::is_signed_v<I> && sizeof(I) == 4) {
      set(Kind::Int, p);
    } else if constexpr (std::is_signed_v<I> && sizeof(I) == 8) {
      set(Kind::Int64, p);
    } else if constexpr (std::is_unsigned_v<I> && sizeof(I) == 4) {
      set(Kind::Uint, p);
    } else if constexpr (std::is_unsigned_v<I> && sizeof(I) == 8) {
      set(Kind::Uint64, p);
    }
  }
  Kind kind_ = Kind::Unsupported;
  void* ptr_ = nullptr;
  ValueObject* object_ = nullptr;
};

// Declaration of one option.
struct Option {
  std::string Usage;
  VarRef VarPtr;
  bool Hidden = false;
  bool Sensitive = false;
  // For options that may hold a secret within a value that is otherwise fine to show (a password
  // inside a URL): turns the value text into the text that is shown and reported.
  std::function<std::string(const std::string&)> Mask{};
};
using Options = std::map<std::string, Option>;

// The current state of one option.
struct CurrentOption {
  std::string Value;   // printed current value ("<sensitive>" for sensitive options)
  std::string Source;  // where the value came from; empty for the default
  bool Sensitive = false;
};
using CurrentOptions = std::map<std::string, CurrentOption>;

// Text rules of the value kinds, shared with other readers of option texts.
core::Result<bool> ParseBool(std::string_view s);
core::Result<std::int64_t> ParseInt(std::string_view s, int bits);
core::Result<std::uint64_t> ParseUint(std::string_view s, int bits);
core::Result<double> ParseFloat(std::string_view s);
// Shortest text that reads back to v, in exponent form when the decimal exponent is below -4 or
// 6 or more ("1", "0.5", "1e+06", "1e-05").
std::string FormatFloat(double v);

// The parameter store as the framework uses it.
struct Parameter {
  std::string Name;
  std::optional<std::string> Value;
};
struct ParametersPage {
  std::vector<Parameter> Parameters;
  std::string NextToken;
};
class ParameterStore {
 public:
  virtual ~ParameterStore() = default;
  // One page of the parameters directly below path (no recursion, default page size). No page
  // and no error means the answer ended early.
  virtual core::Result<std::optional<ParametersPage>> GetParametersByPath(const std::string& path,
                                                                          bool withDecryption,
                                                                          const std::string& nextToken) = 0;
};

// Process-wide inputs and outputs of the framework, replaceable in tests.
// The process arguments, program name first (main sets them).
extern core::Var<std::vector<std::string>> osArgs;
// The process environment as "NAME=value" entries.
extern core::Var<std::function<std::vector<std::string>()>> processEnv;
// Writes to standard output.
extern core::Var<std::function<void(std::string_view)>> writeStdout;
// Ends the process with a status.
extern core::Var<std::function<void(int)>> exitProcess;
// Makes the parameter-store client; the program installs its own (the default has no store, and
// a prefix then reads nothing).
extern core::Var<std::function<core::Result<std::shared_ptr<ParameterStore>>()>> newParameterStore;

class Config {
 public:
  Config() = default;
  Config(const Config&) = delete;
  Config& operator=(const Config&) = delete;
  virtual ~Config() = default;

  std::string Name;
  std::string Version;
  std::string Synopsis;
  std::string ConfigFile;
  std::string EnvPrefix;
  std::string ParameterStorePrefix;
  std::string BuildVersion;
  bool ConfigFileStrict = true;

  // Creates the registry and declares the built-in options (first call only).
  void Init();
  // Declares one option bound to var; its default text is var's current value.
  void Add(VarRef var, const std::string& name, const std::string& usage);
  void AddMultiple(const Options& opts);

  // Fills every option from the process arguments (source "cmdline"), or from args (source
  // "args"), then the environment, the configuration files and the parameter store. Ends the
  // process for version, build-version, help and help-json.
  core::Error Parse();
  core::Error Parse(const std::vector<std::string>& args);

  std::map<std::string, std::string> Normalize(const std::vector<std::string>& entries) const;
  void SetMultiple(const std::map<std::string, std::string>& values);
  void SetMultipleWithSource(const std::string& source, const std::map<std::string, std::string>& values);
  CurrentOptions CurrentConfig();

  // Writes the usage text / usage JSON to standard output.
  void Usage(bool showHidden);
  void UsageJSON(bool showHidden, bool indent);
  // The usage JSON with hidden options and their scopes, without a final line feed.
  std::string MarshalJSON();
  // What Usage and UsageJSON write.
  std::string UsageText(bool showHidden);
  std::string UsageJSONText(bool showHidden, bool indent);

  // The arguments left after the options.
  std::vector<std::string> Args() const { return args_; }
  // Where the option's current value came from; empty for the default or an unknown name.
  std::string Source(const std::string& name) const;
  // Whether some source set the option during this run.
  bool IsSet(const std::string& name) const { return actual_.count(name) != 0; }

 private:
  struct flag {
    std::string name;
    std::string usage;
    std::string defText;
    VarRef var;
  };

  core::Error parse(const std::vector<std::string>& args, const std::string& source);
  core::Error trialPass(const std::vector<std::string>& args, const std::string& source);
  core::Error parseArgs(const std::vector<std::string>& args);
  core::Error parseOne(std::vector<std::string>& rest, bool& more);
  // Sets a declared option from a text and marks it set.
  core::Error set(const std::string& name, const std::string& text);
  core::Error setMultiple(const std::string& source, const std::map<std::string, std::string>& values);
  core::Error readFiles();
  core::Error readFile(const std::string& path);
  core::Result<std::map<std::string, std::string>> readParameterStore();
  void collectBundles(const std::string& source, std::set<std::string>& collected);
  bool hidden(const std::string& name) const;
  std::string shownDefault(const flag& f) const;
  std::string shownValue(const flag& f) const;

  bool inited_ = false;
  std::map<std::string, flag> formal_;
  std::set<std::string> actual_;
  bool parsed_ = false;
  std::vector<std::string> args_;
  std::vector<std::string> hidden_;
  std::set<std::string> sensitive_;
  std::map<std::string, std::function<std::string(const std::string&)>> masks_;
  std::map<std::string, std::map<std::string, std::string>> bundles_;
  std::map<std::string, std::string> sources_;
  std::shared_ptr<ParameterStore> ps_;

  bool trial_ = false;  // inside the trial pass of Parse
  bool version_ = false;
  bool buildVersion_ = false;
  bool help_ = false;
  bool helpJSON_ = false;
};

// A copy of a command line (argument 0 first) with the value of every sensitive option of the
// process given as "-name=VALUE", "--name=VALUE" or "--name VALUE" shown as "<sensitive>", and
// that of every masked option through its mask, as the usage text shows them. For argument lists
// that are logged or shown.
std::vector<std::string> MaskArgs(const std::vector<std::string>& args);

// The text of a value by its kind.
std::string ValueText(const VarRef& var);
// Sets a value by its kind from a text; the kinds' own errors (parse error, value out of range,
// empty list, ...).
core::Error SetValue(const VarRef& var, const std::string& text);

}  // namespace orv::optionset
