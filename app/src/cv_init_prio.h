/*
 * Priorities of the application's init steps within their levels, so that
 * the steps run in the order the application relies on: POST_KERNEL the
 * DTR wake-up pin, settings, UART pipe; APPLICATION control pins first, AT
 * host, the service families, the command table and monitors, cv_main, and
 * the log set-up last.
 */
#pragma once

/* PRE_KERNEL_1 */
inline constexpr int CV_INIT_PRIO_WORK_Q = -1;

/* POST_KERNEL */
inline constexpr int CV_INIT_PRIO_CTRL_PIN_GPIOS = 50;
inline constexpr int CV_INIT_PRIO_SETTINGS = 51;
inline constexpr int CV_INIT_PRIO_UART_HANDLER = 52;

/* APPLICATION */
inline constexpr int CV_INIT_PRIO_CTRL_PIN = 0;
inline constexpr int CV_INIT_PRIO_AT_HOST = 1;
inline constexpr int CV_INIT_PRIO_SOCKET = 10;
inline constexpr int CV_INIT_PRIO_FOTA = 11;
inline constexpr int CV_INIT_PRIO_PPP = 12;
inline constexpr int CV_INIT_PRIO_CMUX = 13;
inline constexpr int CV_INIT_PRIO_GNSS = 14;
inline constexpr int CV_INIT_PRIO_MQTT = 15;
inline constexpr int CV_INIT_PRIO_MAIN = 90;
inline constexpr int CV_INIT_PRIO_LOG = 99;
