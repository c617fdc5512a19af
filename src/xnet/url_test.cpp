#include "xnet/url.h"

#include <gtest/gtest.h>

namespace orv::xnet {
namespace {

// A service name in the port place is refused unless asked for; the host text keeps it and
// Hostname/Port split it.
TEST(URLParse, NamedPortOnlyWhenAsked) {
  auto [strict, serr] = ParseURL("mysql://db.local:mysql/app");
  EXPECT_EQ(serr.text(), "parse \"mysql://db.local:mysql/app\": invalid port \":mysql\" after host");

  auto [u, err] = ParseURL("mysql://u:p%2Cw@db.local:ms-sql_s.1/app", {.namedPort = true});
  ASSERT_FALSE(err) << err.text();
  EXPECT_EQ(u.host, "db.local:ms-sql_s.1");
  EXPECT_EQ(u.Hostname(), "db.local");
  EXPECT_EQ(u.Port(), "ms-sql_s.1");
  EXPECT_EQ(u.password, "p,w");

  auto [v6, e6] = ParseURL("postgres://[fe80::1%25eth0]:postgresql", {.namedPort = true});
  ASSERT_FALSE(e6) << e6.text();
  EXPECT_EQ(v6.Hostname(), "fe80::1%eth0");
  EXPECT_EQ(v6.Port(), "postgresql");

  auto [_, bad] = ParseURL("mysql://h:my$ql", {.namedPort = true});
  EXPECT_EQ(bad.text(), "parse \"mysql://h:my$ql\": invalid port \":my$ql\" after host");
}

TEST(URLParse, QueryKeepsRepeatedKeysAndReportsBadPairs) {
  auto [v, err] = ParseQuery("a=1&b=x+y%2Cz&a=2&&flag&A=3&e=");
  ASSERT_FALSE(err) << err.text();
  EXPECT_EQ(v, (Values{{"a", {"1", "2"}}, {"b", {"x y,z"}}, {"flag", {""}}, {"A", {"3"}}, {"e", {""}}}));

  auto [empty, eerr] = ParseQuery("");
  EXPECT_FALSE(eerr);
  EXPECT_TRUE(empty.empty());

  // The faulty pairs are left out, the others kept, the first fault reported.
  auto [partial, perr] = ParseQuery("k=%zz&ok=1&x=1;y=2&m%=3");
  EXPECT_EQ(perr.text(), "invalid URL escape \"%zz\"");
  EXPECT_EQ(partial, (Values{{"ok", {"1"}}}));
  auto [_, serr] = ParseQuery("x=1;y=2");
  EXPECT_EQ(serr.text(), "invalid semicolon separator in query");
}

}  // namespace
}  // namespace orv::xnet
