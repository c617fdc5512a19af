/*
 * Fills registered option variables from the command line, environment, JSON files and a parameter
 * store, and prints the usage texts. Add records each option in formal_; a parse then visits the
 * sources from strongest to weakest, and actual_ holds the names already set so that weaker
 * sources leave them alone. Parsing runs twice: a trial pass finds which bundles (options that
 * stand for a group of other options) each source selects, then the real pass applies each source
 * followed by its bundles' values. sources_ remembers where a value came from. A separate
 * process-wide registry lets MaskArgs hide secret values without a Config.
 */
#include "optionset/optionset.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <nlohmann/json.hpp>

#include "core/format.h"
#include "core/strings.h"
#include "log/log.h"

extern char** environ;

namespace orv::optionset {

// The whole argument vector, program name included; Parse() drops the first element.
core::Var<std::vector<std::string>> osArgs{std::vector<std::string>{}};

core::Var<std::function<std::vector<std::string>()>> processEnv{[] {
  std::vector<std::string> out;
  for (char** e = ::environ; e && *e; e++) out.emplace_back(*e);
  return out;
}};

core::Var<std::function<void(std::string_view)>> writeStdout{[](std::string_view s) {
  std::fwrite(s.data(), 1, s.size(), stdout);
  std::fflush(stdout);
}};

// The default does not return, but a replacement may, so parse returns right after calling it.
core::Var<std::function<void(int)>> exitProcess{[](int status) {
  std::fflush(stdout);
  std::exit(status);
}};

// The default gives neither a store nor an error. parse turns that into a failure, but only when a
// parameter store prefix is set.
core::Var<std::function<core::Result<std::shared_ptr<ParameterStore>>()>> newParameterStore{
    []() -> core::Result<std::shared_ptr<ParameterStore>> { return {nullptr, {}}; }};

namespace {

const char* const kSensitiveText = "<sensitive>";

// An error for a name no option has; readers of files and maps tell it apart from bad values.
struct noSuchFlag : core::ErrorRep {
  explicit noSuchFlag(std::string n) : name(std::move(n)) {}
  std::string Message() const override { return core::Sprintf("no such flag -%v", name); }
  std::string name;
};

// Lowers the first letter so the text fits in the middle of a message: "No such file" becomes "no
// such file". Two leading capitals are taken for an abbreviation and kept.
std::string errnoText(int e) {
  std::string s = std::strerror(e);
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z' && !(s.size() > 1 && s[1] >= 'A' && s[1] <= 'Z')) {
    s[0] = static_cast<char>(s[0] - 'A' + 'a');
  }
  return s;
}

// Empty pieces are kept: "a,,b" gives "a", "" and "b", and an empty text gives one empty piece, so
// the result is never empty.
std::vector<std::string> splitAll(const std::string& s, char sep) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    auto pos = s.find(sep, start);
    if (pos == std::string::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, pos - start));
    start = pos + 1;
  }
}

// Text of a JSON member value as an option text.
std::optional<std::string> jsonText(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::string:
      return v.get<std::string>();
    case nlohmann::json::value_t::boolean:
      return v.get<bool>() ? "true" : "false";
    case nlohmann::json::value_t::number_integer:
      return FormatFloat(static_cast<double>(v.get<std::int64_t>()));
    case nlohmann::json::value_t::number_unsigned:
      return FormatFloat(static_cast<double>(v.get<std::uint64_t>()));
    case nlohmann::json::value_t::number_float:
      return FormatFloat(v.get<double>());
    case nlohmann::json::value_t::array: {
      // A list gives its elements joined with commas, the form list options read.
      std::string out;
      bool first = true;
      for (const auto& e : v) {
        auto t = jsonText(e);
        if (!first) out += ',';
        first = false;
        // A null element keeps its place: ["a", null, true] gives "a,,true".
        out += t ? *t : "";
      }
      return out;
    }
    case nlohmann::json::value_t::object:
      // Nested objects are passed on as compact JSON. Invalid UTF-8 is replaced, as dump would
      // otherwise throw.
      return v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    default:
      // null: as if the member were absent.
      return std::nullopt;
  }
}

std::string jsonErrorText(const std::exception& e) {
  std::string s = e.what();
  // nlohmann texts start with "[json.exception.<kind>.<id>] ".
  if (!s.empty() && s[0] == '[') {
    auto close = s.find("] ");
    if (close != std::string::npos) s = s.substr(close + 2);
  }
  return s;
}

}  // namespace

void Config::Init() {
  // Parsing, CurrentConfig and the usage texts all call Init, and Add aborts on a repeated name,
  // so the built-in options must be added only once.
  if (inited_) return;
  inited_ = true;
  Add(&ConfigFile, "config-file", "Read configuration from this array of files");
  Add(&ConfigFileStrict, "config-file-strict",
      "Return an error if any of config-file files don't exist or can't be read from");
  Add(&ParameterStorePrefix, "parameter-store-prefix", "Parameter store prefixes comma separated");
  Add(&version_, "version", "Show version and exit");
  Add(&buildVersion_, "build-version", "Show build version and exit");
  Add(&help_, "help", "Show this usage message");
  // A second name for the same variable; it is hidden below so that usage lists the option once.
  Add(&help_, "h", "Show this usage message");
  Add(&helpJSON_, "help-json", "Show this usage message as JSON");
  hidden_.push_back("h");
  hidden_.push_back("build-version");
}

// Registers an option. A bad type or a repeated name is a programming error and ends the process.
void Config::Add(VarRef var, const std::string& name, const std::string& usage) {
  if (!var) {
    std::fputs(core::Sprintf("variable type not supported for option %s\n", name).c_str(), stderr);
    std::abort();
  }
  if (formal_.count(name)) {
    std::fputs(core::Sprintf("%s flag redefined: %s\n", Name, name).c_str(), stderr);
    std::abort();
  }
  // The default shown in usage is the variable's text at this moment, so it must hold its default
  // before it is added. Parsing later writes through the same var.
  formal_[name] = flag{name, usage, ValueText(var), var};
}

namespace {

// Every option of the process whose value is not shown: sensitive ones (no function) and masked
// ones (the mask), by name, for MaskArgs.
struct hiddenValues {
  std::mutex mu;
  // std::less<> allows lookup by string_view, so MaskArgs need not build a string for each
  // argument.
  std::map<std::string, std::function<std::string(const std::string&)>, std::less<>> byName;
};
hiddenValues& hiddenValueRegistry() {
  // Built on first use, so options can be registered during static initialization too.
  static hiddenValues r;
  return r;
}

}  // namespace

void Config::AddMultiple(const Options& opts) {
  for (const auto& [name, opt] : opts) {
    Add(opt.VarPtr, name, opt.Usage);
    if (opt.Hidden) hidden_.push_back(name);
    if (opt.Sensitive) sensitive_.insert(name);
    if (opt.Mask) masks_[name] = opt.Mask;
    if (opt.Sensitive || opt.Mask) {
      auto& r = hiddenValueRegistry();
      std::lock_guard l(r.mu);
      // Sensitive wins over a mask, as it does in shownDefault and shownValue. The registry is
      // shared by the whole process, so a later option of the same name replaces this entry.
      r.byName[name] = opt.Sensitive ? nullptr : opt.Mask;
    }
  }
}

// Returns a copy of a command line that is fit to be shown. It knows only options that went
// through AddMultiple with Sensitive or Mask.
std::vector<std::string> MaskArgs(const std::vector<std::string>& args) {
  auto& r = hiddenValueRegistry();
  std::lock_guard l(r.mu);
  auto shown = [&](const std::function<std::string(const std::string&)>& mask, const std::string& value) {
    return mask ? mask(value) : std::string(kSensitiveText);
  };
  std::vector<std::string> out = args;
  // Starts at 1, as the first element is the program name.
  for (std::size_t i = 1; i < out.size(); i++) {
    std::string_view a = out[i];
    if (a == "--") break;
    // Plain words are passed over rather than ending the scan as in parseOne, so options after a
    // subcommand are masked too.
    if (a.size() < 2 || a[0] != '-') continue;
    std::size_t dashes = a[1] == '-' ? 2 : 1;
    std::string_view rest = a.substr(dashes);
    auto eq = rest.find('=');
    // Without '=', eq is npos and the whole rest is the name.
    auto it = r.byName.find(rest.substr(0, eq));
    if (it == r.byName.end()) continue;
    if (eq != std::string_view::npos) {
      // The dashes, name and '=' stay. For a sensitive token, "--token=abc" has 2 dashes and eq 5,
      // so 8 characters are kept: "--token=<sensitive>".
      out[i] = std::string(a.substr(0, dashes + eq + 1)) + shown(it->second, std::string(rest.substr(eq + 1)));
    } else if (i + 1 < out.size()) {
      out[i + 1] = shown(it->second, out[i + 1]);  // "--name VALUE"
      // Steps over the value, so that one starting with '-' is not read as an option.
      i++;
    }
  }
  return out;
}

bool Config::hidden(const std::string& name) const {
  for (const auto& h : hidden_) {
    if (h == name) return true;
  }
  return false;
}

// Empty for an option with no recorded source, such as one still at its default.
std::string Config::Source(const std::string& name) const {
  auto it = sources_.find(name);
  return it == sources_.end() ? std::string() : it->second;
}

core::Error Config::set(const std::string& name, const std::string& text) {
  auto it = formal_.find(name);
  if (it == formal_.end()) return core::Error::Make<noSuchFlag>(name);
  if (auto err = SetValue(it->second.var, text)) return err;
  // Marked only after the value was accepted, so a weaker source may still supply an option whose
  // text was refused.
  actual_.insert(name);
  return {};
}

// One option from the front of rest. more is false when the options end.
core::Error Config::parseOne(std::vector<std::string>& rest, bool& more) {
  more = false;
  if (rest.empty()) return {};
  const std::string s = rest.front();
  // A plain word or a lone "-" ends the options and stays in rest as the first positional
  // argument.
  if (s.size() < 2 || s[0] != '-') return {};
  std::size_t dashes = 1;
  if (s[1] == '-') {
    dashes = 2;
    if (s.size() == 2) {
      // "--" also ends the options, but is itself removed.
      rest.erase(rest.begin());
      return {};
    }
  }
  std::string name = s.substr(dashes);
  // Checked before the argument is removed, so a malformed one stays in rest. Later errors leave
  // rest without it.
  if (name.empty() || name[0] == '-' || name[0] == '=') return core::Errorf("bad flag syntax: %s", s);
  rest.erase(rest.begin());
  bool hasValue = false;
  std::string value;
  // Only the first '=' splits: "-a=b=c" sets a to "b=c".
  if (auto eq = name.find('='); eq != std::string::npos) {
    value = name.substr(eq + 1);
    hasValue = true;
    name = name.substr(0, eq);
  }
  auto it = formal_.find(name);
  if (it == formal_.end()) return core::Errorf("flag provided but not defined: -%s", name);
  const VarRef& var = it->second.var;
  // A boolean never takes the next word: "-help false" turns help on and leaves "false" as a
  // positional argument. Turning one off needs "-help=false".
  if (var.kind() == Kind::Bool) {
    if (hasValue) {
      if (auto err = SetValue(var, value)) return core::Errorf("invalid boolean value %q for -%s: %v", value, name, err);
    } else {
      if (auto err = SetValue(var, "true")) return core::Errorf("invalid boolean flag %s: %v", name, err);
    }
  } else {
    // The next word is taken whatever it looks like, even when it starts with '-'.
    if (!hasValue && !rest.empty()) {
      value = rest.front();
      rest.erase(rest.begin());
      hasValue = true;
    }
    if (!hasValue) return core::Errorf("flag needs an argument: -%s", name);
    if (auto err = SetValue(var, value)) return core::Errorf("invalid value %q for flag -%s: %v", value, name, err);
  }
  actual_.insert(name);
  more = true;
  return {};
}

// Leaves the unparsed remainder in args_, on an error as well. It does not consult actual_, so
// arguments overwrite values set earlier.
core::Error Config::parseArgs(const std::vector<std::string>& args) {
  parsed_ = true;
  std::vector<std::string> rest = args;
  for (;;) {
    bool more = false;
    if (auto err = parseOne(rest, more)) {
      args_ = rest;
      return err;
    }
    if (!more) break;
  }
  args_ = rest;
  return {};
}

// Applies what it can: an error does not stop the rest, and the last one in name order is
// returned. parse ignores that result for the environment and the parameter store, but fails on it
// for values that come from bundles.
core::Error Config::setMultiple(const std::string& source, const std::map<std::string, std::string>& values) {
  if (values.empty()) return {};
  core::Error last;
  for (const auto& [name, text] : values) {
    // This check is the precedence rule: whoever set the name first keeps it.
    if (actual_.count(name)) continue;
    if (auto err = set(name, text)) {
      last = err;
      continue;
    }
    sources_[name] = source;
  }
  return last;
}

void Config::SetMultiple(const std::map<std::string, std::string>& values) { SetMultipleWithSource("", values); }

// Applies values from outside a parse. Names that are not registered are dropped silently, because
// the loop walks formal_ and not values.
void Config::SetMultipleWithSource(const std::string& source, const std::map<std::string, std::string>& values) {
  std::map<std::string, std::string> plain;
  std::map<std::string, std::string> fromBundles;
  for (const auto& [name, f] : formal_) {
    auto it = values.find(name);
    if (it == values.end()) continue;
    auto* bundle = f.var.kind() == Kind::Object ? dynamic_cast<Bundle*>(f.var.object()) : nullptr;
    if (bundle) {
      // A bundle that already has a selection keeps it, and an unknown selection is ignored.
      // Either way the entry is not treated as a plain value.
      if (!bundle->Selected() && bundle->Has(it->second)) {
        (void)bundle->Set(it->second);
        // When two bundles give the same option, the one later in name order wins. Plain values
        // are applied first below and so beat both.
        for (auto& [k, v] : bundle->Get()) fromBundles[k] = v;
      }
      continue;
    }
    plain[name] = it->second;
  }
  (void)setMultiple(source, plain);
  (void)setMultiple(source, fromBundles);
}

// Turns environment entries into option names. With the prefix APP, "APP_CONFIG_FILE=a=b" becomes
// config-file with the value "a=b". Of two entries that give the same name, the later one counts.
std::map<std::string, std::string> Config::Normalize(const std::vector<std::string>& entries) const {
  std::map<std::string, std::string> out;
  const std::string prefix = EnvPrefix + "_";
  for (const auto& e : entries) {
    if (e.compare(0, prefix.size(), prefix) != 0) continue;
    auto eq = e.find('=');
    if (eq == std::string::npos || eq < prefix.size()) continue;
    std::string name = e.substr(prefix.size(), eq - prefix.size());
    for (auto& c : name) {
      if (c == '_') {
        c = '-';
      } else if (c >= 'A' && c <= 'Z') {
        c = static_cast<char>(c - 'A' + 'a');
      }
    }
    out[name] = e.substr(eq + 1);
  }
  return out;
}

// Credits to source the bundles set since the last call. It must run after each source and before
// the next, or a bundle would be applied with the wrong precedence.
void Config::collectBundles(const std::string& source, std::set<std::string>& collected) {
  for (const auto& [name, f] : formal_) {
    if (!actual_.count(name) || collected.count(name) || f.var.kind() != Kind::Object) continue;
    auto* bundle = dynamic_cast<Bundle*>(f.var.object());
    if (!bundle) continue;
    collected.insert(name);
    // emplace keeps the first value when two bundles of one source give the same option.
    for (auto& [k, v] : bundle->Get()) bundles_[source].emplace(k, v);
  }
}

// Reads the sources once to learn which bundles they select, filling bundles_, then puts the
// bookkeeping back so the real pass can set each name again. Option variables other than
// ConfigFile keep what this pass wrote.
core::Error Config::trialPass(const std::vector<std::string>& args, const std::string& source) {
  auto savedActual = actual_;
  auto savedParsed = parsed_;
  auto savedArgs = args_;
  auto savedConfigFile = ConfigFile;
  auto savedSources = sources_;
  auto restore = [&] {
    actual_ = savedActual;
    parsed_ = savedParsed;
    args_ = savedArgs;
    ConfigFile = savedConfigFile;
    sources_ = savedSources;
  };
  std::set<std::string> collected;
  trial_ = true;
  // Clears trial_ on each way out, including early error returns.
  struct trialEnd {
    bool& flag;
    ~trialEnd() { flag = false; }
  } endTrial{trial_};
  if (auto err = parseArgs(args)) {
    restore();
    return err;
  }
  collectBundles(source, collected);
  // A version request ends the run right after the command line: nothing else is read for it.
  if (!version_ && !buildVersion_) {
    (void)setMultiple("environ", Normalize(processEnv()));
    collectBundles("environ", collected);
    if (!ConfigFile.empty()) {
      if (auto err = readFiles()) {
        restore();
        return err;
      }
      collectBundles("cfgfile", collected);
    }
  }
  restore();
  return {};
}

core::Error Config::Parse() {
  auto args = osArgs.Get();
  // Guarded because osArgs is empty by default, and erasing from an empty vector is undefined.
  if (!args.empty()) args.erase(args.begin());
  return parse(args, "cmdline");
}

core::Error Config::Parse(const std::vector<std::string>& args) { return parse(args, "args"); }

core::Error Config::parse(const std::vector<std::string>& args, const std::string& source) {
  Init();
  bundles_.clear();
  sources_.clear();
  // Normalize splits each entry at its first '=', so a prefix holding one could not be matched.
  if (EnvPrefix.find('=') != std::string::npos) return core::Error::New("invalid character in environment prefix: '='");

  if (auto err = trialPass(args, source)) return err;

  // The prefix is already known here, because the trial pass left its value in place. The client
  // is made once and used after the files are read.
  if (!ParameterStorePrefix.empty()) {
    auto [store, err] = newParameterStore();
    if (err) return err;
    if (!store) return core::Error::New("failed to create ssm client");
    ps_ = std::move(store);
  }

  // Bundles go in before the arguments are parsed again, so that an option given explicitly
  // overwrites the bundle's value. Only the list for this parse's source can hold anything; the
  // other is empty and does nothing.
  if (auto err = setMultiple("cmdline", bundles_["cmdline"])) return err;
  if (auto err = setMultiple("args", bundles_["args"])) return err;

  std::map<std::string, std::string> snapshot;
  // Taken between the bundles and the arguments, to tell which values the arguments themselves
  // change.
  for (const auto& name : actual_) snapshot[name] = ValueText(formal_[name].var);
  if (auto err = parseArgs(args)) return err;
  for (const auto& name : actual_) {
    auto it = snapshot.find(name);
    std::string before = it == snapshot.end() ? std::string() : it->second;
    // An argument that repeats the text already in place leaves the recorded source as it was.
    if (ValueText(formal_[name].var) != before) sources_[name] = source;
  }

  if (version_) {
    writeStdout(core::Sprintf("%s version %v\n", Name, Version));
    exitProcess(0);
    return {};
  }
  if (buildVersion_) {
    writeStdout(BuildVersion + "\n");
    exitProcess(0);
    return {};
  }

  (void)setMultiple("environ", Normalize(processEnv()));
  // After the plain environment, so a variable naming an option directly beats a bundle chosen
  // there. The same order holds for files below.
  if (auto err = setMultiple("environ", bundles_["environ"])) return err;

  if (auto err = readFiles()) return err;
  if (auto err = setMultiple("cfgfile", bundles_["cfgfile"])) return err;

  auto [params, perr] = readParameterStore();
  if (perr) return perr;
  (void)setMultiple("awsps", params);

  // Help waits until the sources are read, since Usage also lists current values. With both flags
  // given, the JSON form wins.
  if (helpJSON_) {
    UsageJSON(false, false);
    exitProcess(0);
    return {};
  }
  if (help_) {
    Usage(false);
    exitProcess(0);
    return {};
  }
  return {};
}

// Files are read in list order, and the first one to set an option keeps it.
core::Error Config::readFiles() {
  for (const auto& path : splitAll(ConfigFile, ',')) {
    if (auto err = readFile(path)) return err;
  }
  return {};
}

core::Error Config::readFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    int e = errno;
    // A missing file is an error only if strict mode is on and some source set config-file; a
    // missing default file is passed over.
    if (actual_.count("config-file") && ConfigFileStrict) return core::Errorf("open %s: %s", path, errnoText(e));
    return {};
  }
  std::string buf;
  char chunk[8192];
  for (;;) {
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return {};  // unreadable: skipped
    }
    if (n == 0) break;
    buf.append(chunk, static_cast<std::size_t>(n));
    // Checked after each chunk, so memory stays bounded even for a file that never ends, such as a
    // device.
    if (buf.size() > kMaxConfigFileBytes) {
      ::close(fd);
      return core::Errorf("%s: configuration file larger than %d bytes", path, kMaxConfigFileBytes);
    }
  }
  ::close(fd);

  // Done before parsing because jsonText calls itself once per array level; the limit bounds that
  // recursion.
  if (core::JSONDepth(buf, core::kMaxJSONDepth) > core::kMaxJSONDepth) {
    return core::Errorf("%s: nested deeper than %d levels", path, core::kMaxJSONDepth);
  }
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(buf);
  } catch (const std::exception& e) {
    // The library reports bad JSON by throwing; here it becomes a returned error that names the
    // file.
    return core::Errorf("%s: %s", path, jsonErrorText(e));
  }
  if (!doc.is_object()) return core::Errorf("%s: json: cannot read %s as an object of options", path, doc.type_name());
  for (const auto& [name, value] : doc.items()) {
    // A member that names no option is left alone, but said once (on the pass that keeps its
    // values): it may be a typo or an option of another version. "//..." members are comments.
    if (!formal_.count(name)) {
      if (!trial_ && name.rfind("//", 0) != 0) log::Warnf("%s: unknown option %q ignored", path, name);
      continue;
    }
    if (actual_.count(name)) continue;
    auto text = jsonText(value);
    // A null member leaves the option open to later files and sources.
    if (!text) continue;
    if (auto err = set(name, *text)) {
      if (core::As<noSuchFlag>(err)) continue;
      // The file and the option are named; the value is not, as it may be a secret.
      return core::Errorf("%s: option %s: %w", path, name, err);
    }
    sources_[name] = "cfgfile";
  }
  return {};
}

core::Result<std::map<std::string, std::string>> Config::readParameterStore() {
  std::map<std::string, std::string> out;
  if (ParameterStorePrefix.empty()) return {out, {}};
  if (!ps_) return {out, core::Error::New("failed to create ssm client")};
  for (auto piece : splitAll(ParameterStorePrefix, ',')) {
    // The closing slash keeps "/app" from also standing for "/apple". It also makes the cut below
    // exact: "/app/port" gives "port".
    if (piece.empty() || piece.back() != '/') piece += '/';
    std::string token;
    for (;;) {
      auto [page, err] = ps_->GetParametersByPath(piece, true, token);
      if (err) return {out, err};
      if (!page) return {out, core::Error::New("unexpected EOF")};
      for (const auto& p : page->Parameters) {
        // A name no longer than the prefix has nothing left to serve as an option name.
        if (p.Name.size() <= piece.size()) continue;
        std::string name = p.Name.compare(0, piece.size(), piece) == 0 ? p.Name.substr(piece.size()) : p.Name;
        // emplace keeps the first value, so an earlier prefix in the list wins. A parameter
        // without a value counts as empty text.
        out.emplace(name, p.Value.value_or(""));
      }
      // A token equal to the one just sent also ends the loop, as asking again could go on
      // forever.
      if (page->NextToken.empty() || page->NextToken == token) break;
      token = page->NextToken;
    }
  }
  return {out, {}};
}

std::string Config::shownDefault(const flag& f) const {
  // An empty default is shown as empty: it gives nothing away and tells the reader that there is
  // none.
  if (sensitive_.count(f.name) && !f.defText.empty()) return kSensitiveText;
  if (auto m = masks_.find(f.name); m != masks_.end()) return m->second(f.defText);
  return f.defText;
}

std::string Config::shownValue(const flag& f) const {
  // Unlike the default, an empty value is replaced too, so the output does not reveal whether a
  // secret is set.
  if (sensitive_.count(f.name)) return kSensitiveText;
  if (auto m = masks_.find(f.name); m != masks_.end()) return m->second(ValueText(f.var));
  return ValueText(f.var);
}

// Reports every registered option, hidden ones included, with secrets replaced or masked as in the
// usage text.
CurrentOptions Config::CurrentConfig() {
  Init();
  CurrentOptions out;
  for (const auto& [name, f] : formal_) {
    out[name] = CurrentOption{shownValue(f), Source(name), sensitive_.count(name) != 0};
  }
  return out;
}

std::string Config::UsageText(bool showHidden) {
  Init();
  std::string out = core::Sprintf("%s is %s\n\n", Name, Synopsis);
  for (const auto& [name, f] : formal_) {
    if (!showHidden && hidden(name)) continue;
    std::string c = core::Sprintf("  -%s=%q", name, shownDefault(f));
    // Descriptions line up after 30 columns: a 12-character option text gets 18 spaces, and one
    // over 30 puts its description on the next line.
    if (c.size() <= 30) {
      c.append(30 - c.size(), ' ');
    } else {
      c += "\n";
      c.append(30, ' ');
    }
    out += c + " " + f.usage + "\n";
  }
  out += "\n  Flag                         Current value\n";
  out += std::string(44, '-') + "\n";
  for (const auto& [name, f] : formal_) {
    if (!showHidden && hidden(name)) continue;
    // Three characters, a 27-wide name and a space put the value at column 31, under its heading.
    // A longer name pushes its value to the right.
    out += core::Sprintf("  -%-27s %q\n", name, shownValue(f));
  }
  return out;
}

void Config::Usage(bool showHidden) { writeStdout(UsageText(showHidden)); }

std::string Config::UsageJSONText(bool showHidden, bool indent) {
  Init();
  // The ordered type keeps members in the order they are added; plain json would sort them by
  // name.
  nlohmann::ordered_json doc;
  doc["name"] = Name;
  doc["version"] = Version;
  if (!Synopsis.empty()) doc["synopsis"] = Synopsis;
  doc["buildVersion"] = BuildVersion;
  auto opts = nlohmann::ordered_json::array();
  for (const auto& [name, f] : formal_) {
    bool isHidden = hidden(name);
    if (!showHidden && isHidden) continue;
    nlohmann::ordered_json o;
    o["name"] = name;
    o["description"] = f.usage;
    o["default"] = shownDefault(f);
    // Scope is given only when hidden options are listed; otherwise everything shown is public.
    if (showHidden) o["scope"] = isHidden ? "hidden" : "public";
    opts.push_back(std::move(o));
  }
  doc["options"] = std::move(opts);
  // An indent of -1 puts the document on one line. Invalid UTF-8 in a default or description is
  // replaced instead of throwing.
  return doc.dump(indent ? 2 : -1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

void Config::UsageJSON(bool showHidden, bool indent) { writeStdout(UsageJSONText(showHidden, indent) + "\n"); }

// The compact form with hidden options and their scope, without the newline that UsageJSON adds.
std::string Config::MarshalJSON() { return UsageJSONText(true, false); }

}  // namespace orv::optionset
