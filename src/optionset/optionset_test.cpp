/*
 * Exercises the option framework in three stages: single value texts through SetValue and
 * ValueText, whole Config::Parse runs, and the masking of argument lists. For the Parse runs the
 * OptionsetParse fixture swaps the process-wide hooks for arguments, environment, output, exit and
 * parameter store with its own members. A test declares options on a Config, fills the sources,
 * calls Parse, then compares the bound variables in v, the recorded sources and the captured out
 * and exits. The variables are shared by the Configs of one test, so table loops reset v before
 * declaring. That order matters because Add takes the default text from the variable's value at
 * that moment.
 */
#include "optionset/optionset.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>

#include "core/format.h"
#include "log/log.h"
#include "testutil/testutil.h"

namespace orv::optionset {
namespace {

namespace fs = std::filesystem;

// ---- value kinds ----

struct kindCase {
  // Has to be one of the ten names compared in setKind; with another name the VarRef there stays
  // unbound, at Kind::Unsupported.
  std::string kind;
  std::string in;
  // Compared on success, and for "choose" also on failure; the empty text in other failing rows is
  // a filler.
  std::string want;  // printed value after the set (when no error)
  std::string err;   // expected error text, empty for success
};

// Sets a fresh variable of the kind from in; returns (printed value, error text).
std::pair<std::string, std::string> setKind(const std::string& kind, const std::string& in) {
  // The variables live for one call, and v merely points at one of them, so the printed value is
  // taken before they go out of scope.
  bool b = false;
  std::int32_t i32 = 0;
  std::int64_t i64 = 0;
  std::uint32_t u32 = 0;
  std::uint64_t u64 = 0;
  double f = 0;
  std::string s = "old";
  core::Duration d{0};
  // The list starts with "old", like the string, so that a set that did nothing would show: the
  // row that sets a string to "" expects "" and would get "old" instead.
  StringSlice list({"old"});
  StringChoose choose({{"low", 1}, {"high", 2}}, "low");
  VarRef v;
  // Assigning a pointer runs the converting constructor of VarRef, which picks the Kind from the
  // pointed-to type; the kind name in the table never reaches the code under test.
  if (kind == "bool") v = &b;
  if (kind == "int") v = &i32;
  if (kind == "int64") v = &i64;
  if (kind == "uint") v = &u32;
  if (kind == "uint64") v = &u64;
  if (kind == "float") v = &f;
  if (kind == "string") v = &s;
  if (kind == "duration") v = &d;
  if (kind == "list") v = &list;
  if (kind == "choose") v = &choose;
  auto err = SetValue(v, in);
  // The value is printed even after a failed set, which is how the "medium" row can see that the
  // choice is still "low".
  return {ValueText(v), err ? err.text() : ""};
}

// The table fixes the accepted spellings and the printed forms. A leading 0 means octal, so "017"
// is 1*8+7 = 15 and "08" is a parse error, 8 being no octal digit. Limits are tested on both
// sides: 2147483647 fits the 32-bit kind and 2147483648 is out of range. Floats switch to exponent
// form at 1e6, so 123456 prints unchanged and 1e6 prints as 1e+06.
TEST(OptionsetKinds, TextRules) {
  const std::vector<kindCase> cases = {
      // Booleans: exactly the Go forms.
      {"bool", "1", "true", ""},
      {"bool", "t", "true", ""},
      {"bool", "T", "true", ""},
      {"bool", "TRUE", "true", ""},
      {"bool", "true", "true", ""},
      {"bool", "True", "true", ""},
      {"bool", "0", "false", ""},
      {"bool", "f", "false", ""},
      {"bool", "F", "false", ""},
      {"bool", "FALSE", "false", ""},
      {"bool", "False", "false", ""},
      {"bool", "tRUE", "", "parse error"},
      {"bool", "yes", "", "parse error"},
      {"bool", "", "", "parse error"},
      // Signed integers: base prefixes, octal by leading 0, sign, underscores between digits.
      {"int", "42", "42", ""},
      {"int", "-17", "-17", ""},
      {"int", "+5", "5", ""},
      {"int", "0x1F", "31", ""},
      {"int", "0X1f", "31", ""},
      {"int", "0o17", "15", ""},
      {"int", "017", "15", ""},
      {"int", "0b101", "5", ""},
      {"int", "0", "0", ""},
      {"int", "1_000", "1000", ""},
      {"int", "0x_1F", "31", ""},
      {"int", "_1", "", "parse error"},
      {"int", "1__0", "", "parse error"},
      {"int", "1_", "", "parse error"},
      {"int", "08", "", "parse error"},
      {"int", "0x", "", "parse error"},
      {"int", "1.5", "", "parse error"},
      {"int", "abc", "", "parse error"},
      {"int", "", "", "parse error"},
      {"int", "2147483647", "2147483647", ""},
      {"int", "-2147483648", "-2147483648", ""},
      {"int", "2147483648", "", "value out of range"},
      {"int", "-2147483649", "", "value out of range"},
      {"int64", "9223372036854775807", "9223372036854775807", ""},
      {"int64", "-9223372036854775808", "-9223372036854775808", ""},
      {"int64", "9223372036854775808", "", "value out of range"},
      {"int64", "-9223372036854775809", "", "value out of range"},
      {"int64", "99999999999999999999999", "", "value out of range"},
      // Unsigned: no sign at all.
      {"uint", "4294967295", "4294967295", ""},
      {"uint", "4294967296", "", "value out of range"},
      {"uint", "-1", "", "parse error"},
      {"uint", "+1", "", "parse error"},
      {"uint64", "18446744073709551615", "18446744073709551615", ""},
      {"uint64", "18446744073709551616", "", "value out of range"},
      {"uint64", "0x10", "16", ""},
      // Floats: shortest text, exponent form below 1e-4 and from 1e6 on.
      {"float", "1.0", "1", ""},
      {"float", "1.5", "1.5", ""},
      {"float", "123456", "123456", ""},
      {"float", "1e6", "1e+06", ""},
      {"float", "1234567", "1.234567e+06", ""},
      {"float", "0.0001", "0.0001", ""},
      {"float", "0.00001", "1e-05", ""},
      {"float", "-2.5e-7", "-2.5e-07", ""},
      {"float", "0.1", "0.1", ""},
      {"float", "0x1p-2", "0.25", ""},
      {"float", "inf", "+Inf", ""},
      {"float", "1e400", "", "value out of range"},
      {"float", "abc", "", "parse error"},
      {"float", " 1", "", "parse error"},
      {"float", "0x1.8", "", "parse error"},
      {"float", "1e", "", "parse error"},
      {"float", "", "", "parse error"},
      // Texts as they are.
      {"string", "a b=c", "a b=c", ""},
      {"string", "", "", ""},
      // Durations.
      {"duration", "15s", "15s", ""},
      {"duration", "1m", "1m0s", ""},
      {"duration", "10m", "10m0s", ""},
      {"duration", "2h", "2h0m0s", ""},
      {"duration", "1h30m", "1h30m0s", ""},
      {"duration", "1.5s", "1.5s", ""},
      {"duration", "500ms", "500ms", ""},
      {"duration", "-2m", "-2m0s", ""},
      {"duration", "0", "0s", ""},
      {"duration", "30", "", "parse error"},
      {"duration", "abc", "", "parse error"},
      // Lists: split at commas, empty pieces dropped, blanks kept.
      {"list", "a,,b", "a,b", ""},
      {"list", " a , b", " a , b", ""},
      {"list", "x", "x", ""},
      {"list", ",", "", "empty list"},
      {"list", "", "", "empty list"},
      // Choices keep the old choice on failure.
      {"choose", "high", "high", ""},
      {"choose", "medium", "low", "value not allowed"},
  };
  for (const auto& c : cases) {
    auto [got, err] = setKind(c.kind, c.in);
    EXPECT_EQ(err, c.err) << c.kind << " " << core::Quote(c.in);
    // A failing row checks its error text alone, except for "choose", whose old choice has to
    // survive the failure.
    if (c.err.empty() || c.kind == "choose") {
      EXPECT_EQ(got, c.want) << c.kind << " " << core::Quote(c.in);
    }
  }
}

// Both failures must leave the variable untouched, so a bad source cannot half-write an option.
// The second text has 20 digits, while the largest 64-bit signed value, 9223372036854775807, has
// 19.
TEST(OptionsetKinds, FailedNumericSetKeepsTheValue) {
  std::int64_t n = 7;
  EXPECT_EQ(SetValue(&n, "x"), ErrParse);
  EXPECT_EQ(SetValue(&n, "99999999999999999999"), ErrRange);
  EXPECT_EQ(n, 7);
}

// An enum is bound through its underlying type: level is based on int, a signed type of 4 bytes
// here, which gives Kind::Int. The value 7 has no enumerator, yet it can be stored because an enum
// with a fixed underlying type holds every value of that type.
TEST(OptionsetKinds, NamedTypesBindAsTheirUnderlyingKind) {
  enum class level : int { low = 1 };
  level l = level::low;
  VarRef v(&l);
  EXPECT_EQ(v.kind(), Kind::Int);
  ASSERT_FALSE(SetValue(v, "7"));
  EXPECT_EQ(static_cast<int>(l), 7);
  struct notAnOption {};
  notAnOption x;
  // The type matches no branch of the VarRef constructor, so the kind keeps its initial value; the
  // code compiles and the refusal comes at run time, in Add.
  EXPECT_EQ(VarRef(&x).kind(), Kind::Unsupported);
}

TEST(OptionsetKindsDeathTest, UnsupportedTypeStopsTheProgram) {
  struct notAnOption {};
  // The block runs in a child process and the text is matched against what that process writes to
  // standard error. The Config is built inside the block, so its declarations do not reach the
  // test process.
  EXPECT_DEATH(
      {
        notAnOption x;
        Config c;
        c.Init();
        c.Add(&x, "weird", "usage");
      },
      "variable type not supported for option weird");
}

// ---- the harness around Config::Parse ----

using bundleValues = std::map<std::string, std::vector<std::string>>;

// A parameter store with canned answers. A test fills pages, errors or eof by request path, and
// afterwards reads calls to see which pages were requested and in what order.
class fakeStore : public ParameterStore {
 public:
  struct call {
    std::string path, token;
    bool decrypt;
  };
  // path -> token -> page (the empty token is the first page).
  std::map<std::string, std::map<std::string, ParametersPage>> pages;
  std::map<std::string, core::Error> errors;  // path -> error
  std::set<std::string> eof;                  // paths that answer nothing
  std::vector<call> calls;

  core::Result<std::optional<ParametersPage>> GetParametersByPath(const std::string& path, bool withDecryption,
                                                                  const std::string& token) override {
    // Recorded before any of the early returns, so requests that end in an error or an empty
    // answer are counted as well.
    calls.push_back({path, token, withDecryption});
    // Turns endless paging into an error instead of a hanging test: the first 100 calls are
    // answered, the 101st fails.
    if (calls.size() > 100) return {std::nullopt, core::Error::New("too many calls")};
    // Errors are looked up before eof, so a path entered in both answers with its error.
    if (errors.count(path)) return {std::nullopt, errors[path]};
    // No page and no error is the store's way of saying that the answer ended early; Parse has to
    // turn this into an error of its own.
    if (eof.count(path)) return {std::nullopt, {}};
    // The subscripts insert what they do not find, so an unknown path or token yields a page
    // without parameters and with an empty NextToken, which ends the paging quietly.
    return {pages[path][token], {}};
  }
};

// A directory that lives as long as its owner. Process id and a random number go into its name, to
// keep test processes running side by side apart.
class tempDir {
 public:
  tempDir() {
    std::random_device rd;
    path_ = fs::temp_directory_path() / ("orv-optionset-" + std::to_string(::getpid()) + "-" + std::to_string(rd()));
    fs::create_directories(path_);
  }
  ~tempDir() {
    // With an error code, a failed removal is reported through ec instead of by a filesystem
    // exception, which would end the program when leaving a destructor.
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  std::string write(const std::string& name, const std::string& content) const {
    auto p = path_ / name;
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before the path is handed out. Writing a name again replaces the earlier content, which
    // table loops use.
    std::ofstream(p) << content;
    return p.string();
  }
  // Gives a path without creating anything, which suits tests that need a file that is not there.
  std::string path(const std::string& name) const { return (path_ / name).string(); }

 private:
  fs::path path_;
};

class OptionsetParse : public ::testing::Test {
 protected:
  // The hook copies this list at the time of the call, so a test may change it at any point before
  // Parse, also between table rows.
  std::vector<std::string> env;
  std::string out;
  // Statuses handed to exitProcess. The replacement returns instead of ending the process, so
  // Parse goes on and returns to the test after an exit request.
  std::vector<int> exits;
  std::shared_ptr<fakeStore> store = std::make_shared<fakeStore>();
  // Counts how often the framework asked for a client, which shows whether one was made at all
  // when no prefix is set.
  int storesMade = 0;
  tempDir dir;

  // The guards come after env, out, exits, store and storesMade on purpose: members are destroyed
  // in reverse order, so each guard is gone before the data its lambda reaches through this.
  core::Var<std::function<std::vector<std::string>()>>::Override envGuard = processEnv.Swap([this] { return env; });
  core::Var<std::function<void(std::string_view)>>::Override outGuard =
      writeStdout.Swap([this](std::string_view s) { out += s; });
  core::Var<std::function<void(int)>>::Override exitGuard = exitProcess.Swap([this](int c) { exits.push_back(c); });
  core::Var<std::function<core::Result<std::shared_ptr<ParameterStore>>()>>::Override storeGuard =
      newParameterStore.Swap([this]() -> core::Result<std::shared_ptr<ParameterStore>> {
        storesMade++;
        return {store, {}};
      });
  // Starts every test with a bare program name, so the test runner's own arguments are not parsed
  // as options; tests replace the list with osArgs.Set.
  core::Var<std::vector<std::string>>::Override argsGuard = osArgs.Swap({"prog"});

  // A small option set of every kind.
  struct vars {
    // These initial values become the default texts of the options, since Add reads them when
    // declaring. Changing one also changes what UsageLayout and the rows expecting "dflt", "3" or
    // 0.5 compare against.
    bool b = false;
    std::int32_t n = 3;
    std::int64_t big = 0;
    double f = 0.5;
    std::string s = "dflt";
    std::string token;
    core::Duration d = std::chrono::seconds(15);
    StringSlice list;
    bool secret = false;
  } v;

  // Binds the Config to the fixture's v, so a second Config in the same test writes to the same
  // variables. Reset v before calling this, not after: values left from an earlier row would
  // otherwise become the default texts.
  void declare(Config& c) {
    c.Name = "prog";
    c.Version = "1.2.3";
    c.Synopsis = "a test program";
    c.EnvPrefix = "ORV";
    c.BuildVersion = "# Built now";
    c.Init();
    // The two flags after the variable are Hidden and Sensitive, in this order: token is sensitive
    // and visible, secret-mode is hidden and not sensitive.
    c.AddMultiple({
        {"b", {"a boolean", &v.b}},
        {"n", {"an int", &v.n}},
        {"big", {"an int64", &v.big}},
        {"f", {"a float", &v.f}},
        {"s", {"a text", &v.s}},
        {"token", {"a secret", &v.token, false, true}},
        {"d", {"a duration", &v.d}},
        {"list", {"a list", &v.list}},
        {"secret-mode", {"a hidden one", &v.secret, true}},
    });
  }
};

// Runs single command lines with no other source present. One or two dashes are equal, and a
// boolean takes a value only after "=", so "-b false" sets b and leaves "false" as an argument.
// Other kinds take the next argument whatever it looks like: "-s -b" sets s to "-b". Options end
// at the first plain argument or at "-", which both stay in Args, or at "--", which is dropped.
TEST_F(OptionsetParse, CommandLineSyntax) {
  struct cmdCase {
    std::vector<std::string> args;
    std::string err;
    // Names just the options a row cares about; changes to other options go unnoticed.
    std::map<std::string, std::string> want;  // option -> value text
    std::vector<std::string> rest;
  };
  const std::vector<cmdCase> cases = {
      {{"-b"}, "", {{"b", "true"}}, {}},
      {{"--b=false"}, "", {{"b", "false"}}, {}},
      {{"-b=maybe"}, "invalid boolean value \"maybe\" for -b: parse error", {}, {}},
      {{"-b", "false"}, "", {{"b", "true"}}, {"false"}},
      {{"-n", "5"}, "", {{"n", "5"}}, {}},
      {{"--n", "5", "x"}, "", {{"n", "5"}}, {"x"}},
      {{"-n=5", "-n=6"}, "", {{"n", "6"}}, {}},
      {{"-n"}, "flag needs an argument: -n", {}, {}},
      {{"-n=x"}, "invalid value \"x\" for flag -n: parse error", {}, {}},
      {{"-n=99999999999"}, "invalid value \"99999999999\" for flag -n: value out of range", {}, {}},
      {{"-d=30"}, "invalid value \"30\" for flag -d: parse error", {}, {}},
      {{"-d", "1m30s"}, "", {{"d", "1m30s"}}, {}},
      {{"-list=a,,b"}, "", {{"list", "a,b"}}, {}},
      {{"-list=,"}, "invalid value \",\" for flag -list: empty list", {}, {}},
      {{"-s="}, "", {{"s", ""}}, {}},
      {{"-s", "-b"}, "", {{"s", "-b"}, {"b", "false"}}, {}},
      {{"-s=a=b"}, "", {{"s", "a=b"}}, {}},
      {{"-zz"}, "flag provided but not defined: -zz", {}, {}},
      {{"--zz=1"}, "flag provided but not defined: -zz", {}, {}},
      {{"---b"}, "bad flag syntax: ---b", {}, {}},
      {{"-=x"}, "bad flag syntax: -=x", {}, {}},
      {{"--=x"}, "bad flag syntax: --=x", {}, {}},
      {{"--", "-b"}, "", {{"b", "false"}}, {"-b"}},
      {{"-", "-b"}, "", {{"b", "false"}}, {"-", "-b"}},
      {{"-s", "x", "rest", "-b"}, "", {{"s", "x"}, {"b", "false"}}, {"rest", "-b"}},
      {{"-help=nope"}, "invalid boolean value \"nope\" for -help: parse error", {}, {}},
  };
  for (const auto& c : cases) {
    v = vars{};
    Config cfg;
    declare(cfg);
    auto err = cfg.Parse(c.args);
    std::string label = ::testing::PrintToString(c.args);
    EXPECT_EQ(err ? err.text() : "", c.err) << label;
    // Rows that fail are done here; their values and remaining arguments are not compared.
    if (err) continue;
    auto cur = cfg.CurrentConfig();
    for (const auto& [name, want] : c.want) EXPECT_EQ(cur[name].Value, want) << label << " " << name;
    EXPECT_EQ(cfg.Args(), c.rest) << label;
  }
}

// One run with every source present; each row sets its option in a different set of sources.
TEST_F(OptionsetParse, PrecedenceAndSources) {
  struct row {
    std::string name;
    // A row's letters decide where its option is set, and each row leaves out the strongest source
    // of the row before, so every step of the precedence is tested once.
    std::string sources;  // letters: c=cmdline e=environ 1=first file 2=second file p=parameter store a=api
    std::string want;     // value expected afterwards
    std::string source;   // recorded source
  };
  const std::vector<row> rows = {
      {"o1", "ce12pa", "c-o1", "cmdline"}, {"o2", "e12pa", "e-o2", "environ"}, {"o3", "12pa", "1-o3", "cfgfile"},
      {"o4", "2pa", "2-o4", "cfgfile"},    {"o5", "pa", "p-o5", "awsps"},      {"o6", "a", "a-o6", "api"},
      {"o7", "", "default", ""},
  };
  // The Config keeps pointers to these values. That works because a map does not move its
  // elements, and the filling is finished before Add reads "default" as the default text.
  std::map<std::string, std::string> vals;
  for (const auto& r : rows) vals[r.name] = "default";
  Config cfg;
  declare(cfg);
  for (auto& [name, val] : vals) cfg.Add(&val, name, "test option");

  std::vector<std::string> args;
  std::string file1 = "{", file2 = "{";
  ParametersPage page;
  std::map<std::string, std::string> api;
  for (const auto& r : rows) {
    for (char src : r.sources) {
      // The value carries its origin, for example "e-o2" for o2 from the environment, so a wrong
      // winner can be read directly from the failure.
      std::string value = std::string(1, src) + "-" + r.name;
      switch (src) {
        case 'c':
          args.push_back("--" + r.name + "=" + value);
          break;
        case 'e':
          // Gives names such as "ORV_O2" for o2; the upper-case letter relies on the framework
          // lower-casing names after it has removed the prefix.
          env.push_back("ORV_" + std::string(1, static_cast<char>(std::toupper(r.name[0]))) + r.name.substr(1) + "=" +
                        value);
          break;
        case '1':
          // A length above 1 means that a member already follows the opening brace, so a comma is
          // due. The closing brace is added when the file is written.
          file1 += (file1.size() > 1 ? "," : "") + core::Quote(r.name) + ":" + core::Quote(value);
          break;
        case '2':
          file2 += (file2.size() > 1 ? "," : "") + core::Quote(r.name) + ":" + core::Quote(value);
          break;
        case 'p':
          page.Parameters.push_back({"/app/" + r.name, value});
          break;
        case 'a':
          api[r.name] = value;
          break;
      }
    }
  }
  cfg.ConfigFile = dir.write("one.json", file1 + "}") + "," + dir.write("two.json", file2 + "}");
  cfg.ParameterStorePrefix = "/app";
  // The request path ends in a slash although the prefix is "/app"; the option name is what
  // follows that path, so "/app/o5" sets o5.
  store->pages["/app/"][""] = page;
  osArgs.Set([&] {
    std::vector<std::string> a{"prog"};
    a.insert(a.end(), args.begin(), args.end());
    return a;
  }());

  ASSERT_FALSE(cfg.Parse());
  // Has to come after Parse: late values fill what is still open, so "a-o6" arrives while o1 to o5
  // keep their stronger sources.
  cfg.SetMultipleWithSource("api", api);

  auto cur = cfg.CurrentConfig();
  for (const auto& r : rows) {
    EXPECT_EQ(vals[r.name], r.want) << r.name;
    EXPECT_EQ(cur[r.name].Source, r.source) << r.name;
  }
  // One client and one request serve the whole run, although Parse includes a trial pass.
  EXPECT_EQ(storesMade, 1);
  ASSERT_EQ(store->calls.size(), 1u);
  EXPECT_TRUE(store->calls[0].decrypt);
}

// An empty value given on the command line counts as set, so ORV_S is not applied. Its source
// stays empty, however, just like that of an option left at its default, so Source alone cannot
// tell the two apart.
TEST_F(OptionsetParse, EmptyCommandLineValueIsNotRecordedAndBlocksLowerSources) {
  Config cfg;
  declare(cfg);
  env = {"ORV_S=from-env", "ORV_N=9"};
  osArgs.Set({"prog", "-s=", "-n=9"});
  ASSERT_FALSE(cfg.Parse());
  EXPECT_EQ(v.s, "");
  EXPECT_EQ(cfg.Source("s"), "");
  // Both sources give 9, so the value proves nothing here and the recorded source shows who won.
  EXPECT_EQ(cfg.Source("n"), "cmdline");
}

// A list passed to Parse replaces the process arguments completely: "-n=1" is not read, and the
// source is "args" instead of "cmdline".
TEST_F(OptionsetParse, ArgumentListsUseTheArgsSource) {
  Config cfg;
  declare(cfg);
  osArgs.Set({"prog", "-n=1"});
  ASSERT_FALSE(cfg.Parse({"-n=2", "tail"}));
  EXPECT_EQ(v.n, 2);
  EXPECT_EQ(cfg.Source("n"), "args");
  EXPECT_EQ(cfg.Args(), std::vector<std::string>{"tail"});
}

TEST_F(OptionsetParse, EnvironmentNames) {
  Config cfg;
  declare(cfg);
  // Covers each rule for names: the prefix must match in case and be followed by "_", the rest is
  // lower-cased with "_" turned into "-", and the entry is split at its first "=". So ORV_A=b=c
  // gives a = "b=c", while ORVX_B and the entry without "=" are dropped.
  EXPECT_EQ(cfg.Normalize({"ORV_LOG_LEVEL=6", "ORV_Use_Drv_Mysql=false", "orv_LOG_TYPE=x", "ORV_NOVALUE", "ORV_A=b=c",
                           "ORVX_B=1", "OTHER=1"}),
            (std::map<std::string, std::string>{{"log-level", "6"}, {"use-drv-mysql", "false"}, {"a", "b=c"}}));

  // One bad entry does not spoil the others: n keeps 3 and gets no source, while big still
  // receives 12. The name without a matching option causes no error either.
  env = {"orv_S=lower-prefix", "ORV_N=oops", "ORV_BIG=12", "ORV_UNKNOWN=1"};
  ASSERT_FALSE(cfg.Parse());  // errors from the environment are dropped
  EXPECT_EQ(v.s, "dflt");
  EXPECT_EQ(v.n, 3);
  EXPECT_EQ(cfg.Source("n"), "");
  EXPECT_EQ(v.big, 12);
  EXPECT_EQ(cfg.Source("big"), "environ");

  Config bad;
  // A "=" ends the name in an environment entry, so no name could ever contain this prefix; Parse
  // reports it instead of matching nothing.
  bad.EnvPrefix = "A=B";
  EXPECT_EQ(bad.Parse().text(), "invalid character in environment prefix: '='");
}

// Fixes how JSON values become option texts. A bare number of 1000000 fails for an integer option,
// in line with FormatFloat printing it as 1e+06, whereas the quoted "1000000" is accepted. An
// array becomes a comma-separated list, null leaves the option alone, and a duration needs its
// unit. For the size limit, the object text is 10 bytes long, so padding of the limit minus 10
// makes exactly 1048576 bytes and one more blank is refused.
TEST_F(OptionsetParse, FileRules) {
  struct fileCase {
    std::string content;
    std::string err;  // expected error text (substring), empty for success
    std::map<std::string, std::string> want;
  };
  const std::vector<fileCase> cases = {
      {R"({"n": 30, "b": true, "s": "x"})", "", {{"n", "30"}, {"b", "true"}, {"s", "x"}}},
      {R"({"n": 1000000})", "parse error", {}},
      {R"({"n": "1000000"})", "", {{"n", "1000000"}}},
      {R"({"big": 123456789})", "parse error", {}},
      {R"({"d": "30s"})", "", {{"d", "30s"}}},
      {R"({"d": 30})", "case.json: option d: parse error", {}},
      {R"({"f": 0.00001})", "", {{"f", "1e-05"}}},
      {R"({"f": 2.5})", "", {{"f", "2.5"}}},
      {R"({"b": "t"})", "", {{"b", "true"}}},
      {R"({"b": 1})", "", {{"b", "true"}}},
      {R"({"nobody": 1, "s": "kept"})", "", {{"s", "kept"}}},
      {R"({"n": "abc"})", "case.json: option n: parse error", {}},
      {R"({"list": ["a", "b"]})", "", {{"list", "a,b"}}},
      {R"({"list": ""})", "empty list", {}},
      {R"({"s": null})", "", {{"s", "dflt"}}},
      {R"([1, 2])", "cannot read array as an object of options", {}},
      {R"({"s": )", "parse error", {}},
      // Nesting is bounded before the document is built; brackets inside a text are not nesting.
      {R"({"list": )" + std::string(100000, '[') + std::string(100000, ']') + "}", "nested deeper than 128 levels", {}},
      {R"({"s": ")" + std::string(1000, '{') + R"("})", "", {{"s", std::string(1000, '{')}}},
      {"", "parse error", {}},
      // Up to the size limit a file is read; one byte more and it is refused, naming file and limit.
      {R"({"s": "x"})" + std::string(kMaxConfigFileBytes - 10, ' '), "", {{"s", "x"}}},
      {R"({"s": "x"})" + std::string(kMaxConfigFileBytes - 9, ' '), "case.json: configuration file larger than 1048576 bytes", {}},
  };
  for (const auto& c : cases) {
    v = vars{};
    Config cfg;
    declare(cfg);
    auto path = dir.write("case.json", c.content);
    cfg.ConfigFile = path;
    auto err = cfg.Parse();
    if (c.err.empty()) {
      EXPECT_FALSE(err) << c.content << ": " << err.text();
    } else {
      // Compared as a part of the text, because the full message can contain the path of the
      // temporary directory, which differs from run to run.
      EXPECT_NE(err.text().find(c.err), std::string::npos) << c.content << ": " << err.text();
    }
    auto cur = cfg.CurrentConfig();
    for (const auto& [name, want] : c.want) {
      EXPECT_EQ(cur[name].Value, want) << c.content;
      // Only the null row expects "dflt": its option is not set by the file and so has no source
      // to check.
      if (want != "dflt") {
        EXPECT_EQ(cur[name].Source, "cfgfile") << c.content;
      }
    }
  }
}

// A member naming no option is ignored but said once per parse (not on the trial pass too),
// naming the file and the member; "//" members are comments.
TEST_F(OptionsetParse, UnknownMembersAreIgnoredWithAWarning) {
  // Has to exist before Parse runs, since the warnings are written during it.
  testutil::LogCapture logs(log::DEBUG);
  Config cfg;
  declare(cfg);
  auto path = dir.write("typo.json", R"({"api-tokn": "x", "// note": "a comment", "s": "kept", "release-keys": 1})");
  cfg.ConfigFile = path;
  ASSERT_FALSE(cfg.Parse());
  EXPECT_EQ(v.s, "kept");
  auto lines = logs.Lines();
  std::size_t warned = 0;
  for (const auto& l : lines) {
    if (l.find("unknown option") == std::string::npos) continue;
    warned++;
    EXPECT_NE(l.find("WARN"), std::string::npos) << l;
    EXPECT_NE(l.find(path), std::string::npos) << l;
    EXPECT_EQ(l.find("note"), std::string::npos) << l;
  }
  // The file has two unknown members. If the trial pass warned too, there would be four lines.
  EXPECT_EQ(warned, 2u) << logs.Text();
  EXPECT_NE(logs.Text().find(R"("api-tokn")"), std::string::npos) << logs.Text();
  EXPECT_NE(logs.Text().find(R"("release-keys")"), std::string::npos) << logs.Text();
}

// A file that cannot be found is an error only if some source named it and config-file-strict is
// on. The same path preset in ConfigFile is skipped. Strictness itself may come from the command
// line or the environment.
TEST_F(OptionsetParse, MissingFiles) {
  struct missCase {
    std::vector<std::string> args;
    std::vector<std::string> env;
    bool preset;  // the missing file is the preset list (not given by any source)
    std::string err;
  };
  const std::string missing = dir.path("missing.conf");
  const std::string openErr = "open " + missing + ": no such file or directory";
  // In the last row the empty piece between the commas is kept as a file name and fails to open,
  // unlike StringSlice, which drops empty pieces.
  const std::vector<missCase> cases = {
      {{}, {}, true, ""},
      {{"--config-file=" + missing}, {}, false, openErr},
      {{"--config-file=" + missing, "--config-file-strict=false"}, {}, false, ""},
      {{}, {"ORV_CONFIG_FILE=" + missing}, false, openErr},
      {{}, {"ORV_CONFIG_FILE=" + missing, "ORV_CONFIG_FILE_STRICT=false"}, false, ""},
      {{"--config-file=" + dir.write("dir-ok.json", "{}") + ",," + dir.write("ok2.json", "{}")},
       {},
       false,
       "open : no such file or directory"},
  };
  for (const auto& c : cases) {
    Config cfg;
    declare(cfg);
    // Set directly on the Config, so no source is recorded for the list; this is what makes the
    // row a preset one.
    if (c.preset) cfg.ConfigFile = missing + "," + missing;
    env = c.env;
    std::vector<std::string> a{"prog"};
    a.insert(a.end(), c.args.begin(), c.args.end());
    osArgs.Set(a);
    auto err = cfg.Parse();
    EXPECT_EQ(err ? err.text() : "", c.err) << ::testing::PrintToString(c.args) << ::testing::PrintToString(c.env);
  }
}

TEST_F(OptionsetParse, FirstFileWinsAndLaterFilesFillTheRest) {
  Config cfg;
  declare(cfg);
  // Both files set s, and the first one keeps it; n appears in the second file alone and is taken
  // from there.
  cfg.ConfigFile = dir.write("a.json", R"({"s": "first"})") + "," + dir.write("b.json", R"({"s": "second", "n": 8})");
  ASSERT_FALSE(cfg.Parse());
  EXPECT_EQ(v.s, "first");
  EXPECT_EQ(v.n, 8);
}

TEST_F(OptionsetParse, ParameterStoreReading) {
  Config cfg;
  declare(cfg);
  // Read as three paths, "/a/", "/b/" and "/": a slash is added where it is lacking and not
  // doubled where it is present.
  cfg.ParameterStorePrefix = "/a,/b/,";
  // Three pages under /a/; the second prefix repeats s and adds n; the empty piece reads "/".
  store->pages["/a/"][""] = {{{"/a/s", "a-page1"}, {"/a/", "ignored: the prefix itself"}}, "t1"};
  // The later page repeats s with another value; the first value stays, so pages follow the same
  // rule as files and prefixes.
  store->pages["/a/"]["t1"] = {{{"/a/f", "1.25"}, {"/a/s", "a-page2"}}, "t2"};
  // A name outside the requested path is not shortened; it is looked up whole, matches no option
  // and is ignored. The empty NextToken ends this prefix.
  store->pages["/a/"]["t2"] = {{{"/a/token", std::nullopt}, {"/elsewhere/x", "whole-name"}}, ""};
  store->pages["/b/"][""] = {{{"/b/s", "from-b"}, {"/b/n", "11"}}, ""};
  store->pages["/"][""] = {{{"/big", "5"}}, ""};
  ASSERT_FALSE(cfg.Parse());
  EXPECT_EQ(v.s, "a-page1");
  EXPECT_EQ(v.f, 1.25);
  EXPECT_EQ(v.n, 11);
  EXPECT_EQ(v.big, 5);
  EXPECT_EQ(cfg.Source("token"), "awsps");  // a parameter without a value sets the empty text
  EXPECT_EQ(cfg.Source("n"), "awsps");
  std::vector<std::string> paths;
  for (const auto& c : store->calls) paths.push_back(c.path + "|" + c.token);
  // Each token is handed back unchanged for the next page, and a prefix is read to its end before
  // the next one starts.
  EXPECT_EQ(paths, (std::vector<std::string>{"/a/|", "/a/|t1", "/a/|t2", "/b/|", "/|"}));
}

// The second answer returns the token it was asked with, so going on would request the same page
// forever. The loop stops after two calls, but the content of that second page still counts: n
// becomes 4.
TEST_F(OptionsetParse, ParameterStoreStopsWhenTheTokenRepeats) {
  Config cfg;
  declare(cfg);
  cfg.ParameterStorePrefix = "/loop";
  store->pages["/loop/"][""] = {{{"/loop/s", "x"}}, "same"};
  store->pages["/loop/"]["same"] = {{{"/loop/n", "4"}}, "same"};
  ASSERT_FALSE(cfg.Parse());
  EXPECT_EQ(store->calls.size(), 2u);
  EXPECT_EQ(v.n, 4);
}

TEST_F(OptionsetParse, ParameterStoreFailures) {
  {
    Config cfg;
    declare(cfg);
    cfg.ParameterStorePrefix = "/x";
    store->errors["/x/"] = core::Error::New("operation error SSM: GetParametersByPath, boom");
    // The store's own error text comes through unchanged, without an added prefix.
    EXPECT_EQ(cfg.Parse().text(), "operation error SSM: GetParametersByPath, boom");
  }
  {
    Config cfg;
    declare(cfg);
    cfg.ParameterStorePrefix = "/eof";
    store->eof.insert("/eof/");
    EXPECT_EQ(cfg.Parse().text(), "unexpected EOF");
  }
  {
    // Replaces the fixture's hook for this block. A null client without an error counts as a
    // failure once a prefix asks for the store.
    auto g = newParameterStore.Swap([]() -> core::Result<std::shared_ptr<ParameterStore>> { return {nullptr, {}}; });
    Config cfg;
    declare(cfg);
    env = {"ORV_PARAMETER_STORE_PREFIX=/from-env"};  // reaches the client through the trial pass
    EXPECT_EQ(cfg.Parse().text(), "failed to create ssm client");
  }
  {
    // No prefix: no client is made.
    env.clear();
    // The blocks above have already raised the counter, so it has to start again from zero.
    storesMade = 0;
    Config cfg;
    declare(cfg);
    ASSERT_FALSE(cfg.Parse());
    EXPECT_EQ(storesMade, 0);
  }
}

// The files have to be read before the store, because here the prefix comes from a file and must
// take effect in the same Parse. Each option still records its own source.
TEST_F(OptionsetParse, PrefixFromAFileReachesTheStore) {
  Config cfg;
  declare(cfg);
  cfg.ConfigFile = dir.write("ps.json", R"({"parameter-store-prefix": "/filed"})");
  store->pages["/filed/"][""] = {{{"/filed/s", "stored"}}, ""};
  ASSERT_FALSE(cfg.Parse());
  EXPECT_EQ(v.s, "stored");
  EXPECT_EQ(cfg.Source("s"), "awsps");
  EXPECT_EQ(cfg.Source("parameter-store-prefix"), "cfgfile");
}

TEST_F(OptionsetParse, VersionAndHelpExits) {
  {
    Config cfg;
    declare(cfg);
    // A wrong command line beats the version request: the error is returned, nothing is printed
    // and no exit is asked for.
    osArgs.Set({"prog", "--version", "--bogus"});
    EXPECT_EQ(cfg.Parse().text(), "flag provided but not defined: -bogus");
    EXPECT_EQ(out, "");
    EXPECT_TRUE(exits.empty());
  }
  {
    // --version reads neither the environment nor the files (even a broken one).
    Config cfg;
    declare(cfg);
    env = {"ORV_S=env"};
    // The file holds an unfinished object, so reading it would make Parse fail; success here
    // proves that it was not opened for its content.
    osArgs.Set({"prog", "--version", "--config-file=" + dir.write("broken.json", "{")});
    EXPECT_FALSE(cfg.Parse());
    EXPECT_EQ(out, "prog version 1.2.3\n");
    EXPECT_EQ(exits, std::vector<int>{0});
    EXPECT_EQ(v.s, "dflt");
  }
  {
    // Output and exit statuses pile up across the blocks of a test and must be cleared before the
    // next check.
    out.clear();
    exits.clear();
    Config cfg;
    declare(cfg);
    osArgs.Set({"prog", "--build-version"});
    EXPECT_FALSE(cfg.Parse());
    EXPECT_EQ(out, "# Built now\n");
    EXPECT_EQ(exits, std::vector<int>{0});
  }
  {
    // --help shows the values after every source.
    out.clear();
    exits.clear();
    v = vars{};
    Config cfg;
    declare(cfg);
    env = {"ORV_S=from-env", "ORV_TOKEN=hunter2"};
    cfg.ParameterStorePrefix = "/h";
    store->pages["/h/"][""] = {{{"/h/n", "42"}}, ""};
    osArgs.Set({"prog", "-h"});
    EXPECT_FALSE(cfg.Parse());
    EXPECT_EQ(exits, std::vector<int>{0});
    EXPECT_NE(out.find("  -s                           \"from-env\"\n"), std::string::npos) << out;
    EXPECT_NE(out.find("  -n                           \"42\"\n"), std::string::npos) << out;
    EXPECT_NE(out.find("  -token                       \"<sensitive>\"\n"), std::string::npos) << out;
    // Searches the whole output, so the secret may not show up among the defaults either.
    EXPECT_EQ(out.find("hunter2"), std::string::npos);
  }
  {
    out.clear();
    exits.clear();
    Config cfg;
    declare(cfg);
    osArgs.Set({"prog", "--help-json"});
    EXPECT_FALSE(cfg.Parse());
    EXPECT_EQ(exits, std::vector<int>{0});
    ASSERT_FALSE(out.empty());
    EXPECT_EQ(out.back(), '\n');
    // The first line feed found is the last character, so there is exactly one line.
    EXPECT_EQ(out.find('\n'), out.size() - 1);  // compact: one line
    EXPECT_EQ(out.find("\"scope\""), std::string::npos);
  }
}

TEST_F(OptionsetParse, UsageLayout) {
  Config cfg;
  declare(cfg);
  // Assigned after declaring, so the two columns differ: the default of config-file stays empty
  // and the current value shows the path.
  cfg.ConfigFile = "/etc/x.conf";
  // With dashes, quotes and value this entry takes 3+25+1+7 = 36 columns, more than the 30
  // available, so its description moves to the next line. The entry for parameter-store-prefix
  // takes 28 and still fits.
  std::string longName = "a-rather-long-option-name";
  std::string longVal = "value";
  cfg.Add(&longVal, longName, "wraps to the next line");
  v.token = "hunter2";
  // The tab must appear as \t in the current values, which keeps each option on one line; the
  // default column keeps "dflt" from the time of declaring.
  v.s = "tab\there";
  // The layout: defaults padded to 30 columns (or wrapped), then the current values.
  const std::string want =
      "prog is a test program\n"
      "\n"
      "  -a-rather-long-option-name=\"value\"\n"
      "                               wraps to the next line\n"
      "  -b=\"false\"                   a boolean\n"
      "  -big=\"0\"                     an int64\n"
      "  -config-file=\"\"              Read configuration from this array of files\n"
      "  -config-file-strict=\"true\"   Return an error if any of config-file files don't exist or can't be read from\n"
      "  -d=\"15s\"                     a duration\n"
      "  -f=\"0.5\"                     a float\n"
      "  -help=\"false\"                Show this usage message\n"
      "  -help-json=\"false\"           Show this usage message as JSON\n"
      "  -list=\"\"                     a list\n"
      "  -n=\"3\"                       an int\n"
      "  -parameter-store-prefix=\"\"   Parameter store prefixes comma separated\n"
      "  -s=\"dflt\"                    a text\n"
      "  -token=\"\"                    a secret\n"
      "  -version=\"false\"             Show version and exit\n"
      "\n"
      "  Flag                         Current value\n"
      "--------------------------------------------\n"
      "  -a-rather-long-option-name   \"value\"\n"
      "  -b                           \"false\"\n"
      "  -big                         \"0\"\n"
      "  -config-file                 \"/etc/x.conf\"\n"
      "  -config-file-strict          \"true\"\n"
      "  -d                           \"15s\"\n"
      "  -f                           \"0.5\"\n"
      "  -help                        \"false\"\n"
      "  -help-json                   \"false\"\n"
      "  -list                        \"\"\n"
      "  -n                           \"3\"\n"
      "  -parameter-store-prefix      \"\"\n"
      "  -s                           \"tab\\there\"\n"
      "  -token                       \"<sensitive>\"\n"
      "  -version                     \"false\"\n";

  EXPECT_EQ(cfg.UsageText(false), want);

  // With hidden options shown, secret-mode, h and build-version join the list, and the sensitive
  // value still has to stay out of it.
  auto all = cfg.UsageText(true);
  EXPECT_NE(all.find("  -secret-mode=\"false\"         a hidden one\n"), std::string::npos) << all;
  EXPECT_NE(all.find("  -h=\"false\"                   Show this usage message\n"), std::string::npos);
  EXPECT_NE(all.find("  -build-version=\"false\"       Show build version and exit\n"), std::string::npos);
  EXPECT_EQ(all.find("hunter2"), std::string::npos);
}

TEST_F(OptionsetParse, UsageJSONLayout) {
  Config small;
  small.Name = "p";
  small.Version = "9";
  small.BuildVersion = "# Built <x> & y";
  // One variable is bound to three options. Masking belongs to the option and not to the variable,
  // so token shows "<sensitive>" while plain and zz show the text itself.
  std::string token = "hunter2";
  small.Init();
  small.AddMultiple({{"token", {"a <secret>", &token, false, true}}, {"zz", {"hidden", &token, true}}});
  small.Add(&token, "plain", "shows its default");
  // Only the ordinary options, no synopsis member when it is empty, no HTML escaping.
  auto compact = small.UsageJSONText(false, false);
  EXPECT_EQ(compact.find("\"synopsis\""), std::string::npos);
  // Searching backwards from position 0 can only match at the start, so this tests how the text
  // begins.
  EXPECT_EQ(compact.rfind(R"({"name":"p","version":"9","buildVersion":"# Built <x> & y","options":[{)", 0), 0u)
      << compact;
  EXPECT_NE(compact.find(R"({"name":"token","description":"a <secret>","default":"<sensitive>"})"), std::string::npos)
      << compact;
  EXPECT_NE(compact.find(R"({"name":"plain","description":"shows its default","default":"hunter2"})"),
            std::string::npos);
  EXPECT_EQ(compact.find("\"zz\""), std::string::npos);
  EXPECT_EQ(compact.find("\"h\""), std::string::npos);

  // MarshalJSON adds the hidden options and gives each option a scope, which the listing of
  // ordinary options leaves out.
  auto marshal = small.MarshalJSON();
  EXPECT_NE(marshal.find(R"({"name":"zz","description":"hidden","default":"hunter2","scope":"hidden"})"),
            std::string::npos);
  EXPECT_NE(marshal.find(R"("name":"version","description":"Show version and exit","default":"false","scope":"public")"),
            std::string::npos);

  Config tiny;
  tiny.Name = "t";
  tiny.Version = "1";
  tiny.Synopsis = "s";
  // Init is not called here, yet the built-in options are listed, starting with config-file. An
  // empty buildVersion is still written, unlike an empty synopsis.
  auto indented = tiny.UsageJSONText(false, true);
  EXPECT_EQ(indented.rfind("{\n  \"name\": \"t\",\n  \"version\": \"1\",\n  \"synopsis\": \"s\",\n  \"buildVersion\": \"\",\n"
                           "  \"options\": [\n    {\n      \"name\": \"config-file\",\n",
                           0),
            0u)
      << indented;
}

TEST_F(OptionsetParse, SetMultipleWithSourceFillsOnlyUnsetOptions) {
  Config cfg;
  declare(cfg);
  osArgs.Set({"prog", "-n=1"});
  ASSERT_FALSE(cfg.Parse());
  // Each entry meets another case: n is already set and keeps 1, s and big are open and filled, f
  // has a bad text and keeps 0.5, and nobody names no option. None of them stops the others.
  cfg.SetMultipleWithSource("api", {{"n", "2"}, {"s", "api-s"}, {"f", "bad"}, {"nobody", "x"}, {"big", "4"}});
  EXPECT_EQ(v.n, 1);
  EXPECT_EQ(cfg.Source("n"), "cmdline");
  EXPECT_EQ(v.s, "api-s");
  EXPECT_EQ(cfg.Source("s"), "api");
  EXPECT_EQ(v.f, 0.5);
  EXPECT_EQ(cfg.Source("f"), "");
  EXPECT_EQ(v.big, 4);
  // A second late source cannot overwrite the first.
  cfg.SetMultiple({{"s", "later"}});
  EXPECT_EQ(v.s, "api-s");
  // The failed text did not mark f as set, so a later call can still fill it. SetMultiple names no
  // source, so Source stays empty although the value has changed.
  cfg.SetMultiple({{"f", "2"}});
  EXPECT_EQ(v.f, 2);
  EXPECT_EQ(cfg.Source("f"), "");
}

TEST_F(OptionsetParse, CurrentConfigMasksSensitiveValues) {
  Config cfg;
  declare(cfg);
  env = {"ORV_TOKEN=hunter2"};
  ASSERT_FALSE(cfg.Parse());
  // The program's variable holds the real value; the mask applies to the reported copy alone, and
  // the source remains visible.
  EXPECT_EQ(v.token, "hunter2");
  auto cur = cfg.CurrentConfig();
  EXPECT_EQ(cur["token"].Value, "<sensitive>");
  EXPECT_TRUE(cur["token"].Sensitive);
  EXPECT_EQ(cur["token"].Source, "environ");
  EXPECT_FALSE(cur["s"].Sensitive);
  // Unlike the usage text, CurrentConfig lists hidden options without being asked.
  EXPECT_TRUE(cur.count("h") && cur.count("secret-mode") && cur.count("build-version"));
}

// Argument lists that are logged show sensitive values as the usage text does and masked ones
// through their mask, in every form the command line accepts.
TEST(OptionsetMaskArgs, SensitiveAndMaskedValuesInEveryForm) {
  std::string token, uri, plain;
  Config cfg;
  cfg.AddMultiple({{"mask-args-token", {"a secret", &token, false, true}},
                   {"mask-args-uri", {"a URL", &uri, false, false, [](const std::string& v) { return "masked(" + v.substr(0, 2) + ")"; }}},
                   {"mask-args-plain", {"shown", &plain}}});
  struct maskCase {
    std::vector<std::string> in, want;
  };
  // An empty sensitive value is shown as "<sensitive>" too, so the output does not reveal that it
  // was empty. A sensitive option at the end of the list has no value to hide and stays as it is.
  const std::vector<maskCase> cases = {
      {{"prog", "--mask-args-token=s3cret", "-mask-args-token=s3cret", "--mask-args-plain=shown"},
       {"prog", "--mask-args-token=<sensitive>", "-mask-args-token=<sensitive>", "--mask-args-plain=shown"}},
      {{"prog", "--mask-args-token", "s3cret", "-mask-args-uri", "http://u:p@h"},
       {"prog", "--mask-args-token", "<sensitive>", "-mask-args-uri", "masked(ht)"}},
      {{"prog", "--mask-args-uri=http://u:p@h", "--mask-args-token="}, {"prog", "--mask-args-uri=masked(ht)", "--mask-args-token=<sensitive>"}},
      // Argument 0 and whatever follows "--" are not options.
      {{"--mask-args-token=x", "--", "--mask-args-token=y"}, {"--mask-args-token=x", "--", "--mask-args-token=y"}},
      {{"prog", "--mask-args-token"}, {"prog", "--mask-args-token"}},
  };
  for (const auto& c : cases) EXPECT_EQ(MaskArgs(c.in), c.want) << ::testing::PrintToString(c.in);
}

// A bundle's entries rank with the source that selected the bundle, but below options set directly
// in that source. So "-mode=fast" beats n from a file, while "-mode=fast -n=7" leaves n at 7 and
// still takes b from the bundle.
TEST_F(OptionsetParse, Bundles) {
  struct bundleCase {
    std::vector<std::string> args;
    std::vector<std::string> env;
    std::string file;
    std::string wantN, wantSourceN, wantB;
  };
  const std::vector<bundleCase> cases = {
      // Chosen on the command line: the bundle's values count as command-line values.
      {{"-mode=fast"}, {}, R"({"n": 9})", "5", "cmdline", "true"},
      // An explicit option beats the bundle chosen beside it.
      {{"-mode=fast", "-n=7"}, {}, "", "7", "cmdline", "true"},
      // A bundle chosen in the environment beats a file, loses to the command line.
      {{}, {"ORV_MODE=slow"}, R"({"n": 9})", "1", "environ", "false"},
      {{"-n=2"}, {"ORV_MODE=slow"}, "", "2", "cmdline", "false"},
      // A bundle chosen in a file fills what the file itself leaves open.
      {{}, {}, R"({"mode": "fast", "s": "x"})", "5", "cfgfile", "true"},
      // The first selection sticks: the environment cannot switch a command-line choice.
      {{"-mode=slow"}, {"ORV_MODE=fast"}, "", "1", "cmdline", "false"},
  };
  for (const auto& c : cases) {
    v = vars{};
    Config cfg;
    declare(cfg);
    // Built anew for each row, because a bundle keeps its first selection. The entry "b" alone
    // means true, and "s=a=b" is split at its first "=", which gives s the text "a=b".
    Bundle mode(bundleValues{{"fast", {"n=5", "b"}}, {"slow", {"n=1", "s=a=b"}}});
    cfg.Add(&mode, "mode", "a bundle");
    env = c.env;
    if (!c.file.empty()) cfg.ConfigFile = dir.write("bundle.json", c.file);
    std::vector<std::string> a{"prog"};
    a.insert(a.end(), c.args.begin(), c.args.end());
    osArgs.Set(a);
    std::string label = ::testing::PrintToString(c.args) + ::testing::PrintToString(c.env) + c.file;
    ASSERT_FALSE(cfg.Parse()) << label;
    EXPECT_EQ(std::to_string(v.n), c.wantN) << label;
    EXPECT_EQ(cfg.Source("n"), c.wantSourceN) << label;
    EXPECT_EQ(v.b ? "true" : "false", c.wantB) << label;
    // Holds for the single row that selects slow through the environment and leaves n to the
    // bundle; there the second entry of slow must have arrived as well.
    if (mode.String() == "slow" && c.wantSourceN != "cmdline") {
      EXPECT_EQ(v.s, "a=b") << label;
    }
  }
  {
    v = vars{};
    Config cfg;
    declare(cfg);
    Bundle mode(bundleValues{{"fast", {"n=5"}}});
    cfg.Add(&mode, "mode", "a bundle");
    osArgs.Set({"prog", "-mode=medium"});
    // The bundle's own message is wrapped like any other bad option value, so the user sees the
    // option and the rejected name.
    EXPECT_EQ(cfg.Parse().text(), "invalid value \"medium\" for flag -mode: unknown bundle value \"medium\"");
  }
  {
    // Late selection through SetMultipleWithSource.
    v = vars{};
    Config cfg;
    declare(cfg);
    Bundle mode(bundleValues{{"fast", {"n=5", "b"}}});
    cfg.Add(&mode, "mode", "a bundle");
    // The loop above leaves ORV_MODE=fast in env, which would select the bundle during Parse and
    // defeat the late selection.
    env.clear();
    cfg.ConfigFile.clear();
    osArgs.Set({"prog", "-b=false"});
    ASSERT_FALSE(cfg.Parse());
    // Selecting the bundle after Parse applies its entries at once under the source "api". They
    // fill only what is open: n becomes 5, while b keeps the false given on the command line.
    cfg.SetMultipleWithSource("api", {{"mode", "fast"}});
    EXPECT_EQ(v.n, 5);
    EXPECT_EQ(cfg.Source("n"), "api");
    EXPECT_FALSE(v.b);
    EXPECT_EQ(mode.String(), "fast");
  }
}

}  // namespace
}  // namespace orv::optionset
