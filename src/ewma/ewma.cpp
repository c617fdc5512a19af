/*
 * Blends each sample into a running average by a fixed decay; the variable form first gathers a
 * plain mean.
 */
#include "ewma/ewma.h"

namespace orv::ewma {

namespace {
constexpr double simpleDecay = 2 / (AvgMetricAge + 1);
}

void SimpleEWMA::Add(double value) {
  // Zero doubles as "no sample yet", so a sample that follows an average of exactly 0 is taken
  // whole.
  if (value_ == 0) {
    value_ = value;
  } else {
    value_ = value * simpleDecay + value_ * (1 - simpleDecay);
  }
}

void VariableEWMA::Add(double value) {
  if (count_ < WarmupSamples) {
    count_++;
    value_ += value;
    return;
  }
  // Reached once, on the eleventh sample: the sum of ten becomes their mean, then this sample is
  // blended in. With ten samples of 5, value_ goes from 50 to 5. The count stops at 11, so it
  // cannot overflow.
  if (count_ == WarmupSamples) {
    count_++;
    value_ /= WarmupSamples;
  }
  value_ = value * decay_ + value_ * (1 - decay_);
}

std::unique_ptr<MovingAverage> NewMovingAverage(double age) {
  if (age == AvgMetricAge) return std::make_unique<SimpleEWMA>();
  return std::make_unique<VariableEWMA>(2 / (age + 1));
}

}  // namespace orv::ewma
