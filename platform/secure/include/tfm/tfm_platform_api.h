/*
 * The platform service as both worlds see it: its result codes, the
 * runtime's own request numbers, and the non-secure client call.
 */
#pragma once

#include <cstdint>
#include <span>

#include "tfm/psa_client.h"

enum tfm_platform_err_t : int32_t {
  TFM_PLATFORM_ERR_SUCCESS = 0,
  TFM_PLATFORM_ERR_SYSTEM_ERROR = 1,
  TFM_PLATFORM_ERR_INVALID_PARAM = 2,
  TFM_PLATFORM_ERR_NOT_SUPPORTED = 3,
};

using tfm_platform_ioctl_req_t = int32_t;

/* Requests the runtime defines; boards add their own from 5. */
inline constexpr tfm_platform_ioctl_req_t TFM_PLATFORM_IOCTL_READ_SERVICE = 0;
inline constexpr tfm_platform_ioctl_req_t TFM_PLATFORM_IOCTL_WRITE32_SERVICE = 1;
inline constexpr tfm_platform_ioctl_req_t TFM_PLATFORM_IOCTL_GPIO_SERVICE = 2;
inline constexpr tfm_platform_ioctl_req_t TFM_PLATFORM_IOCTL_MRAMC_INIT_SERVICE = 3;
inline constexpr tfm_platform_ioctl_req_t TFM_PLATFORM_IOCTL_MRAMC_SET_WEN_SERVICE = 4;

/* Read service: {destination, source, length} in, {result} out. */
struct tfm_read_service_args_t {
  void *destination;
  uint32_t addr;
  uint32_t len;
};
struct tfm_read_service_out_t {
  uint32_t result;
};
static_assert(sizeof(tfm_read_service_args_t) == 12 && sizeof(tfm_read_service_out_t) == 4);

/* Write service: {address, mask, value} in, {result} out. */
struct tfm_write32_service_args_t {
  uint32_t addr;
  uint32_t mask;
  uint32_t value;
};
struct tfm_write32_service_out_t {
  uint32_t result;
};

/* psa_call types of the platform service. */
inline constexpr int32_t TFM_PLATFORM_API_ID_IOCTL = 0;
inline constexpr int32_t TFM_PLATFORM_API_ID_SYSTEM_RESET = 1;

/* Non-secure client: one request with an optional input and output vector
 * to the platform partition. Returns the partition's tfm_platform_err_t,
 * or TFM_PLATFORM_ERR_SYSTEM_ERROR when the service cannot be reached. */
tfm_platform_err_t tfm_platform_ioctl(tfm_platform_ioctl_req_t request, psa_invec *input, psa_outvec *output);
/* Non-secure client: asks the platform partition for a system reset. */
tfm_platform_err_t tfm_platform_system_reset(void);

/* Where the client finds the gateway when no module program resolves chip
 * code addresses (a test program that links both worlds). */
void tfm_ns_client_bind(std::span<const struct sim_image_symbol> veneers);
