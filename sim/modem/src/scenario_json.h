/*
 * Readers of scenario sections' JSON fields, shared by the modem core's
 * services. Each returns true when the key is absent (the caller's default
 * stays) or holds a value of the right type (stored in *out), false when it
 * holds anything else.
 */
#pragma once

#include <cjson/cJSON.h>

#include <cstdint>
#include <cstdlib>
#include <string>

namespace sim_modem_json {

/* Stores the reason of a refused section (if asked) and returns false. */
inline bool fail(std::string *error, const std::string &why) {
  if (error) {
    *error = why;
  }
  return false;
}

inline bool read_text(const cJSON *o, const char *key, std::string *out) {
  const cJSON *item = cJSON_GetObjectItemCaseSensitive(o, key);
  if (!item) {
    return true;
  }
  if (!cJSON_IsString(item)) {
    return false;
  }
  *out = item->valuestring;
  return true;
}

inline bool read_int(const cJSON *o, const char *key, int *out) {
  const cJSON *item = cJSON_GetObjectItemCaseSensitive(o, key);
  if (!item) {
    return true;
  }
  if (!cJSON_IsNumber(item)) {
    return false;
  }
  *out = item->valueint;
  return true;
}

/* A non-negative number as JSON number or as text ("0x..." allowed). */
inline bool read_u64(const cJSON *o, const char *key, uint64_t *out) {
  const cJSON *item = cJSON_GetObjectItemCaseSensitive(o, key);
  if (!item) {
    return true;
  }
  if (cJSON_IsNumber(item) && item->valuedouble >= 0) {
    *out = static_cast<uint64_t>(item->valuedouble);
    return true;
  }
  if (cJSON_IsString(item)) {
    char *end = nullptr;
    unsigned long long v = std::strtoull(item->valuestring, &end, 0);
    if (end != item->valuestring && *end == '\0') {
      *out = v;
      return true;
    }
  }
  return false;
}

}  // namespace sim_modem_json
