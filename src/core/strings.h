// Small text helpers.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace orv::core {

// The pieces of s between the separators, empty pieces kept: "a,,b" gives {"a", "", "b"} and ""
// gives {""}. An empty separator gives s as one piece.
inline std::vector<std::string> Split(std::string_view s, std::string_view sep) {
  std::vector<std::string> out;
  if (sep.empty()) return {std::string(s)};
  for (;;) {
    auto at = s.find(sep);
    if (at == std::string_view::npos) break;
    out.emplace_back(s.substr(0, at));
    s.remove_prefix(at + sep.size());
  }
  out.emplace_back(s);
  return out;
}

// The nesting depth of arrays and objects in a JSON text (text inside strings, escapes included,
// is skipped), counted no further than limit + 1. Readers of outside JSON check it before building
// a document: the library's copies, comparisons and output recurse once per level, so a deep
// enough document would exhaust the stack.
inline int JSONDepth(std::string_view text, int limit) {
  int depth = 0, deepest = 0;
  bool inString = false, escaped = false;
  for (char c : text) {
    if (inString) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        inString = false;
      }
    } else if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      if (++depth > deepest) deepest = depth;
      if (deepest > limit) break;
    } else if ((c == ']' || c == '}') && depth > 0) {
      depth--;
    }
  }
  return deepest;
}

// The deepest nesting accepted in JSON from outside: far beyond any record or configuration file.
inline constexpr int kMaxJSONDepth = 128;

}  // namespace orv::core
