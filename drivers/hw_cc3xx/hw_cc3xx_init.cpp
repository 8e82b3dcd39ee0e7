/*
 * The CryptoCell-310 init steps of a boot image (compiled into the image).
 */
#include "hw_cc3xx.h"
#include "rtos/kernel.h"

SYS_INIT(hw_cc3xx_init_internal, PRE_KERNEL_1, 10);
SYS_INIT(hw_cc3xx_init, POST_KERNEL, 10);
