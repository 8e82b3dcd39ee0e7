/*
 * The application image's memory use for the module program (simulation
 * only): every heap and fixed buffer with its configured size and the most
 * of it in use at once, read from the counters the heaps and buffers keep.
 * The modem's receive region is the modem core's and reported by the
 * module program itself.
 */
#include <algorithm>
#include <cstddef>

#include "at_monitor.h"
#include "net/coap_client.h"
#include "net/mqtt.h"
#include "rtos/sys_heap.h"
#include "sim/image.h"
#include "soc/memmap.h"
#include "vlk_modem_os.h"

namespace {

/* The C heap's arena is the application's RAM after its static data: the
 * non-secure RAM (the secure image keeps the top 32 KB) outside the
 * modem's shared region. Static data is not taken off here (on the host it
 * lives outside the chip's RAM), so this is the bound the arena cannot pass. */
constexpr uint32_t kSecureRam = 0x8000;
constexpr uint32_t kAppRam = SOC_RAM_SIZE - kSecureRam - (SOC_MODEM_SHMEM_END - SOC_MODEM_SHMEM_BASE);

uint32_t u32(size_t v) { return static_cast<uint32_t>(std::min<size_t>(v, UINT32_MAX)); }

sim_heap_use kernel_heap(const char *name, k_heap *h) {
  sys_memory_stats s{};
  (void)k_heap_runtime_stats_get(h, &s);
  return {name, u32(h->bytes), u32(s.max_allocated_bytes)};
}

}  // namespace

extern "C" __attribute__((visibility("default"))) uint32_t sim_image_heap_use(sim_heap_use *out, uint32_t max) {
  size_t libc_peak = 0;
  sim_image_libc_use(nullptr, &libc_peak);
  sys_memory_stats system{};
  (void)k_malloc_runtime_stats_get(&system);
  const mqtt_buffer_use mqtt = mqtt_buffer_use_get();
  const coap_client_buffer_use coap = coap_client_buffer_use_get();
  const sim_heap_use all[] = {
      {"application heap (C heap)", kAppRam, u32(libc_peak)},
      {"RTOS system heap", u32(CONFIG_HEAP_MEM_POOL_SIZE), u32(system.max_allocated_bytes)},
      kernel_heap("AT monitor heap", &at_monitor_heap),
      kernel_heap("modem library heap", &vlk_modem_lib_heap),
      kernel_heap("modem transmit region", &vlk_modem_lib_shmem_heap),
      {"MQTT receive buffer", mqtt.rx_size, mqtt.rx_peak},
      {"MQTT transmit buffer", mqtt.tx_size, mqtt.tx_peak},
      {"CoAP client message buffer", u32(CONFIG_COAP_CLIENT_MESSAGE_SIZE), u32(coap.msg_peak)},
      {"CoAP client receive buffer", u32(CONFIG_COAP_CLIENT_MESSAGE_SIZE), u32(coap.recv_peak)},
  };
  const uint32_t n = std::min<uint32_t>(max, sizeof(all) / sizeof(all[0]));
  std::copy(all, all + n, out);
  return n;
}
