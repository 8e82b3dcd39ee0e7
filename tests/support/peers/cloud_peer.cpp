// The cloud CoAP endpoint for tests (see cloud_peer.h). CoAP messages are
// parsed and built here, independent of the firmware's message library, so
// that the peer checks the client's encoding instead of sharing it.
#include "cloud_peer.h"

#include "dtls_server.h"

#include <arpa/inet.h>
#include <mbedtls/base64.h>
#include <mbedtls/ctr_drbg.h>
#include <mbedtls/ecdsa.h>
#include <mbedtls/entropy.h>
#include <mbedtls/net_sockets.h>
#include <mbedtls/pk.h>
#include <mbedtls/sha256.h>
#include <mbedtls/ssl.h>
#include <mbedtls/timing.h>
#include <mbedtls/x509_crt.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <chrono>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace peers {
namespace {

// Plays the cloud's CoAP server over DTLS on one UDP socket, serving one client at a time from its
// own thread. run() ties a session to the sender of the first waiting datagram, completes the
// handshake and passes each decrypted message to answer(). That parses the request, routes it by
// path to a built-in service or the test's handler, records it and builds the response, cut into
// blocks where needed. The test thread sets up replies and reads results while this runs, so the
// handler, the request list and the service tables are guarded by m_.
constexpr int kPollMs = 50;
// CoAP codes hold the class in the top three bits and the detail in the low five: 129 is 4 * 32 +
// 1, written 4.01.
constexpr uint8_t kCodeCreated = 65;
constexpr uint8_t kCodeUnauthorized = 129;
constexpr uint16_t kOptUriPath = 11;
constexpr uint16_t kOptFormat = 12;
constexpr uint16_t kOptUriQuery = 15;
constexpr uint16_t kOptAccept = 17;
constexpr uint16_t kOptBlock2 = 23;
constexpr uint16_t kOptSize2 = 28;
constexpr uint16_t kOptProxyUri = 35;
constexpr uint16_t kOptProjectKey = 2429;
constexpr uint8_t kCodeValid = 67;
constexpr uint8_t kCodeContent = 69;
constexpr uint8_t kCodeForbidden = 131;
constexpr uint8_t kCodeNotFound = 132;
constexpr uint8_t kChunkContinuation = 0x80;
constexpr uint8_t kChunkLast = 0x40;
constexpr uint32_t kCoredumpMagic = 0x45524f43;

// The session's socket stays unconnected: records come from the current
// client only; a datagram from another address ends the session (a new
// client socket after a close without alert) and is left for the next one.
struct session_io {
  int fd;
  sockaddr_storage peer;
  socklen_t peer_len;
  bool other_client;
};

// The socket is unconnected, so each record names the session's peer as its destination. Transient
// errors become WANT_WRITE, which mbedtls treats as "try again" and not as a broken session.
int bio_send(void *ctx, const unsigned char *buf, size_t len) {
  auto *io = static_cast<session_io *>(ctx);
  ssize_t n = ::sendto(io->fd, buf, len, MSG_NOSIGNAL, reinterpret_cast<sockaddr *>(&io->peer), io->peer_len);
  if (n >= 0) {
    return static_cast<int>(n);
  }
  if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
    return MBEDTLS_ERR_SSL_WANT_WRITE;
  }
  return MBEDTLS_ERR_NET_SEND_FAILED;
}

int bio_recv_timeout(void *ctx, unsigned char *buf, size_t len, uint32_t timeout_ms) {
  auto *io = static_cast<session_io *>(ctx);
  pollfd p{io->fd, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(timeout_ms)) <= 0) {
    return MBEDTLS_ERR_SSL_TIMEOUT;
  }
  sockaddr_storage from;
  socklen_t fl = sizeof(from);
  uint8_t b;
  // Peeks one byte to learn the sender while the datagram stays queued; a plain read would lose it
  // for the next session.
  if (::recvfrom(io->fd, &b, 1, MSG_PEEK, reinterpret_cast<sockaddr *>(&from), &fl) < 0) {
    return MBEDTLS_ERR_SSL_TIMEOUT;
  }
  if (fl != io->peer_len || std::memcmp(&from, &io->peer, fl) != 0) {
    io->other_client = true;
    // Reported as a timeout so that control returns to the session loop, which then sees
    // other_client and ends.
    return MBEDTLS_ERR_SSL_TIMEOUT;
  }
  ssize_t n = ::recv(io->fd, buf, len, 0);
  return n < 0 ? MBEDTLS_ERR_NET_RECV_FAILED : static_cast<int>(n);
}

// Waits in slices of kPollMs, so that a set stop flag is noticed even when no datagram comes.
bool wait_readable(int fd, const std::atomic<bool> &stop) {
  while (!stop) {
    pollfd p{fd, POLLIN, 0};
    int rc = ::poll(&p, 1, kPollMs);
    if (rc > 0) {
      return true;
    }
    if (rc < 0 && errno != EINTR) {
      return false;
    }
  }
  return false;
}

// CoAP integers are big-endian with leading zeros left out, so an empty value is 0.
uint32_t uint_of(const std::string &v) {
  uint32_t out = 0;
  for (unsigned char c : v) {
    out = (out << 8) | c;
  }
  return out;
}

// The inverse of uint_of: 0 gives an empty string and 13 the single byte 0x0D.
std::string uint_bytes(uint32_t v) {
  std::string out;
  while (v != 0) {
    out.insert(out.begin(), static_cast<char>(v & 0xFF));
    v >>= 8;
  }
  return out;
}

// Options are coded as the difference from the previous number, so callers start `last` at 0 and
// add options in ascending order. Block2 (23) as the first option has delta 23: nibble 13 and one
// extension byte of 10. Size2 (28) after it has delta 5, which fits the nibble.
void put_option(std::string &out, uint16_t &last, uint16_t code, const std::string &value) {
  auto nibble = [](size_t v, std::string &ext) -> uint8_t {
    if (v < 13) {
      return static_cast<uint8_t>(v);
    }
    if (v < 269) {
      ext += static_cast<char>(v - 13);
      return 13;
    }
    ext += static_cast<char>((v - 269) >> 8);
    ext += static_cast<char>((v - 269) & 0xFF);
    return 14;
  };
  std::string ext_d, ext_l;
  const uint8_t d = nibble(code - last, ext_d);
  const uint8_t l = nibble(value.size(), ext_l);
  out += static_cast<char>((d << 4) | l);
  // The delta's extension bytes must come before those of the length.
  out += ext_d + ext_l + value;
  last = code;
}

std::string b64url_decode(std::string s) {
  for (char &c : s) {
    c = c == '-' ? '+' : c == '_' ? '/' : c;
  }
  // The token form drops the padding that the mbedtls decoder expects: the 86 characters of a
  // 64-byte signature get two '=' to reach 88.
  while (s.size() % 4 != 0) {
    s += '=';
  }
  std::string out(s.size(), '\0');
  size_t olen = 0;
  if (mbedtls_base64_decode(reinterpret_cast<unsigned char *>(out.data()), out.size(), &olen,
                            reinterpret_cast<const unsigned char *>(s.data()), s.size()) != 0) {
    return {};
  }
  out.resize(olen);
  return out;
}

// The caller must have checked that four bytes exist at `at`.
uint32_t le32(const std::string &b, size_t at) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; i--) {
    v = (v << 8) | static_cast<uint8_t>(b[at + i]);
  }
  return v;
}

// Decodes one of the crash kit's messages.
std::string decode_message(uint8_t source, const std::string &b) {
  std::ostringstream out;
  switch (source) {
    case 2:
      // The header is four little-endian words, the third being the total size. Comparing it with
      // the assembled length exposes a message that lost or gained bytes on the way.
      if (b.size() < 16 || le32(b, 0) != kCoredumpMagic || le32(b, 4) != 1 || le32(b, 8) != b.size()) {
        return "bad coredump";
      }
      out << "coredump reason=" << le32(b, 12) << " size=" << b.size();
      return out.str();
    case 4:
      if (b.empty()) {
        return "bad event";
      }
      switch (b[0]) {
        case 1:
          return "heartbeat " + b.substr(1);
        case 2:
          // The text starts after two bytes; the size test comes first because substr throws when
          // its start lies past the end.
          return b.size() < 2 ? "bad trace" : "trace " + b.substr(2);
        case 3:
          return "reboot " + b.substr(1);
        default:
          return "bad event";
      }
    case 8:
      return "log " + b;
    default:
      return "bad source";
  }
}

std::string query_value(const std::string &query, const std::string &name) {
  size_t pos = 0;
  while (pos <= query.size()) {
    size_t amp = query.find('&', pos);
    if (amp == std::string::npos) {
      amp = query.size();
    }
    const std::string item = query.substr(pos, amp - pos);
    // The '=' is part of the comparison, so a name that is only a prefix of another does not
    // match. Values are returned without percent-decoding, and a missing name looks the same as an
    // empty value.
    if (item.rfind(name + "=", 0) == 0) {
      return item.substr(name.size() + 1);
    }
    pos = amp + 1;
  }
  return {};
}

}  // namespace

// Throws when the set-up fails; the constructor builds it before it opens the socket, so nothing
// is left open then.
struct cloud_peer::tls : dtls_server_config {
  tls(const std::string &cert_file, const std::string &key_file) : dtls_server_config(cert_file, key_file, kPollMs) {
    if (!ok()) {
      throw std::runtime_error("cloud peer TLS set-up failed");
    }
  }
};

cloud_peer::cloud_peer(const std::string &addr, uint16_t port, const std::string &cert_file,
                       const std::string &key_file, const std::string &device_key_pem)
    : device_key_(device_key_pem) {
  tls_ = new tls(cert_file, key_file);
  fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  ::inet_pton(AF_INET, addr.c_str(), &a.sin_addr);
  // When the address cannot be bound, fd_ stays -1 and no thread starts; the destructor copes with
  // both.
  if (::bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof(a)) != 0) {
    ::close(fd_);
    fd_ = -1;
    return;
  }
  // Started last, since run() uses tls_ and fd_ from its first step.
  th_ = std::thread([this] { run(); });
}

cloud_peer::~cloud_peer() {
  // The thread has to end before the socket is closed and the TLS configuration deleted, because
  // it uses both until then.
  stop_ = true;
  if (th_.joinable()) {
    th_.join();
  }
  if (fd_ >= 0) {
    ::close(fd_);
  }
  delete tls_;
}

void cloud_peer::set_handler(handler h) {
  std::lock_guard<std::mutex> g(m_);
  handler_ = std::move(h);
}

// Returns a copy, so the caller can walk it while the peer's thread goes on adding requests.
std::vector<cloud_peer::request> cloud_peer::requests() {
  std::lock_guard<std::mutex> g(m_);
  return requests_;
}

void cloud_peer::clear() {
  std::lock_guard<std::mutex> g(m_);
  requests_.clear();
}

// With an empty key, chunk_reply accepts only requests that carry no project key option at all.
void cloud_peer::expect_project_key(const std::string &key) {
  std::lock_guard<std::mutex> g(m_);
  chunk_key_ = key;
}

std::vector<cloud_peer::chunk_message> cloud_peer::chunk_messages() {
  std::lock_guard<std::mutex> g(m_);
  return messages_;
}

// Keeps one entry for each software type; a second call for the same type replaces the key,
// version and url.
void cloud_peer::set_latest(const std::string &key, const std::string &software_type, const std::string &version,
                            const std::string &url) {
  std::lock_guard<std::mutex> g(m_);
  for (latest &l : latest_) {
    if (l.type == software_type) {
      l = {key, software_type, version, url};
      return;
    }
  }
  latest_.push_back({key, software_type, version, url});
}

void cloud_peer::serve_proxy(const std::string &uri, const std::string &file_path) {
  std::lock_guard<std::mutex> g(m_);
  proxy_files_.emplace_back(uri, file_path);
}

// Reassembles messages from chunks. The first payload byte is a head: bit 0x80 marks a
// continuation, 0x40 the last chunk, and the low six bits of a first chunk name the source. So
// 0x44 is a whole message from source 4, while 0x02 followed by 0xC2 is one from source 2 in two
// chunks.
cloud_peer::reply cloud_peer::chunk_reply(const request &rq) {
  std::lock_guard<std::mutex> g(m_);
  if (rq.method != 2 || rq.format != 42 || rq.payload.empty()) {
    return {128, ""};
  }
  // Both the presence and the value of the key must fit what the test expects.
  if (rq.has_key != !chunk_key_.empty() || rq.project_key != chunk_key_) {
    return {kCodeForbidden, ""};
  }
  const uint8_t code = chunk_code_;
  // A code set by the test is returned before the chunk is counted or stored, so a partly
  // assembled message stays as it was.
  if (code != kCodeCreated) {
    return {code, ""};
  }
  chunks_++;
  const uint8_t head = static_cast<uint8_t>(rq.payload[0]);
  if (!(head & kChunkContinuation)) {
    // A new message; an unfinished one was aborted and comes again.
    partial_ = {static_cast<uint8_t>(head & 0x3F), "", ""};
    partial_open_ = true;
  } else if (!partial_open_) {
    // A continuation with no message open, such as a last chunk sent again after its message was
    // completed, gets 4.00.
    return {128, ""};
  }
  partial_.bytes += rq.payload.substr(1);
  if (head & kChunkLast) {
    partial_.decoded = decode_message(partial_.source, partial_.bytes);
    messages_.push_back(partial_);
    partial_open_ = false;
  }
  return {kCodeCreated, ""};
}

// The first entry of the requested type decides: a missing or wrong key gives 4.03, a current
// version equal to the stored one gives 2.03 without a body, and any other version gives the url
// as JSON. An unknown type gives 4.04.
cloud_peer::reply cloud_peer::latest_reply(const request &rq) {
  std::lock_guard<std::mutex> g(m_);
  const std::string type = query_value(rq.query, "software_type");
  for (const latest &l : latest_) {
    if (l.type != type) {
      continue;
    }
    if (!rq.has_key || rq.project_key != l.key) {
      return {kCodeForbidden, ""};
    }
    if (query_value(rq.query, "current_version") == l.version) {
      return {kCodeValid, ""};
    }
    return {kCodeContent, "{\"url\":\"" + l.url + "\"}"};
  }
  return {kCodeNotFound, ""};
}

cloud_peer::reply cloud_peer::proxy_reply(const request &rq, bool authed) {
  if (!authed) {
    return {kCodeUnauthorized, ""};
  }
  std::string path;
  {
    // Only the path lookup holds the lock; the file is read after its release. The loop runs to
    // the end, so the last registration of a URI wins.
    std::lock_guard<std::mutex> g(m_);
    for (const auto &f : proxy_files_) {
      if (f.first == rq.proxy_uri) {
        path = f.second;
      }
    }
  }
  std::ifstream in(path, std::ios::binary);
  if (path.empty() || !in) {
    return {kCodeNotFound, ""};
  }
  std::ostringstream body;
  // The whole file is read again for each block the client asks for, so it must not change during
  // a download.
  body << in.rdbuf();
  return {kCodeContent, body.str()};
}

// Checks the signature over everything before the last dot against the device key, which has to be
// an elliptic curve key and may be given as a private or a public PEM.
bool cloud_peer::jwt_ok(const std::string &jwt) {
  const size_t dot2 = jwt.rfind('.');
  // The second test turns down a string with a single dot, as a token has three parts.
  if (dot2 == std::string::npos || jwt.find('.') == dot2) {
    return false;
  }
  const std::string signing_input = jwt.substr(0, dot2);
  const std::string sig = b64url_decode(jwt.substr(dot2 + 1));
  // The signature is r and s as 32 raw bytes each and not DER, which is why the two halves are
  // loaded into big integers below.
  if (sig.size() != 64) {
    return false;
  }
  mbedtls_pk_context pk;
  mbedtls_pk_init(&pk);
  const auto *pem = reinterpret_cast<const unsigned char *>(device_key_.c_str());
  // For PEM input mbedtls wants the terminating NUL counted in the length, hence the + 1.
  bool ok = mbedtls_pk_parse_key(&pk, pem, device_key_.size() + 1, nullptr, 0) == 0 ||
            mbedtls_pk_parse_public_key(&pk, pem, device_key_.size() + 1) == 0;
  if (ok) {
    unsigned char hash[32];
    mbedtls_sha256_ret(reinterpret_cast<const unsigned char *>(signing_input.data()), signing_input.size(), hash, 0);
    mbedtls_mpi r, s;
    mbedtls_mpi_init(&r);
    mbedtls_mpi_init(&s);
    mbedtls_ecp_keypair *ec = mbedtls_pk_ec(pk);
    ok = mbedtls_mpi_read_binary(&r, reinterpret_cast<const unsigned char *>(sig.data()), 32) == 0 &&
         mbedtls_mpi_read_binary(&s, reinterpret_cast<const unsigned char *>(sig.data()) + 32, 32) == 0 &&
         mbedtls_ecdsa_verify(&ec->grp, hash, sizeof(hash), &ec->Q, &r, &s) == 0;
    mbedtls_mpi_free(&r);
    mbedtls_mpi_free(&s);
  }
  mbedtls_pk_free(&pk);
  return ok;
}

// Parses one request and builds its answer; *send false for none.
std::string cloud_peer::answer(const uint8_t *msg, size_t len, bool *send, bool *authed) {
  *send = false;
  if (len < 4 || (msg[0] >> 6) != 1) {
    return {};
  }
  request rq;
  rq.session = sessions_.load();
  rq.type = (msg[0] >> 4) & 3;
  const size_t tkl = msg[0] & 0x0F;
  rq.method = msg[1];
  const uint16_t id = static_cast<uint16_t>((msg[2] << 8) | msg[3]);
  // Code 0 is an empty message and codes from 32 up are no requests; like malformed headers, these
  // are dropped without an answer or a record.
  if (tkl > 8 || 4 + tkl > len || rq.method == 0 || rq.method >= 32) {
    return {};
  }
  const std::string token(reinterpret_cast<const char *>(msg) + 4, tkl);
  size_t pos = 4 + tkl;
  uint16_t code = 0;
  uint32_t block2 = 0;
  bool has_block2 = false;
  while (pos < len && msg[pos] != 0xFF) {
    size_t d = msg[pos] >> 4, l = msg[pos] & 0x0F;
    pos++;
    // Widens a nibble with its extension bytes. A project key option after Content-Format (12) has
    // delta 2417: nibble 14, then 0x08 0x64, which is 269 + 2148.
    auto ext = [&](size_t &v) {
      if (v == 13 && pos < len) {
        v = 13 + msg[pos++];
      } else if (v == 14 && pos + 1 < len) {
        v = 269 + ((msg[pos] << 8) | msg[pos + 1]);
        pos += 2;
      }
    };
    // The delta goes first, as its extension bytes precede those of the length.
    ext(d);
    ext(l);
    if (pos + l > len) {
      return {};
    }
    // Option numbers add up from the deltas, so even options that are ignored below must be
    // counted.
    code = static_cast<uint16_t>(code + d);
    const std::string v(reinterpret_cast<const char *>(msg) + pos, l);
    pos += l;
    if (code == kOptUriPath) {
      rq.path += (rq.path.empty() ? "" : "/") + v;
    } else if (code == kOptUriQuery) {
      rq.query += (rq.query.empty() ? "" : "&") + v;
    } else if (code == kOptFormat) {
      rq.format = static_cast<int>(uint_of(v));
    } else if (code == kOptAccept) {
      rq.accept = static_cast<int>(uint_of(v));
    } else if (code == kOptBlock2) {
      block2 = uint_of(v);
      has_block2 = true;
    } else if (code == kOptSize2) {
      rq.has_size2 = true;
    } else if (code == kOptProxyUri) {
      rq.proxy_uri = v;
    } else if (code == kOptProjectKey) {
      rq.has_key = true;
      rq.project_key = v;
    }
  }
  if (pos < len && msg[pos] == 0xFF) {
    rq.payload.assign(reinterpret_cast<const char *>(msg) + pos + 1, len - pos - 1);
  }

  reply rp;
  if (rq.path == "auth/jwt") {
    // The result is kept in *authed for the rest of the session, where proxy_reply needs it; a
    // later token that fails takes it away again.
    const bool good = !reject_jwt_ && jwt_ok(rq.payload);
    good_jwts_ += good;
    *authed = good;
    rp.code = good ? kCodeCreated : kCodeUnauthorized;
    if (auth_delay_ms_ > 0) {
      // Sleeps on the peer's only thread, so every other message waits as well. The lock is not
      // held, and the test can still call in.
      std::this_thread::sleep_for(std::chrono::milliseconds(auth_delay_ms_.load()));
    }
  } else if (rq.path == "chunks") {
    rp = chunk_reply(rq);
    if (chunk_delay_ms_ > 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(chunk_delay_ms_.load()));
    }
  } else if (rq.path == "ota/latest/url") {
    rp = latest_reply(rq);
  } else if (rq.path == "proxy") {
    rp = proxy_reply(rq, *authed);
  } else {
    // The handler is copied under the lock and called outside it, so it may itself call methods
    // that take m_. It runs for each block of a blockwise transfer and should give the same body
    // each time.
    handler h;
    {
      std::lock_guard<std::mutex> g(m_);
      h = handler_;
    }
    rp = h ? h(rq) : reply{132, ""};
  }
  rq.reply = rp.code;
  {
    std::lock_guard<std::mutex> g(m_);
    // Recorded before the answer is sent, so a test that sees the response also finds its request
    // here.
    requests_.push_back(rq);
  }
  // A handler returns code 0 to have the request recorded but left unanswered.
  if (rp.code == 0) {
    return {};
  }
  // Piggybacked ACK for CON, NON for NON, with the request's token.
  const uint8_t type = rq.type == 0 ? 2 : 1;
  // An ACK must repeat the request's message ID; a NON response is a message of its own and gets a
  // different one.
  const uint16_t rid = rq.type == 0 ? id : static_cast<uint16_t>(id ^ 0x8000);
  std::string out;
  out += static_cast<char>(0x40 | (type << 4) | tkl);
  out += static_cast<char>(rp.code);
  out += static_cast<char>(rid >> 8);
  out += static_cast<char>(rid & 0xFF);
  out += token;
  std::string body = rp.body;
  uint16_t last = 0;
  // A client that names no block size gets 512 bytes (16 << 5). A body of 1200 bytes then goes out
  // as blocks of 512, 512 and 176; the Block2 value is 0x0D for block 0 (more set) and 0x25 for
  // block 2 (more clear).
  const uint32_t szx = has_block2 ? (block2 & 7) : 5;
  const size_t bsize = size_t{16} << szx;
  if (has_block2 || body.size() > bsize) {
    uint32_t num = has_block2 ? block2 >> 4 : 0;
    // Sends a block twice, once: with repeat_block_ at 3, the first request for block 4 is
    // answered with block 3 under its own number, and the next one gets block 4.
    if (const int again = repeat_block_.load(); again >= 0 && num == static_cast<uint32_t>(again) + 1) {
      num = static_cast<uint32_t>(again);
      repeat_block_ = -1;
    }
    // The clamp keeps substr from throwing when the client asks for a block past the end; it then
    // gets an empty one.
    const size_t off = std::min(body.size(), num * bsize);
    const bool more = off + bsize < body.size();
    body = body.substr(off, bsize);
    put_option(out, last, kOptBlock2, uint_bytes((num << 4) | (more ? 8 : 0) | szx));
  }
  if (rq.has_size2) {
    // Gives the size of the whole body and not of this block; it follows Block2 because option
    // numbers must ascend.
    put_option(out, last, kOptSize2, uint_bytes(static_cast<uint32_t>(rp.body.size())));
  }
  // CoAP allows the 0xFF marker only when payload follows it.
  if (!body.empty()) {
    out += static_cast<char>(0xFF);
    out += body;
  }
  *send = true;
  return out;
}

void cloud_peer::run() {
  while (wait_readable(fd_, stop_)) {
    // Tie the socket to the first client, serve it, then take the next.
    uint8_t b;
    sockaddr_storage from;
    socklen_t fl = sizeof(from);
    // Peeks, so that the client's first handshake record is still queued when mbedtls reads it.
    if (::recvfrom(fd_, &b, 1, MSG_PEEK, reinterpret_cast<sockaddr *>(&from), &fl) < 0) {
      continue;
    }
    session_io io{fd_, from, fl, false};
    mbedtls_ssl_context ssl;
    mbedtls_ssl_init(&ssl);
    mbedtls_timing_delay_context timer;
    mbedtls_ssl_setup(&ssl, tls_->conf());
    mbedtls_ssl_set_bio(&ssl, &io, bio_send, nullptr, bio_recv_timeout);
    // DTLS needs these timer callbacks to resend lost handshake messages.
    mbedtls_ssl_set_timer_cb(&ssl, &timer, mbedtls_timing_set_delay, mbedtls_timing_get_delay);
    int rc = dtls_handshake(&ssl, [&] { return !stop_ && !io.other_client; });
    if (rc == 0) {
      // Counted only after a completed handshake and before the first request, so the session
      // number in a request starts at 1.
      sessions_++;
      bool authed = false;
      std::vector<uint8_t> buf(4096);
      while (!stop_ && !io.other_client) {
        rc = mbedtls_ssl_read(&ssl, buf.data(), buf.size());
        // A timeout only leads back to the loop condition, where a stop or a new client is
        // noticed.
        if (rc == MBEDTLS_ERR_SSL_TIMEOUT || rc == MBEDTLS_ERR_SSL_WANT_READ) {
          continue;
        }
        // Covers both an orderly close by the client and a fatal error.
        if (rc <= 0) {
          break;
        }
        bool send = false;
        const std::string out = answer(buf.data(), static_cast<size_t>(rc), &send, &authed);
        if (send) {
          mbedtls_ssl_write(&ssl, reinterpret_cast<const unsigned char *>(out.data()), out.size());
        }
      }
    }
    // Each client gets a fresh context. If another client ended this session, its datagram is
    // still queued and starts the next round at once.
    mbedtls_ssl_free(&ssl);
  }
}

}  // namespace peers
