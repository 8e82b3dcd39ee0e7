/*
 * The HFCLK sub-driver: crystal start and stop, and its started event.
 * With a handler a start returns at once and the handler reports the
 * started event from the interrupt; without one it waits for the event.
 */
#pragma once

using vlkx_clock_hfclk_event_handler_t = void (*)(void);

/* -EALREADY when initialised; 0. */
int vlkx_clock_hfclk_init(vlkx_clock_hfclk_event_handler_t handler);
void vlkx_clock_hfclk_start(void);
/* Waits at most about 10 ms for the clock to stop. */
void vlkx_clock_hfclk_stop(void);
/* Interrupt context. */
void vlkx_clock_hfclk_irq_handler(void);
