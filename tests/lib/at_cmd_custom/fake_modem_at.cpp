/*
 * Records each table handed over, then returns the forced result or validates the table.
 */
#include "fake_modem_at.h"

#include <cstring>

#include "rtos/errno.h"

namespace fake_modem_at {

std::vector<custom_set_call> custom_set_calls;
int custom_set_result;

void reset() {
  custom_set_calls.clear();
  custom_set_result = 0;
}

}  // namespace fake_modem_at

int vlk_modem_at_cmd_custom_set(vlk_modem_at_cmd_custom *table, size_t len) {
  using namespace fake_modem_at;
  custom_set_calls.push_back({table, len});
  if (custom_set_result != 0) {
    return custom_set_result;
  }
  // A null table is valid only with length zero, and the reverse.
  if ((table == nullptr) != (len == 0)) {
    return -EINVAL;
  }
  for (size_t i = 0; i < len; i++) {
    // A length beyond the string would read past its end.
    if (table[i].cmd_strlen > std::strlen(table[i].cmd)) {
      return -EINVAL;
    }
  }
  return 0;
}
