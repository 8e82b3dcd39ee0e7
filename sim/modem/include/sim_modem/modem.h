/*
 * The simulated modem core: the other side of the modem library's
 * shared-memory protocol, on its own host thread.
 *
 * It reaches the firmware only through the shared RAM, the POWER and IPC
 * registers (through the chip's observers) and the IPC events. Address
 * fields it reads or writes in shared structures are chip addresses
 * (translated with soc_host_ptr / soc_chip_addr); its own lists and
 * messages live in the modem core's memory block. Parameter words are
 * opaque: a result cookie there is echoed verbatim, never dereferenced.
 *
 * Services (AT, sockets, GNSS, updates) plug in per RPC client id through
 * the service registry and run on the modem thread. Built in: the
 * transport's control messages (receive-buffer release, stop), the return
 * of every transmit buffer after its request was handled, and, until an AT
 * service is registered, the acknowledgement of the AT client start.
 *
 * Status words services answer with: the IP client (4) maps positive
 * statuses through its table; the delta-update client (6) returns a
 * non-zero status s as -s, so its service writes the update codes negated
 * (17 as 0xFFFFFFEF) for the callers to see the positive code.
 */
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <initializer_list>
#include <map>
#include <string>
#include <vector>

/* A library request as a service sees it (valid during the call). */
struct sim_modem_request {
  uint16_t client_id;
  uint16_t msg_id;
  std::span<const uint8_t> params;
  /* The payload in the library's transmit heap, empty without one. */
  std::span<uint8_t> data;
  uint32_t data_addr;
  /* The request's data-length field (a service answering with data in the
   * request's own buffer writes the length here). */
  uint32_t *data_len_field;
  /* Set by the service when the library frees the payload buffer itself;
   * otherwise the modem gives it back once the service returns. */
  bool keep_buffer;

  /* Parameter word i (0 when absent). */
  uint32_t param_word(size_t i) const;
};

using sim_modem_service = std::function<void(sim_modem_request &req)>;

/* The service for a client id; a later registration replaces it, an empty
 * function removes it. Without a service a request is consumed (its
 * transmit buffer given back) and not answered. */
void sim_modem_service_register(uint16_t client_id, sim_modem_service service);

/* Sends a client message to the library on the modem's data list, with
 * params and a payload copied into the receive region. Queued when the
 * list or the receive region is full and sent as space comes back; a
 * payload larger than the region beside what the library holds of other
 * keys is dropped with a log line (rx_dropped_no_room).
 * Callable from services and from any thread. */
void sim_modem_send(uint16_t client_id, uint16_t msg_id, std::span<const uint8_t> params,
                    std::span<const uint8_t> data = {});
/* Order keys: messages of one key reach the library in the order sent;
 * one waiting for receive-region room or a list entry holds back only the
 * later ones of its key. sim_modem_send uses the client's key; a service
 * with independent streams (sockets) gives each its own key. */
inline uint32_t sim_modem_client_key(uint16_t client_id) { return uint32_t{client_id} << 16 | 0xFFFF; }
inline uint32_t sim_modem_stream_key(uint16_t client_id, uint16_t stream) {
  return uint32_t{client_id} << 16 | stream;
}
void sim_modem_send_keyed(uint32_t key, uint16_t client_id, uint16_t msg_id, std::span<const uint8_t> params,
                          std::span<const uint8_t> data = {});
/* Drops the queued messages with data of a key (a closed stream's). */
void sim_modem_drop_queued_data(uint32_t key);
/* The receive region: its size, the bytes handed out and not released or
 * queued for it (8-byte blocks), and those per key. peak is the most bytes
 * handed out to the library at once (queued ones not counted) since the
 * process started, in a region of peak_region bytes; both outlive the
 * modem's runs. */
struct sim_modem_rx_usage {
  uint32_t size = 0;
  uint32_t used = 0;
  std::map<uint32_t, uint32_t> by_key;
  uint32_t peak = 0;
  uint32_t peak_region = 0;
};
sim_modem_rx_usage sim_modem_rx_usage_get(void);
/* Convenience: parameter words. */
void sim_modem_send_words(uint16_t client_id, uint16_t msg_id, std::initializer_list<uint32_t> words,
                          std::span<const uint8_t> data = {});

/* Runs fn on the modem thread (the firmware's virtual time does not pass
 * it by). */
void sim_modem_post(std::function<void()> fn);
/* Runs fn on the calling thread under the modem core's lock, so that no
 * request is handled meanwhile. */
void sim_modem_locked(const std::function<void()> &fn);

/* A modem fault now: reason and program counter reported with the fault
 * event; the core then stays dead until FORCEOFF. */
void sim_modem_fault(uint32_t reason, uint32_t program_counter);

/* ------------------------------------------------------------ scenario */

/* The start outcome of one start attempt. */
struct sim_modem_start_outcome {
  enum kind_t { NORMAL, SILENCE, RESULT } kind = NORMAL;
  /* RESULT: the word reported in GPMEM[1] with the fault event (an update
   * result, 0x10020-0x10022, or any other code for an I/O error). */
  uint32_t result = 0;
  /* NORMAL: the start completes this much firmware time later (0: at once). */
  uint32_t delay_ms = 0;
};

struct sim_modem_scenario {
  /* Outcome per start attempt in order; the last one repeats. Empty: normal. */
  std::vector<sim_modem_start_outcome> starts;
  /* Fault instead of acknowledging the AT client start. */
  bool fault_at_client_start = false;
  /* Fault after this many library data messages of a run (0: never). */
  uint32_t fault_after_messages = 0;
  uint32_t fault_reason = 0x0BAD;
  uint32_t fault_pc = 0x00012345;
  /* Acknowledge a stop request (event 6, POWERSTATUS 0). */
  bool stop_ack = true;
  /* Publish the messages of one flush in reverse order (sequence numbers
   * out of list order, across both lists). */
  bool publish_reversed = false;
  /* Library control-list entries the modem has taken (and acted on) stay
   * in use, so the library cannot claim them: held until the hold is
   * cleared, or each given back this much firmware time after it was
   * taken (0: at once). */
  bool hold_lib_ctrl = false;
  uint32_t lib_ctrl_delay_ms = 0;
};

/* Loads a scenario from JSON text:
 *   {"start": ["normal" | "silence" | "eio" | <number> | "<hex>", ...],
 *    "fault": {"reason": n, "pc": n, "at_client_start": bool, "after_messages": n},
 *    "stop": {"ack": bool},
 *    "publish_reversed": bool,
 *    "lists": {"hold_ctrl": bool, "ctrl_delay_ms": n}}
 * Numbers may be JSON numbers or "0x..." strings; "eio" reports the fault
 * reason with the fault event. Returns false (and keeps the old scenario)
 * on malformed text, with the reason in *error. */
bool sim_modem_scenario_load_json(const std::string &json, std::string *error = nullptr);
bool sim_modem_scenario_load_file(const std::string &path, std::string *error = nullptr);

/* A service's own part of the scenario: the loader gets the JSON text of
 * the top-level member named key ("" when the scenario has none, for the
 * service to take its defaults) and returns false with a reason to refuse
 * the scenario. Loaders run on every load, in key order. */
using sim_modem_scenario_section = std::function<bool(const std::string &json, std::string *error)>;
void sim_modem_scenario_section_register(const std::string &key, sim_modem_scenario_section loader);
void sim_modem_scenario_set(const sim_modem_scenario &scenario);
sim_modem_scenario sim_modem_scenario_get(void);

/* Runs at every normal start, after the scenario chose the outcome, and
 * may replace it (a modem that applies a stored update reports the
 * update's result instead of starting). One hook; empty removes it;
 * sim_modem_reset removes it too. Runs on the modem thread. */
using sim_modem_start_hook = std::function<void(sim_modem_start_outcome *outcome)>;
void sim_modem_start_hook_set(sim_modem_start_hook hook);

/* ---------------------------------------------------------- the core */

/* Registers the core with the chip (power and IPC observers), starts its
 * thread and installs the AT service (sim_modem/at.h); idempotent. */
void sim_modem_attach(void);
void sim_modem_detach(void);
/* Forgets all run state, statistics, services and the scenario (as after
 * a new module start). The built-in AT start acknowledgement returns. */
void sim_modem_reset(void);

enum sim_modem_run_state { SIM_MODEM_OFF, SIM_MODEM_STARTING, SIM_MODEM_RUNNING, SIM_MODEM_STOPPED, SIM_MODEM_DEAD };

struct sim_modem_stats {
  uint32_t starts;             /* STARTN 0 seen */
  uint32_t forceoffs;          /* FORCEOFF 1 seen */
  uint32_t stops;              /* stop requests */
  uint32_t faults;             /* fault events raised while running */
  uint32_t lib_messages;       /* library messages taken (both lists) */
  uint32_t tx_returned;        /* transmit buffers given back */
  uint32_t rx_sent;            /* receive buffers handed to the library */
  uint32_t rx_released;        /* ... and released by it */
  uint32_t rx_outstanding;     /* not yet released */
  uint32_t rx_bad_release;     /* release of an address never handed out, or twice */
  uint32_t rx_leaked_at_stop;  /* outstanding when a stop request came */
  uint32_t rx_dropped_at_off;  /* outstanding when FORCEOFF came */
  uint32_t protocol_errors;    /* malformed control region, messages or lists */
  uint32_t queued;             /* messages waiting for list or region space */
  uint32_t rx_dropped_no_room; /* dropped: larger than the region beside what other keys hold */
  uint32_t lib_ctrl_held;      /* library control entries taken, not yet given back */
};

sim_modem_stats sim_modem_stats_get(void);
sim_modem_run_state sim_modem_state_get(void);
/* Number of the modem's current run: counts every start of the process's
 * life, never reset (the start count of the statistics is, at a reset). */
uint32_t sim_modem_run_id(void);
/* Runs until the modem thread has nothing left to do (host time, not
 * firmware time); for tests that inspect counters. */
void sim_modem_sync(void);
