#include "ewma/ewma.h"

#include <gtest/gtest.h>

namespace orv::ewma {
namespace {

TEST(EwmaSimple, FirstSampleThenDecayOfAge30) {
  SimpleEWMA e;
  EXPECT_EQ(e.Value(), 0);
  e.Add(5);
  EXPECT_EQ(e.Value(), 5);
  e.Add(10);
  EXPECT_DOUBLE_EQ(e.Value(), 10 * 0.06451612903225806 + 5 * (1 - 0.06451612903225806));
  SimpleEWMA z;
  z.Add(0);  // a zero average takes the next sample as is
  z.Add(4);
  EXPECT_EQ(z.Value(), 4);
}

TEST(EwmaVariable, WarmsUpOverTenSamplesThenDecays) {
  VariableEWMA e(0.2);
  for (int i = 1; i <= 10; i++) {
    e.Add(i);
    EXPECT_EQ(e.Value(), 0) << "after " << i << " samples";
  }
  e.Add(20);  // mean of the first ten (5.5) blended with 20
  EXPECT_DOUBLE_EQ(e.Value(), 20 * 0.2 + 5.5 * 0.8);
  e.Add(0);
  EXPECT_DOUBLE_EQ(e.Value(), (20 * 0.2 + 5.5 * 0.8) * 0.8);
  // The sample counter stops at 11 instead of wrapping around.
  for (int i = 0; i < 1000; i++) e.Add(3);
  EXPECT_NEAR(e.Value(), 3, 1e-9);
}

TEST(EwmaNew, PicksByAge) {
  EXPECT_NE(dynamic_cast<SimpleEWMA*>(NewMovingAverage().get()), nullptr);
  EXPECT_NE(dynamic_cast<SimpleEWMA*>(NewMovingAverage(30).get()), nullptr);
  auto one = NewMovingAverage(1);  // decay 2/2 = 1: the last sample once warm
  ASSERT_NE(dynamic_cast<VariableEWMA*>(one.get()), nullptr);
  for (int i = 0; i < 10; i++) one->Add(100);
  one->Add(7);
  EXPECT_DOUBLE_EQ(one->Value(), 7);
  auto nine = NewMovingAverage(9);  // decay 0.2
  for (int i = 0; i < 11; i++) nine->Add(10);
  nine->Add(0);
  EXPECT_DOUBLE_EQ(nine->Value(), 8);
}

}  // namespace
}  // namespace orv::ewma
