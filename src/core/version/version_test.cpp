/*
 * Table tests for parsing, padding and comparing versions. The strict and the lenient parser each
 * get a table of accepted and rejected texts, and rejected ones also pin the exact error message.
 * Padding and ordering are tested on Version objects built directly from text, so that short and
 * unparsable texts get past the parsers and reach that code.
 */
#include "core/version/version.h"

#include <gtest/gtest.h>

namespace orv::core::version {
namespace {

// The limits stand next to each other: 9999 passes and 10000 fails, two and four parts fail, and
// leading zeros pass but vanish from the result.
TEST(VersionNew, Table) {
  struct {
    const char* in;
    const char* want;  // nullptr: error
  } cases[] = {
      {"1.2.3", "1.2.3"},     {"01.002.3", "1.2.3"}, {"0.0.0", "0.0.0"},   {"9999.9999.9999", "9999.9999.9999"},
      {"1.2", nullptr},       {"1.2.3.4", nullptr},  {"1.2.10000", nullptr}, {"1.2.-3", nullptr},
      {"", nullptr},          {"1..3", nullptr},     {"a.b.c", nullptr},   {"1.2.3-rc1", nullptr},
      {" 1.2.3", nullptr},
  };
  for (auto& c : cases) {
    auto [v, err] = New(c.in);
    if (c.want) {
      ASSERT_FALSE(err) << c.in << ": " << err.text();
      EXPECT_EQ(v.String(), c.want);
    } else {
      ASSERT_TRUE(err) << c.in;
      EXPECT_EQ(err.text(), std::string("invalid version string '") + c.in + "'");
      // A failed parse must also hand back an empty Version, so no partly read number reaches the
      // caller.
      EXPECT_TRUE(v.empty());
    }
  }
}

TEST(VersionNewGeneric, Table) {
  struct {
    const char* in;
    const char* want;      // nullptr: error
    // The error names the leading run of digits and dots, not the whole input: "5..1-x" is
    // reported as "5..1", and "v1.2.3" as an empty text.
    const char* errPart;   // the text named by the error
  } cases[] = {
      {"5.10.0-1062-generic", "5.10.0", ""},
      {"4.18", "4.18.0", ""},
      {"1.2.3.4", "1.2.3", ""},
      {"7", "7.0.0", ""},
      {"007.08.1", "7.8.1", ""},
      {"3.10.0.el7", "3.10.0", ""},  // stops at the letter: "3.10.0." parses three parts
      {"", nullptr, ""},
      {"v1.2.3", nullptr, ""},
      {"5.", nullptr, "5."},
      {"5..1-x", nullptr, "5..1"},
      {"1.10000", nullptr, "1.10000"},
  };
  for (auto& c : cases) {
    auto [v, err] = NewGeneric(c.in);
    if (c.want) {
      ASSERT_FALSE(err) << c.in << ": " << err.text();
      EXPECT_EQ(v.String(), c.want);
    } else {
      ASSERT_TRUE(err) << c.in;
      EXPECT_EQ(err.text(), std::string("invalid version string '") + c.errPart + "'");
    }
  }
}

TEST(VersionPadded, WidthsAndUnparsableTexts) {
  EXPECT_EQ(Padded(Version("1.2.3")), "0001.0002.0003");
  EXPECT_EQ(Padded(Version("1.2.3"), 2), "01.02.03");
  EXPECT_EQ(Padded(Version("1.2.3"), 0), "0001.0002.0003");
  EXPECT_EQ(Padded(Version("1.2.3"), -5), "0001.0002.0003");
  // The width is a minimum, so longer numbers are not cut.
  EXPECT_EQ(Padded(Version("12.345.6"), 1), "12.345.6");
  // Reading stops at the x, so the 3 after it is not picked up.
  EXPECT_EQ(Padded(Version("1.x.3")), "0001.0000.0000");
  EXPECT_EQ(Padded(Version("4.18")), "0004.0018.0000");
  EXPECT_EQ(Padded(Version("garbage")), "0000.0000.0000");
  EXPECT_EQ(Padded(Version()), "0000.0000.0000");
}

TEST(VersionCompare, NumericOrder) {
  struct {
    const char* a;
    const char* b;
    int want;
  } cases[] = {
      {"1.10.0", "1.9.0", 1}, {"2.0.0", "2.0.0", 0},   {"1.9.124", "1.9.200", -1},
      {"0.0.1", "0.0.0", 1},  {"9999.0.0", "10.0.0", 1}, {"1.2.3", "1.2", 1},
  };
  for (auto& c : cases) {
    EXPECT_EQ(Compare(Version(c.a), Version(c.b)), c.want) << c.a << " vs " << c.b;
    // Swapping the sides must flip the sign, which also checks that equal versions give 0 both
    // ways.
    EXPECT_EQ(Compare(Version(c.b), Version(c.a)), -c.want) << c.b << " vs " << c.a;
  }
}

}  // namespace
}  // namespace orv::core::version
