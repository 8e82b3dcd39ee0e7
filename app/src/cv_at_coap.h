/*
 * CoAP client commands: one CoAP request at a time over a UDP or DTLS
 * socket the host has opened and connected with the socket commands
 * ("#XCOAPCREQ", "#XCOAPCDATA", "#XCOAPCCANCEL"), carried out by the
 * platform's asynchronous CoAP client.
 */
#pragma once

#include <cstddef>
#include <cstdint>

/* Init step (APPLICATION), after the AT monitors and before cv_main. */
inline constexpr int CV_INIT_PRIO_COAP = 20;

/* Every wait of the unit, ticks (30 s). */
inline constexpr int64_t CV_COAP_WAIT_TICKS = 983040;

int cv_at_coap_init(void);

/* The data-mode handler for request payloads. Runs on cv_work_q. */
int coap_datamode_callback(uint8_t op, const uint8_t *data, int len, uint8_t flags);
