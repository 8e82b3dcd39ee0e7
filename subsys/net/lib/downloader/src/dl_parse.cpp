/*
 * URL split of the downloader: finds the host, port and file of a URL in
 * place; the authority ends at the first "/" after the scheme.
 */
#include "dl_parse.h"

#include <cstring>

#include "rtos/errno.h"

namespace {

constexpr size_t kPortTextMax = 5;

/* Start of the authority: after "://", else the URL itself. */
const char *authority(const char *url) {
  const char *p = std::strstr(url, "://");
  return p ? p + 3 : url;
}

/* End of the authority: the first "/" after start, else the end. */
const char *authority_end(const char *start) {
  const char *slash = std::strchr(start, '/');
  return slash ? slash : start + std::strlen(start);
}

}  // namespace

int dl_parse_url_host(const char *url, char *host, size_t size) {
  const char *start = authority(url);
  const char *end = authority_end(start);

  if (*start == '[') {
    const char *close = static_cast<const char *>(std::memchr(start, ']', static_cast<size_t>(end - start)));
    if (!close) {
      return -EINVAL;
    }
    end = close + 1;
  } else {
    /* A ":" in the path is not a port separator. */
    const char *colon = static_cast<const char *>(std::memchr(start, ':', static_cast<size_t>(end - start)));
    if (colon) {
      end = colon;
    }
  }

  const size_t len = static_cast<size_t>(end - start);
  if (len + 1 > size) {
    return -E2BIG;
  }
  std::memcpy(host, start, len);
  host[len] = '\0';
  return 0;
}

int dl_parse_url_port(const char *url, uint16_t *port) {
  const char *start = authority(url);
  const char *end = authority_end(start);

  if (*start == '[') {
    const char *close = static_cast<const char *>(std::memchr(start, ']', static_cast<size_t>(end - start)));
    if (!close) {
      return -EINVAL;
    }
    start = close + 1;
  }
  const char *colon = static_cast<const char *>(std::memchr(start, ':', static_cast<size_t>(end - start)));
  if (!colon) {
    return -EINVAL;
  }

  const char *text = colon + 1;
  const size_t len = static_cast<size_t>(end - text);
  if (len == 0 || len > kPortTextMax) {
    return -E2BIG;
  }
  uint32_t value = 0;
  for (size_t i = 0; i < len; i++) {
    if (text[i] < '0' || text[i] > '9') {
      return -E2BIG;
    }
    value = value * 10 + static_cast<uint32_t>(text[i] - '0');
  }
  if (value == 0 || value > UINT16_MAX) {
    return -E2BIG;
  }
  *port = static_cast<uint16_t>(value);
  return 0;
}

int dl_parse_url_file(const char *url, char *file, size_t size) {
  /* A "//" inside the path does not make the URL one with a scheme. */
  const char *slash = std::strchr(authority(url), '/');
  if (!slash) {
    return -EINVAL;
  }

  const char *path = slash + 1;
  const size_t len = std::strlen(path);
  if (len + 1 > size) {
    return -E2BIG;
  }
  std::memcpy(file, path, len + 1);
  return 0;
}
