// Reading HTTP responses: a response fed in any two pieces, or byte by
// byte, as a caller does (keeping what the head did not take), completes
// exactly at its last byte; one without a length or chunked coding never
// does; one that does not parse says so. Interim heads are passed over,
// copies of the length that agree are one length, and the connection's
// end follows the version and "Connection".
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "http_head.h"

namespace {

const std::string kChunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
// A chunked coding beside a length, in both orders; the length covers the
// body and the next response.
const std::string kChunkedLength = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nContent-Length: 61\r\n\r\n";
const std::string kLengthChunked = "HTTP/1.1 200 OK\r\nContent-Length: 61\r\nTransfer-Encoding: chunked\r\n\r\n";
const std::string kNext = "HTTP/1.1 200 OK\r\nContent-Length: 8\r\n\r\nSMUGGLED";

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
    {"interim heads first", "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\n"
                            "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", ""},
    {"the length twice", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\ncontent-length: 2\r\n\r\nok", "x"},
    {"the length listed twice", "HTTP/1.1 200 OK\r\nContent-Length: 2 , 2\r\n\r\nok", "x"},
    // Chunks frame the body, whatever a length beside them says: the next
    // response is none of it.
    {"chunked, then a length", kChunkedLength + "5\r\nhello\r\n0\r\n\r\n", kNext},
    {"a length, then chunked", kLengthChunked + "5\r\nhello\r\n0\r\n\r\n", kNext},
};

/* A caller of the reader: head bytes it did not take are fed again with
 * the next piece; after the head, the rest goes to the body. */
struct Reader {
  http_head h;
  std::string held;
  std::vector<std::string> names;  // of the fields reported, copied out
  Reader() {
    http_head_init(
        &h,
        [](void *ctx, const char *n, size_t nl, const char *, size_t) {
          static_cast<Reader *>(ctx)->names.emplace_back(n, nl);
        },
        this);
  }
  bool feed(const std::string &s) {
    if (h.done) {
      return http_head_body_feed(&h, s.data(), s.size());
    }
    held += s;
    held.erase(0, http_head_feed(&h, held.data(), held.size()));
    if (h.done && !held.empty()) {
      const std::string body = held;
      held.clear();
      return http_head_body_feed(&h, body.data(), body.size());
    }
    return h.complete;
  }
};

TEST(HttpHead, CompletesAtTheLastByteOfAnySplit) {
  for (const auto &c : kComplete) {
    SCOPED_TRACE(c.what);
    const std::string all = c.message + c.after;
    for (size_t k = 0; k <= all.size(); k++) {
      SCOPED_TRACE(k);
      Reader r;
      EXPECT_EQ(r.feed(all.substr(0, k)), k >= c.message.size());
      EXPECT_TRUE(r.feed(all.substr(k)));
      EXPECT_FALSE(r.h.failed);
      // What follows the message in the piece that ended it.
      if (k <= c.message.size()) {
        EXPECT_EQ(r.h.rest, c.after.size());
      }
      EXPECT_EQ(r.h.status_code, 200);
      // Head fields only: trailers are not reported.
      for (const auto &n : r.names) {
        EXPECT_EQ(n.rfind("X-", 0), std::string::npos) << n;
      }
    }
    Reader r;
    for (size_t i = 0; i < c.message.size(); i++) {
      ASSERT_EQ(r.feed(c.message.substr(i, 1)), i + 1 == c.message.size()) << i;
    }
  }
}

TEST(HttpHead, UntilCloseAndUnparsable) {
  {
    Reader r;
    EXPECT_FALSE(r.feed("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n0\r\n\r\n"));
    EXPECT_FALSE(r.feed(std::string(5000, 'x') + "0\r\n\r\n"));
    EXPECT_FALSE(r.h.failed);
  }
  // Those whose length cannot be known say so too.
  const struct {
    std::string bad;
    bool framing_bad;
  } bad_cases[] = {
      {kChunked + "zz\r\n", true},
      {"SSH-2.0-OpenSSH\r\n\r\n", false},
      {"HTTP/1.1 200 OK\r\nContent-Length: 2\r\nContent-Length: 3\r\n\r\n", true},
      {"HTTP/1.1 200 OK\r\nContent-Length: 2, 3\r\n\r\n", true},
      {"HTTP/1.1 200 OK\r\nContent-Length: -5\r\n\r\n", true},
      {"HTTP/1.1 200 OK\r\nContent-Length: 12345678901234567890123\r\n\r\n", true},
      {kChunked + "fffffffffffffffffffff\r\n", true},
      // A length beside a coding that does not end in chunked.
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\nContent-Length: 5\r\n\r\n", true},
      // A blank line with a byte between its CR and LF is none.
      {"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\f\nok", false},
      {"HTTP/1.1 00 OK\r\nContent-Length: 2\r\n\r\f\nok", false},
  };
  for (const auto &c : bad_cases) {
    SCOPED_TRACE(c.bad);
    Reader r;
    EXPECT_FALSE(r.feed(c.bad));
    EXPECT_TRUE(r.h.failed);
    EXPECT_EQ(r.h.framing_bad, c.framing_bad);
    EXPECT_FALSE(r.feed("0\r\n\r\n"));
  }
}

TEST(HttpHead, StatusLengthCloseAndFields) {
  const struct {
    std::string head;
    int status;
    int64_t length;
    bool close;
    size_t interim;
  } cases[] = {
      {"HTTP/1.1 200 OK\r\nContent-Length: 7\r\n\r\n", 200, 7, false, 0},
      {"HTTP/1.1 200 OK\r\nConnection: Close\r\n\r\n", 200, -1, true, 0},
      {"HTTP/1.0 200 OK\r\nContent-Length: 7\r\n\r\n", 200, 7, true, 0},
      {"HTTP/1.0 200 OK\r\nConnection: Keep-Alive\r\n\r\n", 200, -1, false, 0},
      {"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 206 Partial\r\nContent-Length: 3\r\n\r\n", 206, 3, false, 25},
      {"HTTP/1.1 101 Switching Protocols\r\nUpgrade: x\r\nConnection: upgrade\r\n\r\n", 101, -1, false, 0},
      {kChunkedLength, 200, -1, false, 0},
      {kLengthChunked, 200, -1, false, 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.head);
    http_head h;
    http_head_init(&h);
    EXPECT_EQ(http_head_feed(&h, c.head.data(), c.head.size()), c.head.size());
    EXPECT_TRUE(h.done);
    EXPECT_FALSE(h.failed);
    EXPECT_EQ(h.status_code, c.status);
    EXPECT_EQ(h.content_length, c.length);
    EXPECT_EQ(h.connection_close, c.close);
    EXPECT_EQ(h.interim_len, c.interim);
  }

  // Fields with their values as sent, without blanks around; the head is
  // taken line by line and nothing after its blank line.
  std::vector<std::string> fields;
  auto cb = [](void *ctx, const char *n, size_t nl, const char *v, size_t vl) {
    static_cast<std::vector<std::string> *>(ctx)->push_back(std::string(n, nl) + "=" + std::string(v, vl));
  };
  http_head h;
  http_head_init(&h, cb, &fields);
  const std::string head = "HTTP/1.1 302 Found\r\nLocation:  http://Host/A?b=C \r\nContent-Range: bytes 0-1/10\r\n";
  EXPECT_EQ(http_head_feed(&h, (head + "X-Ha").data(), head.size() + 4), head.size());
  EXPECT_EQ(h.status_code, 302);
  EXPECT_FALSE(h.done);
  const std::string rest = "X-Half: 1\r\n\r\nbody";
  EXPECT_EQ(http_head_feed(&h, rest.data(), rest.size()), rest.size() - 4);
  EXPECT_TRUE(h.done);
  EXPECT_EQ(fields, (std::vector<std::string>{"Location=http://Host/A?b=C", "Content-Range=bytes 0-1/10", "X-Half=1"}));
}

}  // namespace
