/*
 * The chip start-up routine of the application image. The image runs in
 * the non-secure world after the secure image has set the chip up, so
 * there is nothing left to do.
 */
extern "C" void SystemInit(void) {}
