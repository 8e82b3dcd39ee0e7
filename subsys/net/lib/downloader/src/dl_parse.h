/*
 * URL split of the downloader: host, port and file of a URL such as
 * "https://host:8443/path/file", "host/file" or "http://[::1]:80/file".
 */
#pragma once

#include <cstddef>
#include <cstdint>

/* Host part (an IPv6 literal keeps its brackets). 0, -EINVAL for a
 * missing "]", -E2BIG when it does not fit size with its NUL. */
int dl_parse_url_host(const char *url, char *host, size_t size);

/* Port of the authority. 0, -EINVAL when the URL names none (the
 * transport then uses its default), -E2BIG when the port text is not a
 * number from 1 to 65535. */
int dl_parse_url_port(const char *url, uint16_t *port);

/* Path after the authority, without its leading "/". 0, -EINVAL when the
 * URL has no path, -E2BIG when it does not fit size with its NUL. */
int dl_parse_url_file(const char *url, char *file, size_t size);
