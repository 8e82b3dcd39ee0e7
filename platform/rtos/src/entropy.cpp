/*
 * The entropy API and the application's entropy device, which draws on
 * the platform's cryptographic random source.
 */
#include "rtos/entropy.h"

#include "rtos/random.h"

namespace {

int host_get_entropy(const device *, uint8_t *buffer, uint16_t length) {
  return length == 0 ? 0 : sys_csrand_get(buffer, length);
}

const entropy_driver_api kEntropyApi = {host_get_entropy};

}  // namespace

DEVICE_DEFINE(entropy, "entropy", nullptr, nullptr, nullptr, nullptr, PRE_KERNEL_1, 10, &kEntropyApi);

int entropy_get_entropy(const device *dev, uint8_t *buffer, uint16_t length) {
  auto *api = static_cast<const entropy_driver_api *>(dev->api);
  return api->get_entropy != nullptr ? api->get_entropy(dev, buffer, length) : -ENOSYS;
}
