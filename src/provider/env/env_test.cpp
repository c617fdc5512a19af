/*
 * Checks the parsing of NAME=VALUE texts, and takes one variable through its life in the process's
 * real environment. Both tests call the replaceable variables, not the functions behind them, and
 * sort List() before comparing because its order is unspecified.
 */
#include "provider/env/env.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace orv::provider::env {
namespace {

TEST(EnvTest, ReadSkipsMalformedAndKeepsLastValue) {
  auto e = read(std::vector<std::string>{"A=1", "=x", "B", "A=2", "C=a=b"});
  auto list = e->List();
  std::sort(list.begin(), list.end());
  EXPECT_EQ(list, (std::vector<std::string>{"A=2", "C=a=b"}));
  EXPECT_EQ(e->Get("A"), "2");
  EXPECT_EQ(e->Get("B"), "");
  e->Set("A", "3");
  e->SetMultiple({{"D", ""}, {"C", "c"}});
  list = e->List();
  std::sort(list.begin(), list.end());
  EXPECT_EQ(list, (std::vector<std::string>{"A=3", "C=c", "D="}));
}

TEST(EnvTest, OwnEnvironment) {
  ASSERT_FALSE(setEnv("ORV_ENV_TEST", "v=1"));
  EXPECT_EQ(lookupEnv("ORV_ENV_TEST"), "v=1");
  EXPECT_EQ(readOs()->Get("ORV_ENV_TEST"), "v=1");
  ASSERT_FALSE(setEnv("ORV_ENV_TEST", ""));
  EXPECT_EQ(lookupEnv("ORV_ENV_TEST"), "");  // present but empty
  ASSERT_FALSE(unsetEnv("ORV_ENV_TEST"));
  EXPECT_EQ(lookupEnv("ORV_ENV_TEST"), std::nullopt);
  // A name containing "=" must be refused with an error.
  EXPECT_TRUE(setEnv("A=B", "x"));
}

}  // namespace
}  // namespace orv::provider::env
