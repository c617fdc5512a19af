/*
 * Smoke tests that format one integer and run three log calls once.
 */
#include <gtest/gtest.h>

#include "core/format.h"

TEST(Smoke, Builds) { EXPECT_EQ(orv::core::Sprintf("%d", 1), "1"); }
#include "log/log.h"
TEST(Smoke, Logs) {
  orv::log::Printf("hello %q", "x");
  orv::log::Println("a", 1);
  orv::log::Print("a", 1, 2, "b");
}
