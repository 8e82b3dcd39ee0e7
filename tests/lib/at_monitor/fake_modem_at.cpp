/*
 * Stands in for two modem-library calls: each logs its name before it returns, and the handler
 * stored by one is what notify() later calls.
 */
#include "fake_modem_at.h"

namespace fake_modem_at {

vlk_modem_at_notif_handler_t notif_handler;
int notif_set_result;
std::vector<std::string> calls;

void notify(const char *text) {
  if (notif_handler) {
    notif_handler(text);
  }
}

}  // namespace fake_modem_at

int vlk_modem_at_notif_handler_set(vlk_modem_at_notif_handler_t handler) {
  fake_modem_at::calls.push_back("notif_set");
  // An error returns before the store, so the previous handler stays installed.
  if (fake_modem_at::notif_set_result) {
    return fake_modem_at::notif_set_result;
  }
  fake_modem_at::notif_handler = handler;
  return 0;
}

int vlk_modem_at_cmd_custom_set(vlk_modem_at_cmd_custom *, size_t) {
  fake_modem_at::calls.push_back("custom_set");
  return 0;
}
