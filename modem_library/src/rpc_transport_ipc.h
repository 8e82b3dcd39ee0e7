/*
 * The shared-memory IPC transport: layout of the control region and its
 * lists, shared with the modem core's side of the protocol.
 */
#pragma once

#include <cstddef>
#include <cstdint>

#include "rpc.h"

inline constexpr uint32_t RPC_LIST_ENTRIES = 8;
inline constexpr uint32_t RPC_CTRL_REGION_SIZE = 1256;
inline constexpr uint32_t RPC_SHMEM_TOTAL_MAX = 0x20000;

/* Preamble word: state in bits 0-7, sequence number in bits 16-31. */
inline constexpr uint8_t RPC_ENTRY_ALLOCATED = 0;
inline constexpr uint8_t RPC_ENTRY_READY = 1;
inline constexpr uint8_t RPC_ENTRY_FREE = 3;

/* IPC receive events and send tasks. */
inline constexpr uint8_t IPC_EVENT_FAULT = 0;
inline constexpr uint8_t IPC_EVENT_CTRL = 2;
inline constexpr uint8_t IPC_EVENT_DATA = 4;
inline constexpr uint8_t IPC_EVENT_SHUTDOWN = 6;
inline constexpr uint8_t IPC_EVENT_TRACE = 7;
inline constexpr uint8_t IPC_TASK_CTRL = 1;
inline constexpr uint8_t IPC_TASK_DATA = 3;
inline constexpr uint8_t IPC_TASK_TRACE = 5;

/* Transport control messages (client 1). */
inline constexpr uint32_t RPC_CTRL_RX_FREE = 0x00020001;
inline constexpr uint32_t RPC_CTRL_SHUTDOWN = 0x00030001;

/* Start outcomes the modem reports in GPMEM[1] with the fault event. */
inline constexpr uint32_t IPC_START_RESULT_EINVAL = 0x10020;
inline constexpr uint32_t IPC_START_RESULT_ENOTSUP = 0x10021;
inline constexpr uint32_t IPC_START_RESULT_ENOMEM = 0x10022;

struct rpc_list_entry {
  uint32_t preamble;
  uint32_t msg; /* chip address of the message */
};

struct rpc_list {
  uint32_t count;
  rpc_list_entry entries[RPC_LIST_ENTRIES];
};
static_assert(sizeof(rpc_list) == 68);

/* The control region as the library lays it out at start. */
struct rpc_ctrl_region {
  uint8_t version[4]; /* 0, 0, 1, 0 */
  uint32_t rx_base;
  uint32_t rx_size;
  uint32_t ctrl_list;  /* chip address of ctrl_list_mem */
  uint32_t data_list;  /* chip address of data_list_mem */
  uint32_t modem_desc; /* chip address of modem_descriptor */
  uint32_t trace_desc; /* chip address of trace_descriptor, or 0 */
  uint32_t reserved;
  uint32_t modem_descriptor[8]; /* modem writes [1] control list, [2] data list */
  uint32_t trace_descriptor[8];
  rpc_list ctrl_list_mem;
  rpc_list data_list_mem;
  rpc_msg ctrl_buf[RPC_LIST_ENTRIES];
  rpc_msg data_buf[RPC_LIST_ENTRIES];
};
static_assert(sizeof(rpc_ctrl_region) == RPC_CTRL_REGION_SIZE);
static_assert(offsetof(rpc_ctrl_region, modem_descriptor) == 32);
static_assert(offsetof(rpc_ctrl_region, trace_descriptor) == 64);
static_assert(offsetof(rpc_ctrl_region, ctrl_list_mem) == 96);
static_assert(offsetof(rpc_ctrl_region, data_list_mem) == 164);
static_assert(offsetof(rpc_ctrl_region, ctrl_buf) == 232);
static_assert(offsetof(rpc_ctrl_region, data_buf) == 744);

/* Preamble accessors shared by both sides (atomic on the shared word). */
inline uint8_t rpc_entry_state(const rpc_list_entry *e) {
  return __atomic_load_n(reinterpret_cast<const volatile uint8_t *>(&e->preamble), __ATOMIC_ACQUIRE);
}
inline uint16_t rpc_entry_seq(const rpc_list_entry *e) {
  return __atomic_load_n(reinterpret_cast<const volatile uint16_t *>(&e->preamble) + 1, __ATOMIC_ACQUIRE);
}
inline void rpc_entry_state_set(rpc_list_entry *e, uint8_t state) {
  __atomic_store_n(reinterpret_cast<volatile uint8_t *>(&e->preamble), state, __ATOMIC_RELEASE);
}
inline void rpc_entry_seq_set(rpc_list_entry *e, uint16_t seq) {
  __atomic_store_n(reinterpret_cast<volatile uint16_t *>(&e->preamble) + 1, seq, __ATOMIC_RELEASE);
}
inline bool rpc_entry_claim(rpc_list_entry *e) {
  uint8_t expected = RPC_ENTRY_FREE;
  return __atomic_compare_exchange_n(reinterpret_cast<volatile uint8_t *>(&e->preamble), &expected,
                                     RPC_ENTRY_ALLOCATED, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE);
}

/* Transport operations (also reached through rpc_transport). */
rpc_msg *rpc_transport_ipc_data_msg_alloc(void);
size_t rpc_transport_ipc_msg_data_tx_size(void);
void rpc_transport_ipc_data_msg_send(rpc_msg *msg);
void rpc_transport_ipc_msg_tx_free(rpc_msg *msg);
void rpc_transport_ipc_msg_data_rx_free(void *data);
int rpc_transport_ipc_init(const vlk_modem_shmem_cfg *shmem, uint32_t ipc_irq_prio);
void rpc_transport_ipc_request_shutdown(void);
void rpc_transport_ipc_shutdown(void);
void rpc_transport_ipc_data_rx_suspend(void);
void rpc_transport_ipc_data_rx_resume(void);
/* Keeps a sent data message's list entry from being claimed again after
 * the modem handed it back, until the hold ends: its response still reads
 * the message. Callable from an interrupt. */
void rpc_transport_ipc_data_msg_hold(rpc_msg *msg);
void rpc_transport_ipc_data_msg_hold_end(rpc_msg *msg);
