/*
 * The modem library's integration: start and stop of the library with its
 * constant start parameters, and the link-time hook lists run on library
 * start (on-init), after a modem-accepted "AT+CFUN=" (CFUN), on a modem
 * update result (DFU) and before the stop (shutdown).
 *
 * Hook entries are {callback, context} records placed by the linker in one
 * section per list. Each list runs in the fixed order of the slots below,
 * whatever the link order of the units: an entry's input section is named
 * after its slot number, and the linker-script fragment
 * vlk_modem_lib_hooks.ld (added to every program that links this library)
 * sorts the sections by name and delimits each list with start and stop
 * symbols. A unit registers its hook with the macro of the list and the
 * name of its slot, e.g.
 *
 *   VLK_MODEM_LIB_ON_INIT(lwm2m_init_hook, on_modem_lib_init, nullptr);
 *
 * which defines the entry vlk_modem_hook_lwm2m_init_hook. A name without a
 * slot does not compile. Shutdown hooks have no fixed order (by name).
 */
#pragma once

#include <cstdint>
#include <span>

#include "vlk_modem.h"

struct vlk_modem_lib_init_cb {
  void (*callback)(int ret, void *ctx);
  void *context;
};
struct vlk_modem_lib_at_cfun_cb {
  void (*callback)(int mode, void *ctx);
  void *context;
};
struct vlk_modem_lib_dfu_cb {
  void (*callback)(int dfu_res, void *ctx);
  void *context;
};
struct vlk_modem_lib_shutdown_cb {
  void (*callback)(void *ctx);
  void *context;
};
static_assert(sizeof(vlk_modem_lib_init_cb) == 8 && sizeof(vlk_modem_lib_at_cfun_cb) == 8 &&
              sizeof(vlk_modem_lib_dfu_cb) == 8 && sizeof(vlk_modem_lib_shutdown_cb) == 8);

/* Run order of the on-init slots. */
#define VLK_MODEM_LIB_ON_INIT_SLOT_cfun_hooks 101       /* CFUN hook installer */
#define VLK_MODEM_LIB_ON_INIT_SLOT_lwm2m_init_hook 102  /* application start-up log */
#define VLK_MODEM_LIB_ON_INIT_SLOT_memfault_cereg 103   /* crash-kit connectivity */
#define VLK_MODEM_LIB_ON_INIT_SLOT_memfault_init 104    /* crash-kit integration */
#define VLK_MODEM_LIB_ON_INIT_SLOT_vlk_provisioning 105 /* provisioning library */
#define VLK_MODEM_LIB_ON_INIT_SLOT_cv_gnss 106          /* application GNSS */
#define VLK_MODEM_LIB_ON_INIT_SLOT_cv_vlkcloud 107      /* application cloud */
#define VLK_MODEM_LIB_ON_INIT_SLOT_cv_provisioning 108  /* application provisioning */
/* Run order of the CFUN slots. */
#define VLK_MODEM_LIB_ON_CFUN_SLOT_vlk_provisioning 101 /* provisioning library */
#define VLK_MODEM_LIB_ON_CFUN_SLOT_sms 102              /* SMS library */
/* Run order of the update-result slots. */
#define VLK_MODEM_LIB_ON_DFU_RES_SLOT_fota_download 101  /* FOTA download */
#define VLK_MODEM_LIB_ON_DFU_RES_SLOT_main_dfu_hook 102  /* application */
#define VLK_MODEM_LIB_ON_DFU_RES_SLOT_vlk_cloud_fota 103 /* cloud FOTA */

#define Z_VLK_MODEM_LIB_STR2(x) #x
#define Z_VLK_MODEM_LIB_STR(x) Z_VLK_MODEM_LIB_STR2(x)
#define Z_VLK_MODEM_LIB_HOOK(type, list, key, var)                                                   \
  extern const type var;                                                                            \
  __attribute__((used, section("." list "." key))) const type var

/* Registers an on-init hook: callback(result, context) after every start
 * attempt of vlk_modem_lib_init, on its thread. */
#define VLK_MODEM_LIB_ON_INIT(name, cb, ctx)                                                           \
  static_assert(VLK_MODEM_LIB_ON_INIT_SLOT_##name > 0, "on-init slot");                               \
  Z_VLK_MODEM_LIB_HOOK(vlk_modem_lib_init_cb, "vlk_modem_lib_init_cb",                               \
                       Z_VLK_MODEM_LIB_STR(VLK_MODEM_LIB_ON_INIT_SLOT_##name) "_" #name,              \
                       vlk_modem_hook_##name) = {(cb), (ctx)}
/* Registers a CFUN hook: callback(mode, context) on the sending thread
 * after the modem answered "OK" to "AT+CFUN=<mode>". */
#define VLK_MODEM_LIB_ON_CFUN(name, cb, ctx)                                                           \
  static_assert(VLK_MODEM_LIB_ON_CFUN_SLOT_##name > 0, "CFUN slot");                                  \
  Z_VLK_MODEM_LIB_HOOK(vlk_modem_lib_at_cfun_cb, "vlk_modem_lib_at_cfun_cb",                         \
                       Z_VLK_MODEM_LIB_STR(VLK_MODEM_LIB_ON_CFUN_SLOT_##name) "_" #name,              \
                       vlk_modem_cfun_hook_##name) = {(cb), (ctx)}
/* Registers an update-result hook: callback(result, context) on the
 * starting thread, before the on-init hooks, while AT commands fail. */
#define VLK_MODEM_LIB_ON_DFU_RES(name, cb, ctx)                                                        \
  static_assert(VLK_MODEM_LIB_ON_DFU_RES_SLOT_##name > 0, "update-result slot");                      \
  Z_VLK_MODEM_LIB_HOOK(vlk_modem_lib_dfu_cb, "vlk_modem_lib_dfu_cb",                                 \
                       Z_VLK_MODEM_LIB_STR(VLK_MODEM_LIB_ON_DFU_RES_SLOT_##name) "_" #name,           \
                       vlk_modem_dfu_hook_##name) = {(cb), (ctx)}
/* Registers a shutdown hook: callback(context) before the library stops. */
#define VLK_MODEM_LIB_ON_SHUTDOWN(name, cb, ctx)                                                       \
  Z_VLK_MODEM_LIB_HOOK(vlk_modem_lib_shutdown_cb, "vlk_modem_lib_shutdown_cb", #name,                \
                       vlk_modem_shutdown_hook_##name) = {(cb), (ctx)}

/* The lists as the linker laid them out (start and stop symbols of the
 * linker-script fragment). */
extern "C" {
extern const vlk_modem_lib_init_cb __vlk_modem_lib_init_cb_start[], __vlk_modem_lib_init_cb_end[];
extern const vlk_modem_lib_at_cfun_cb __vlk_modem_lib_at_cfun_cb_start[], __vlk_modem_lib_at_cfun_cb_end[];
extern const vlk_modem_lib_dfu_cb __vlk_modem_lib_dfu_cb_start[], __vlk_modem_lib_dfu_cb_end[];
extern const vlk_modem_lib_shutdown_cb __vlk_modem_lib_shutdown_cb_start[], __vlk_modem_lib_shutdown_cb_end[];
}

inline std::span<const vlk_modem_lib_init_cb> vlk_modem_lib_init_hooks() {
  return {__vlk_modem_lib_init_cb_start, __vlk_modem_lib_init_cb_end};
}
inline std::span<const vlk_modem_lib_at_cfun_cb> vlk_modem_lib_cfun_hooks() {
  return {__vlk_modem_lib_at_cfun_cb_start, __vlk_modem_lib_at_cfun_cb_end};
}
inline std::span<const vlk_modem_lib_dfu_cb> vlk_modem_lib_dfu_hooks() {
  return {__vlk_modem_lib_dfu_cb_start, __vlk_modem_lib_dfu_cb_end};
}
inline std::span<const vlk_modem_lib_shutdown_cb> vlk_modem_lib_shutdown_hooks() {
  return {__vlk_modem_lib_shutdown_cb_start, __vlk_modem_lib_shutdown_cb_end};
}

/* Starts the library with the constant parameters (IPC interrupt at
 * priority 1), starts tracing after a good start and runs the on-init
 * hooks with the result: 0, a negative errno, -EAGAIN (update postponed)
 * or -EIO. May sleep. */
int vlk_modem_lib_init(void);
/* Starts the modem in bootloader mode; no hooks, no trace. May sleep. */
int vlk_modem_lib_bootloader_init(void);
/* Runs the shutdown hooks, sets CFUN=0 when the modem is not in mode 0 or
 * 4, stops the library and waits for pending trace data. Returns 0. May
 * sleep. */
int vlk_modem_lib_shutdown(void);
/* The update-result handler handed to the library: runs the DFU hooks. */
void vlk_modem_lib_dfu_handler(uint32_t result);
/* The CFUN handler handed to the AT client: runs the CFUN hooks. */
void cfun_callback(int mode);

/* The application's modem fault handler; called in the IPC interrupt. */
void vlk_modem_fault_handler(const vlk_modem_fault_info *fault_info);
