// Helpers shared by the AWS client's source files; not part of its interface.
#pragma once

#include <pugixml.hpp>

#include <string>
#include <string_view>

#include "aws/aws.h"

namespace orv::aws::internal {

// An AWS_* variable (or HOME), empty when unset.
inline std::string env(const std::string& name) { return aws::getenv(name).value_or(""); }

inline std::string trim(std::string_view s) {
  auto b = s.find_first_not_of(" \t\r\n");
  if (b == std::string_view::npos) return "";
  auto e = s.find_last_not_of(" \t\r\n");
  return std::string(s.substr(b, e - b + 1));
}

inline std::string xmlText(const pugi::xml_node& n, const char* child) { return n.child(child).text().as_string(); }

// The first element named name anywhere below n.
inline pugi::xml_node findElement(const pugi::xml_node& n, const char* name) {
  return n.find_node([name](const pugi::xml_node& x) { return std::string_view(x.name()) == name; });
}

}  // namespace orv::aws::internal
