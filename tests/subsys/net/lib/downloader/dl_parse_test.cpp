// The downloader's URL split: host, port and file of the URL forms a
// client passes (with and without scheme, port, IPv6 literal).
#include <gtest/gtest.h>

#include <string>

#include "dl_parse.h"
#include "rtos/errno.h"

namespace {

struct url_case {
  const char *url;
  int host_rc;
  const char *host;
  int port_rc;
  uint16_t port;
  int file_rc;
  const char *file;
};

TEST(DlParse, UrlForms) {
  // A missing port gives -EINVAL, while one that is empty, not a number or above 65535 gives
  // -E2BIG. Only the first slash after the host is dropped, so "host//double" yields "/double".
  const url_case cases[] = {
      {"http://example.com/a/b.bin", 0, "example.com", -EINVAL, 0, 0, "a/b.bin"},
      {"https://example.com:8443/fw.bin", 0, "example.com", 0, 8443, 0, "fw.bin"},
      {"example.com:81/x", 0, "example.com", 0, 81, 0, "x"},
      {"example.com/x", 0, "example.com", -EINVAL, 0, 0, "x"},
      {"http://[::1]:8080/f", 0, "[::1]", 0, 8080, 0, "f"},
      {"http://[2001:db8::1]/f", 0, "[2001:db8::1]", -EINVAL, 0, 0, "f"},
      {"http://[::1/f", -EINVAL, "", -EINVAL, 0, 0, "f"},
      /* A colon in the path is no port. */
      {"http://example.com/a:b", 0, "example.com", -EINVAL, 0, 0, "a:b"},
      {"http://example.com", 0, "example.com", -EINVAL, 0, -EINVAL, ""},
      {"http://example.com:99999/f", 0, "example.com", -E2BIG, 0, 0, "f"},
      {"http://example.com:8a/f", 0, "example.com", -E2BIG, 0, 0, "f"},
      {"http://example.com:/f", 0, "example.com", -E2BIG, 0, 0, "f"},
      {"coaps://host:5684/p/q?x", 0, "host", 0, 5684, 0, "p/q?x"},
      {"host//double", 0, "host", -EINVAL, 0, 0, "/double"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.url);
    char host[256] = {};
    EXPECT_EQ(dl_parse_url_host(c.url, host, sizeof(host)), c.host_rc);
    if (c.host_rc == 0) {
      EXPECT_STREQ(host, c.host);
    }
    uint16_t port = 0;
    EXPECT_EQ(dl_parse_url_port(c.url, &port), c.port_rc);
    if (c.port_rc == 0) {
      EXPECT_EQ(port, c.port);
    }
    char file[2048] = {};
    EXPECT_EQ(dl_parse_url_file(c.url, file, sizeof(file)), c.file_rc);
    if (c.file_rc == 0) {
      EXPECT_STREQ(file, c.file);
    }
  }
}

TEST(DlParse, BufferLimits) {
  // Eight bytes hold seven characters and the terminator. One character more gives -E2BIG instead
  // of a shortened name.
  char small[8];
  EXPECT_EQ(dl_parse_url_host("http://1234567/x", small, sizeof(small)), 0);
  EXPECT_STREQ(small, "1234567");
  EXPECT_EQ(dl_parse_url_host("http://12345678/x", small, sizeof(small)), -E2BIG);
  EXPECT_EQ(dl_parse_url_file("http://h/1234567", small, sizeof(small)), 0);
  EXPECT_EQ(dl_parse_url_file("http://h/12345678", small, sizeof(small)), -E2BIG);
  // The same limit at 256 bytes: 255 characters fit, 256 do not.
  std::string host(255, 'h');
  char buf[256];
  EXPECT_EQ(dl_parse_url_host(("http://" + host + "/f").c_str(), buf, sizeof(buf)), 0);
  EXPECT_EQ(dl_parse_url_host(("http://" + host + "h/f").c_str(), buf, sizeof(buf)), -E2BIG);
}

}  // namespace
