/*
 * The boot banner: three lines naming the image, the SDK and the RTOS with
 * their versions, printed on the console at the APPLICATION level, after
 * the MQTT family's init step and before the custom-command registration.
 */
#include "rtos/kernel.h"
#include "rtos/printk.h"

#ifndef HDK_BOOT_BANNER_IMAGE
#define HDK_BOOT_BANNER_IMAGE "corvane"
#endif
#ifndef HDK_BOOT_BANNER_IMAGE_VERSION
#define HDK_BOOT_BANNER_IMAGE_VERSION "v1.0.0"
#endif
#ifndef HDK_BOOT_BANNER_REVISION
#define HDK_BOOT_BANNER_REVISION "unknown"
#endif
#ifndef HDK_BOOT_BANNER_SDK_VERSION
#define HDK_BOOT_BANNER_SDK_VERSION "v1.0.0"
#endif
#ifndef HDK_BOOT_BANNER_RTOS_VERSION
#define HDK_BOOT_BANNER_RTOS_VERSION "v3.7.0"
#endif

/* Init priority within APPLICATION: after MQTT, before the custom commands. */
#ifndef CONFIG_HDK_BOOT_BANNER_INIT_PRIORITY
#define CONFIG_HDK_BOOT_BANNER_INIT_PRIORITY 90
#endif

/* Not static: the image's link pulls this unit in by this name. */
extern "C" int hdk_boot_banner(void) {
  printk("*** Booting " HDK_BOOT_BANNER_IMAGE " " HDK_BOOT_BANNER_IMAGE_VERSION "-" HDK_BOOT_BANNER_REVISION " ***\n");
  printk("*** Using HDK " HDK_BOOT_BANNER_SDK_VERSION "-" HDK_BOOT_BANNER_REVISION " ***\n");
  printk("*** Using Zephyr OS " HDK_BOOT_BANNER_RTOS_VERSION "-" HDK_BOOT_BANNER_REVISION " ***\n");
  return 0;
}

SYS_INIT(hdk_boot_banner, APPLICATION, CONFIG_HDK_BOOT_BANNER_INIT_PRIORITY);
