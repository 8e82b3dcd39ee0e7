/*
 * CryptoCell-310 platform layer of the boot images: one-time runtime init
 * without the random-number generator, the abort hook and the (empty)
 * mutex set-up, and the two RTOS init steps that run them.
 *
 * Results of the platform calls: 0, -28673 invalid parameter, -28674
 * internal failure, -28675 and -28676 library init failures.
 */
#pragma once

inline constexpr int VLK_CC3XX_PLATFORM_ERR_INVALID_PARAM = -28673;
inline constexpr int VLK_CC3XX_PLATFORM_ERR_INTERNAL = -28674;
inline constexpr int VLK_CC3XX_PLATFORM_ERR_LIB_INIT = -28675;
inline constexpr int VLK_CC3XX_PLATFORM_ERR_LIB_INIT_2 = -28676;

struct vlk_cc3xx_platform_abort_apis {
  void *abort_handle_p;
  void (*abort_fn)(const char *reason);
};

int vlk_cc3xx_platform_init_no_rng(void);
void vlk_cc3xx_platform_set_abort(const vlk_cc3xx_platform_abort_apis *apis);
/* Installs the RTOS abort: a warm reboot (second stage) or a spin (first stage). */
void vlk_cc3xx_platform_abort_init(void);
/* The default abort: a system reset request through the AIRCR. */
void vlk_cc3xx_platform_abort(const char *reason);
void vlk_cc3xx_platform_mutex_init(void);

/* Init steps: power-up and init at PRE_KERNEL_1, the hooks at POST_KERNEL. */
int hw_cc3xx_init_internal(void);
int hw_cc3xx_init(void);
