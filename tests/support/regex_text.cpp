/*
 * Runs std::regex over a string and copies the groups out as strings, so results do not depend on
 * the searched text staying alive. Each call compiles its pattern anew, and a malformed one throws
 * std::regex_error.
 */
#include "regex_text.h"

#include <regex>

namespace regex_text {
namespace {

groups to_groups(const std::smatch &m) {
  groups g;
  g.reserve(m.size());
  for (const auto &sub : m) {
    g.push_back(sub.matched ? sub.str() : std::string());
  }
  return g;
}

}  // namespace

std::optional<groups> search(const std::string &text, const std::string &pattern) {
  std::smatch m;
  if (!std::regex_search(text, m, std::regex(pattern))) {
    return std::nullopt;
  }
  return to_groups(m);
}

std::optional<groups> match(const std::string &text, const std::string &pattern) {
  std::smatch m;
  if (!std::regex_match(text, m, std::regex(pattern))) {
    return std::nullopt;
  }
  return to_groups(m);
}

std::vector<groups> find_all(const std::string &text, const std::string &pattern) {
  const std::regex re(pattern);
  std::vector<groups> out;
  for (std::sregex_iterator it(text.begin(), text.end(), re), end; it != end; ++it) {
    out.push_back(to_groups(*it));
  }
  return out;
}

std::optional<std::string> capture(const std::string &text, const std::string &pattern, int group) {
  const std::optional<groups> g = search(text, pattern);
  // For the pattern "a(b)?" groups 0 and 1 exist and 2 gives nullopt; group 1 on the text "a" is
  // an empty string, not nullopt.
  if (!g || group < 0 || static_cast<size_t>(group) >= g->size()) {
    return std::nullopt;
  }
  return (*g)[group];
}

}  // namespace regex_text
