/*
 * The crash kit's CoAP port: the extra options its requests carry. Until
 * the port is built no resource gets any option.
 */
#include "vlk_cloud_coap.h"

void vlk_cloud_coap_get_user_options(coap_client_option *options, size_t *num_options, const char *resource,
                                     void *user_data) {
  (void)options;
  (void)resource;
  (void)user_data;
  if (num_options != nullptr) {
    *num_options = 0;
  }
}
