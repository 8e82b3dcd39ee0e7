// Regular-expression look-ups in text the tests receive (ECMAScript
// syntax). Kept out of line: std::regex is costly to compile, so only
// regex_text.cpp instantiates it.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace regex_text {

/* One match: [0] the whole match, [i] group i ("" where a group took no
 * part in the match). */
using groups = std::vector<std::string>;

/* The first match of pattern anywhere in text. */
std::optional<groups> search(const std::string &text, const std::string &pattern);

/* The match of pattern against the whole of text. */
std::optional<groups> match(const std::string &text, const std::string &pattern);

/* Every match of pattern in text, in order, none overlapping. */
std::vector<groups> find_all(const std::string &text, const std::string &pattern);

/* Group `group` of the first match of pattern in text. */
std::optional<std::string> capture(const std::string &text, const std::string &pattern, int group = 1);

}  // namespace regex_text
