// Exponentially weighted moving averages.
#pragma once

#include <cstdint>
#include <memory>

namespace orv::ewma {

class MovingAverage {
 public:
  virtual ~MovingAverage() = default;
  virtual void Add(double value) = 0;
  virtual double Value() const = 0;
};

// The age for which NewMovingAverage picks a SimpleEWMA.
inline constexpr double AvgMetricAge = 30;
// Samples a VariableEWMA averages plainly before it starts to decay.
inline constexpr std::uint8_t WarmupSamples = 10;

// An average of age 30 (decay 2/31); the first sample is taken as is.
class SimpleEWMA : public MovingAverage {
 public:
  void Add(double value) override;
  double Value() const override { return value_; }

 private:
  double value_ = 0;
};

// An average with any decay. Value() is 0 until more than WarmupSamples samples were added; the
// first WarmupSamples are averaged plainly and the average then decays.
class VariableEWMA : public MovingAverage {
 public:
  explicit VariableEWMA(double decay) : decay_(decay) {}
  void Add(double value) override;
  double Value() const override { return count_ > WarmupSamples ? value_ : 0; }

 private:
  double decay_;
  double value_ = 0;
  std::uint8_t count_ = 0;
};

// A SimpleEWMA when age is exactly 30, otherwise a VariableEWMA with decay 2 / (age + 1).
std::unique_ptr<MovingAverage> NewMovingAverage(double age = AvgMetricAge);

}  // namespace orv::ewma
