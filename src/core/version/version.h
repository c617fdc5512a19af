// Three-part version numbers ("major.minor.patch", each part 0 to 9999) and their ordering.
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"

namespace orv::core::version {

class Version {
 public:
  Version() = default;
  // Any text; New and NewGeneric produce normalised ones ("1.2.3", no leading zeros).
  explicit Version(std::string text) : text_(std::move(text)) {}
  const std::string& String() const { return text_; }
  bool empty() const { return text_.empty(); }
  friend bool operator==(const Version&, const Version&) = default;

 private:
  std::string text_;
};

// Exactly three dot-separated decimal parts, each from 0 to 9999. Error:
// "invalid version string '<text>'".
Result<Version> New(std::string_view text);

// The leading run of digits and dots of text (so "5.10.0-1062-generic" gives 5.10.0), at most
// three parts used, missing parts 0 ("4.18" gives 4.18.0, "1.2.3.4" gives 1.2.3). An empty part
// or a part above 9999 is an error: "invalid version string '<leading run>'".
Result<Version> NewGeneric(std::string_view text);

// The three numbers each zero-padded to width digits (width < 1 means 4) and joined by ".".
// A text that does not parse contributes the numbers read before the failing part and 0 after.
std::string Padded(const Version& v, int width = 4);

// -1, 0 or 1 as a is below, equal to or above b in (major, minor, patch) order.
int Compare(const Version& a, const Version& b);

}  // namespace orv::core::version
