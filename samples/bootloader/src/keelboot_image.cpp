/*
 * The keelboot image: its init steps (console, the empty EXT_API check,
 * the two-line boot banner) and its main.
 */
#include "bl_crypto.h"
#include "bl_validation.h"
#include "fw_info.h"
#include "keelboot.h"
#include "rtos/kernel.h"
#include "rtos/printk.h"

namespace {

int keelboot_check_ext_api_requests(void) { return check_ext_api_requests(); }

int keelboot_boot_banner(void) {
  printk("*** Booting HDK v2.6.0-corvane ***\n");
  printk("*** Using Zephyr OS v3.5.99 ***\n");
  return 0;
}

}  // namespace

SYS_INIT(keelboot_check_ext_api_requests, POST_KERNEL, 90);
SYS_INIT(keelboot_boot_banner, APPLICATION, 0);

int main() { return keelboot_main(); }
