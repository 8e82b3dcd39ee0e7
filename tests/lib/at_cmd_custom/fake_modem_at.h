// A fake of the modem library's custom-table call: it checks the table as
// the library does and records what it got.
#pragma once

#include <vector>

#include "vlk_modem_at.h"

namespace fake_modem_at {

struct custom_set_call {
  vlk_modem_at_cmd_custom *table;
  size_t len;
};

/* Calls of vlk_modem_at_cmd_custom_set, in order. */
extern std::vector<custom_set_call> custom_set_calls;
/* When non-zero, the next calls return it instead of validating. */
extern int custom_set_result;

void reset();

}  // namespace fake_modem_at
