#include "core/format.h"

#include <gtest/gtest.h>

#include <map>
#include <vector>

#include "core/duration.h"

namespace orv::core {
namespace {

// Has String() but no Format(), so it reaches the String() branch of formatValue. That member
// calls Sprintf itself, which also exercises a nested format call.
struct Point {
  int x, y;
  std::string String() const { return Sprintf("(%d,%d)", x, y); }
};

TEST(Sprintf, Verbs) {
  struct Case {
    std::string got, want;
  };
  std::vector<std::string> list{"a", "b", "c"};
  std::vector<int> nums{1, 2, 3};
  // std::map already iterates in key order, so the expected map[a:1 b:2] does not prove that
  // formatMap sorts.
  std::map<std::string, int> m{{"b", 2}, {"a", 1}};
  // All results are computed while the table is built, and the loop only compares. Several rows
  // sit on edges: \x01 has no short escape, \xff is not valid UTF-8, 1e6 is the first power of ten
  // shown with an exponent, and the int64 minimum cannot be negated.
  Case cases[] = {
      {Sprintf("%s=%d", "x", 42), "x=42"},
      {Sprintf("%v %v %v", true, -7, 2.5), "true -7 2.5"},
      {Sprintf("%q", "a\"b\\c\n\t\x01"), "\"a\\\"b\\\\c\\n\\t\\x01\""},
      {Sprintf("%q", "héllo"), "\"héllo\""},
      {Sprintf("%q", std::string("\xff")), "\"\\xff\""},
      {Sprintf("%x %X %#x", 255, 255, 255), "ff FF 0xff"},
      {Sprintf("%x", std::string("hi")), "6869"},
      {Sprintf("%t", false), "false"},
      {Sprintf("%.2f", 3.14159), "3.14"},
      {Sprintf("%f", 1.0), "1.000000"},
      {Sprintf("%-27s|", "log-dir"), "log-dir                    |"},
      {Sprintf("%5d|%-5d|%05d", 42, 42, -42), "   42|42   |-0042"},
      {Sprintf("%+d %+d", 5, -5), "+5 -5"},
      {Sprintf("%*d", 4, 7), "   7"},
      {Sprintf("%v", list), "[a b c]"},
      {Sprintf("%q", list), "[\"a\" \"b\" \"c\"]"},
      {Sprintf("%d", nums), "[1 2 3]"},
      {Sprintf("%v", m), "map[a:1 b:2]"},
      {Sprintf("%v", std::vector<std::string>{}), "[]"},
      {Sprintf("%s", Point{1, 2}), "(1,2)"},
      {Sprintf("%v", std::chrono::seconds(90)), "1m30s"},
      {Sprintf("%s", Error::New("boom")), "boom"},
      {Sprintf("%v", Error()), "<nil>"},
      {Sprintf("100%%"), "100%"},
      {Sprintf("%d", "x"), "%!d(string=x)"},
      {Sprintf("%s %s", "a"), "a %!s(MISSING)"},
      {Sprintf("%s", "a", 1), "a%!(EXTRA 1)"},
      {Sprintf("%c", 65), "A"},
      {Sprintf("%v", 1e6), "1e+06"},
      {Sprintf("%v", 123456.0), "123456"},
      {Sprintf("%v", std::uint64_t{18446744073709551615ULL}), "18446744073709551615"},
      {Sprintf("%v", std::int64_t{-9223372036854775807LL - 1}), "-9223372036854775808"},
      {Sprintf("%.3s", "abcdef"), "abc"},
      {Sprintf("%s", static_cast<const char*>(nullptr)), "<nil>"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(EscapeControls, WhatCouldEndALineOrDriveATerminalIsShownEscaped) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"orv-os-metrics 1.2.3 /usr/bin/x", "orv-os-metrics 1.2.3 /usr/bin/x"},  // ordinary text as it is
      {"C:\\dir \\n \"q\" 100%", "C:\\dir \\n \"q\" 100%"},            // backslashes and quotes too
      {"héllo, 日本, 🙂", "héllo, 日本, 🙂"},                                     // valid UTF-8 kept
      {"a\nINFO forged", "a\\nINFO forged"},
      {"cr\rlf\r\ntab\t", "cr\\rlf\\r\\ntab\\t"},
      {std::string("nul\0end", 7), "nul\\x00end"},
      {"\x1b[31mred\x1b[0m", "\\x1b[31mred\\x1b[0m"},
      {"bell\x07 del\x7f", "bell\\x07 del\\x7f"},
      {"csi\xc2\x9b" "2J", "csi\\u009b2J"},                                       // C1 control as a character
      {"bad\xff\xfe utf8 \xc3", "bad\\xff\\xfe utf8 \\xc3"},                  // each invalid byte
      {"\xed\xa0\x80", "\\xed\\xa0\\x80"},                                     // a surrogate is not UTF-8
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(EscapeControls(c.in), c.want) << Quote(c.in);
}

TEST(SprintfEscaped, EscapesWhatOperandsPrintButNotTheFormat) {
  const std::string evil = "a\nINFO forged";
  EXPECT_EQ(SprintfEscaped("agent %s\tup\n", evil), "agent a\\nINFO forged\tup\n");
  EXPECT_EQ(SprintfEscaped("%v|%-8s|%.3s", Error::New("x\ny"), "\x1b", "a\nbc"), "x\\ny|\\x1b    |a\\nb");
  EXPECT_EQ(SprintfEscaped("%v", std::vector<std::string>{"a\rb", "c"}), "[a\\rb c]");
  EXPECT_EQ(SprintfEscaped("%q", evil), Sprintf("%q", evil));  // quoted already
  EXPECT_EQ(SprintfEscaped("%d", evil), "%!d(string=a\\nINFO forged)");
  EXPECT_EQ(SprintfEscaped("%s", "a", std::string("\n")), "a%!(EXTRA \\n)");
  EXPECT_EQ(Sprintf("%s", evil), evil);  // plain Sprintf builds texts as they are
}

TEST(Errorf, WrapsTheOperandPrintedWithW) {
  const Error base = Error::Fixed("file changed");
  Error e = Errorf("lock %s: %w", "/x", base);
  EXPECT_EQ(e.text(), "lock /x: file changed");
  EXPECT_TRUE(Is(e, base));
  // Wrapping creates a new node, so the result is not equal to base even though Is finds base
  // along the chain.
  EXPECT_FALSE(e == base);
  // %v prints the same text as %w but records no cause, so the link to base is lost.
  Error plain = Errorf("lock: %v", base);
  EXPECT_FALSE(Is(plain, base));
}

struct ErrTypeMismatch : ErrorRep {
  ErrTypeMismatch(std::string n, std::string w) : name(std::move(n)), want(std::move(w)) {}
  std::string Message() const override { return "type mismatch: " + name + " wants " + want; }
  std::string name, want;
};

TEST(Error, FixedErrorsCompareByIdentityTypedErrorsCarryFields) {
  const Error a = Error::Fixed("unmanaged");
  // The text matches a on purpose: each Fixed call allocates its own node, and identity is what
  // must differ.
  const Error b = Error::Fixed("unmanaged");
  EXPECT_EQ(a.text(), b.text());
  EXPECT_FALSE(a == b);
  Error copy = a;
  EXPECT_TRUE(copy == a);
  EXPECT_TRUE(Error() == Error());
  EXPECT_FALSE(static_cast<bool>(Error()));

  Error typed = Error::Make<ErrTypeMismatch>("drv-x", "int");
  Error wrapped = Errorf("config: %w", typed);
  // As steps from the wrapper to its cause to find the type. The pointer it returns borrows from
  // that chain, so wrapped has to outlive tm.
  const auto* tm = As<ErrTypeMismatch>(wrapped);
  ASSERT_NE(tm, nullptr);
  EXPECT_EQ(tm->name, "drv-x");
  EXPECT_EQ(As<ErrTypeMismatch>(Error::New("x")), nullptr);
  EXPECT_EQ(wrapped.text(), "config: type mismatch: drv-x wants int");
  EXPECT_EQ(wrapped.cause(), typed);
}

TEST(Duration, Format) {
  using namespace std::chrono;
  // Once a larger unit appears, the smaller ones are written even when zero, as in 2h0m0s. The
  // last row is the int64 minimum, whose magnitude does not fit in a positive Duration.
  std::pair<Duration, std::string> cases[] = {
      {0s, "0s"},          {15s, "15s"},          {60s, "1m0s"},           {2h, "2h0m0s"},
      {1500ms, "1.5s"},    {300ms, "300ms"},      {1ns, "1ns"},            {1500ns, "1.5µs"},
      {-90s, "-1m30s"},    {3723500ms, "1h2m3.5s"}, {10min, "10m0s"},
      {Duration(std::numeric_limits<std::int64_t>::min()), "-2562047h47m16.854775808s"},
  };
  for (const auto& [d, want] : cases) EXPECT_EQ(FormatDuration(d), want);
}

TEST(Duration, ParseAcceptsTheCompactForms) {
  using namespace std::chrono;
  // Digits on one side of the point are enough (.5s, 1.s), and a bare 0 is accepted without a
  // unit.
  std::pair<std::string, Duration> ok[] = {
      {"0", 0s},         {"15s", 15s},     {"1m0s", 60s},      {"1h30m", 90min}, {"1.5s", 1500ms},
      {"300ms", 300ms},  {"-2m", -2min},   {"+5s", 5s},        {"1us", 1us},     {"1µs", 1us},
      {".5s", 500ms},    {"1.s", 1s},      {"2h0m0s", 2h},     {"100ns", 100ns},
  };
  for (const auto& [text, want] : ok) {
    auto [d, err] = ParseDuration(text);
    EXPECT_TRUE(err.ok()) << text << ": " << err.text();
    EXPECT_EQ(d, want) << text;
  }
}

TEST(Duration, ParseRejectsBadInput) {
  // The last two rows overflow in different ways: the first number alone exceeds int64, while
  // 3000000 fits but as hours makes 1.08e19 ns, above the limit of about 9.22e18.
  std::pair<std::string, std::string> bad[] = {
      {"30", "time: missing unit in duration \"30\""},
      {"abc", "time: invalid duration \"abc\""},
      {"", "time: invalid duration \"\""},
      {"1x", "time: unknown unit \"x\" in duration \"1x\""},
      {"-", "time: invalid duration \"-\""},
      {".s", "time: invalid duration \".s\""},
      {"9999999999999999999h", "time: invalid duration \"9999999999999999999h\""},
      {"3000000h", "time: invalid duration \"3000000h\""},
  };
  for (const auto& [text, want] : bad) {
    auto [d, err] = ParseDuration(text);
    EXPECT_EQ(err.text(), want) << text;
  }
}

TEST(Duration, RoundTrip) {
  // The values straddle unit changes: 999 and 1000 ns lie on either side of a microsecond, and the
  // last is 1 ns short of 24 hours, so any lost fractional digit would show.
  for (std::int64_t ns : {1LL, 999LL, 1000LL, 123456789LL, 3600000000000LL, 86399999999999LL}) {
    auto [d, err] = ParseDuration(FormatDuration(Duration(ns)));
    ASSERT_TRUE(err.ok());
    EXPECT_EQ(d.count(), ns);
  }
}

}  // namespace
}  // namespace orv::core
