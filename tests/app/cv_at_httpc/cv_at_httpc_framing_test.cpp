// The response framing of the HTTP client: a response fed in any two
// pieces, or byte by byte, completes exactly at its last byte; one without
// a length or chunked coding never does; one that does not parse says so.
#include <gtest/gtest.h>

#include <string>

#include "cv_at_httpc_framing.h"

namespace {

const std::string kChunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";

struct Case {
  const char *what;
  std::string message;  // up to the end of the response
  std::string after;    // bytes that follow it on the connection
};

const Case kComplete[] = {
    {"chunked", kChunked + "5\r\nhello\r\n0\r\n\r\n", ""},
    {"chunked with trailers", kChunked + "5\r\nhello\r\n0\r\nX-Sum: 5\r\nX-More: a\r\n\r\n", ""},
    {"chunk data like the end", kChunked + "5\r\nab0\r\n\r\n3\r\nxyz\r\n0\r\n\r\n", ""},
    {"chunk extension", kChunked + "a;name=v\r\n0123456789\r\n0\r\n\r\n", ""},
    {"length", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n0\r\n\r\n", "junk"},
    {"length in lower case", "HTTP/1.1 200 OK\r\ncontent-length: 3\r\nConnection: close\r\n\r\nabc", ""},
    {"bytes after the end", kChunked + "0\r\n\r\n", "HTTP/1.1 200 OK\r\n"},
};

bool feed(cv_httpc_framing &f, const std::string &s) { return cv_httpc_framing_feed(&f, s.data(), s.size()); }

TEST(HttpcFraming, CompletesAtTheLastByteOfAnySplit) {
  for (const auto &c : kComplete) {
    SCOPED_TRACE(c.what);
    const std::string all = c.message + c.after;
    for (size_t k = 0; k <= all.size(); k++) {
      SCOPED_TRACE(k);
      cv_httpc_framing f;
      cv_httpc_framing_init(&f);
      EXPECT_EQ(feed(f, all.substr(0, k)), k >= c.message.size());
      EXPECT_TRUE(feed(f, all.substr(k)));
      EXPECT_FALSE(f.failed);
    }
    cv_httpc_framing f;
    cv_httpc_framing_init(&f);
    for (size_t i = 0; i < c.message.size(); i++) {
      ASSERT_EQ(feed(f, c.message.substr(i, 1)), i + 1 == c.message.size()) << i;
    }
  }
}

TEST(HttpcFraming, UntilCloseAndUnparsable) {
  cv_httpc_framing f;
  cv_httpc_framing_init(&f);
  EXPECT_FALSE(feed(f, "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n0\r\n\r\n"));
  EXPECT_FALSE(feed(f, std::string(5000, 'x') + "0\r\n\r\n"));
  EXPECT_FALSE(f.failed);

  for (const std::string &bad : {kChunked + "zz\r\n", std::string("SSH-2.0-OpenSSH\r\n\r\n")}) {
    SCOPED_TRACE(bad);
    cv_httpc_framing_init(&f);
    EXPECT_FALSE(feed(f, bad));
    EXPECT_TRUE(f.failed);
    EXPECT_FALSE(feed(f, "0\r\n\r\n"));
  }
}

}  // namespace
