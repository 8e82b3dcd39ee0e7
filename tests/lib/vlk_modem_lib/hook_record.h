// The record of hook calls, in call order, shared by the test's units.
#pragma once

#include <string>
#include <vector>

namespace hook_test {
extern std::vector<std::string> calls;
void note(const char *list, const char *who, long value);
}  // namespace hook_test
