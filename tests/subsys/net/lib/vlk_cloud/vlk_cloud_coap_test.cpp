// The cloud's CoAP transport and services through the module's real socket
// path (RTOS sockets, the modem socket offload, the modem library and the
// simulated modem core with its DTLS) against the project's cloud endpoint
// on loopback, which checks each JWT with the device's key. The transport
// is one static instance whose CoAP client thread lives in the kernel, so
// the whole sequence runs in one kernel, in real time.
#include <gtest/gtest.h>
#include <mbedtls/ctr_drbg.h>
#include <mbedtls/entropy.h>
#include <mbedtls/pk.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "cloud_env.h"
#include "cloud_peer.h"
#include "log_capture.h"
#include "modem_test.h"
#include "rtos/errno.h"
#include "sim_modem/at.h"
#include "sim_modem/sock.h"
#include "vlk_cloud_coap.h"
#include "vlk_modem_at.h"

namespace {

using namespace modem_test;
using peer_request = peers::cloud_peer::request;
using peer_reply = peers::cloud_peer::reply;

using cloud_env::kTag;
using cloud_env::read_file;

// Set by the long test before its first run_real(), which dereferences it. ProxyUri needs neither.
cloud_env::env *g_env;

// Binds the shared environment, so a test passes just its body; g_env must already point to a
// started environment.
void run_real(std::function<void()> body) { cloud_env::run_real(*g_env, std::move(body), false); }

// Result codes in the order of the callbacks. Comparing the whole vector checks the number of
// calls as well as their values.
struct codes {
  std::vector<int> seen;
};
// The user pointer must be a codes object that lives until the request has returned; the tests
// pass a local one and read it right after the call.
void collect_cb(const coap_client_response_data *d, void *user) {
  static_cast<codes *>(user)->seen.push_back(d->result_code);
}

// Serves the first connect and the reconnect after a 4.01, checking the return value and the
// reported state separately.
void connect_ok() {
  ASSERT_EQ(vlk_cloud_coap_connect(nullptr), 0);
  ASSERT_TRUE(vlk_cloud_coap_is_connected());
}

// Connect and authenticate (good JWT, rejected JWT), requests and answers
// of every method, server errors on confirmable and non-confirmable
// transfers, paths at the length limit, time-outs, 4.01 and reconnect,
// the services, and disconnect.
TEST(VlkCloudCoap, TransportAndServicesAgainstTheCloudEndpoint) {
  g_env = new cloud_env::env;
  const std::string certs = g_env->certs;
  // The endpoint must be listening before anything in the kernel tries to connect.
  ASSERT_TRUE(g_env->start()) << "cloud peer could not bind " << g_env->addr;
  // The reference stays valid until g_env->peer is reset at the end of the test.
  peers::cloud_peer &peer = *g_env->peer;

  run_real([&] {
    // The private key is what the modem signs the JWT with, and the CA chain is what it checks the
    // endpoint's certificate against. Both are stored under the same tag.
    ASSERT_EQ(sim_modem_cred_write(kTag, SIM_MODEM_CRED_PRIVATE_KEY, g_env->device_key), 0);
    ASSERT_EQ(sim_modem_cred_write(kTag, SIM_MODEM_CRED_CA_CHAIN, read_file(certs + "/cloud_ca.pem")), 0);

    ASSERT_EQ(vlk_modem_at_printf("AT+CFUN=1"), 0);
    settle();
    // Before init nothing connects; disconnect without a socket changes nothing.
    EXPECT_EQ(vlk_cloud_coap_connect(nullptr), -EACCES);
    EXPECT_EQ(vlk_cloud_coap_disconnect(), -ENOTCONN);
    ASSERT_EQ(vlk_cloud_coap_init(), 0);
    // Init prepares the transport without connecting it.
    EXPECT_FALSE(vlk_cloud_coap_is_connected());

    // Any service while not connected: -EACCES and no traffic.
    peer.clear();
    EXPECT_EQ(vlk_cloud_coap_shadow_state_update("{}"), -EACCES);
    vlk_cloud_obj none{};
    // The connection is checked before the object: the same kind of empty object gives -ENOTSUP
    // further down, once connected.
    EXPECT_EQ(vlk_cloud_coap_obj_send(&none, true), -EACCES);
    EXPECT_TRUE(peer.requests().empty());

    // A rejected JWT: -EACCES, socket closed.
    peer.reject_jwt(true);
    // The rejection stays in force until it is switched off below, so it covers exactly this one
    // connect.
    log_capture::clear();
    EXPECT_EQ(vlk_cloud_coap_connect(nullptr), -EACCES);
    EXPECT_FALSE(vlk_cloud_coap_is_connected());
    EXPECT_EQ(vlk_cloud_coap_disconnect(), -ENOTCONN) << "the socket is closed after a failed authentication";
    peer.reject_jwt(false);

    // No signing key in the modem: JWT generation fails, nothing is
    // posted and the socket is closed.
    ASSERT_EQ(sim_modem_cred_delete(kTag, SIM_MODEM_CRED_PRIVATE_KEY), 0);
    peer.clear();
    log_capture::clear();
    // Any negative value passes here; what matters are the two checks after it, that no request
    // went out and no socket stayed open.
    EXPECT_LT(vlk_cloud_coap_connect(nullptr), 0);
    EXPECT_TRUE(peer.requests().empty());
    EXPECT_EQ(vlk_cloud_coap_disconnect(), -ENOTCONN);
    // The key goes back in, otherwise the next connect could not sign its JWT either.
    ASSERT_EQ(sim_modem_cred_write(kTag, SIM_MODEM_CRED_PRIVATE_KEY, g_env->device_key), 0);

    // A good JWT: authenticated; the JWT went as text/plain with the query.
    peer.clear();
    // Reply codes are CoAP codes as one number, class * 32 + detail: 68 is 2.04, 69 is 2.05, 128
    // is 4.00, 129 is 4.01 and 132 is 4.04.
    peer.set_handler([](const peer_request &) { return peer_reply{68, ""}; });
    connect_ok();
    ASSERT_GE(peer.good_jwts(), 1);
    auto reqs = peer.requests();
    ASSERT_GE(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].path, "auth/jwt");
    EXPECT_EQ(reqs[0].method, COAP_METHOD_POST);
    // Content format 0 is text/plain; the others used in this test are 42 for octet-stream, 50 for
    // JSON and 60 for CBOR. A value of -1 means that the request did not carry the option.
    EXPECT_EQ(reqs[0].format, 0);
    EXPECT_EQ(reqs[0].accept, -1);
    EXPECT_EQ(reqs[0].type, 0) << "confirmable";
    EXPECT_NE(reqs[0].query.find("cver=hdk-v3.4.1&dver=1"), std::string::npos) << reqs[0].query;
    // rfind with position 0 matches at the very start, so mver has to be the first parameter,
    // while the pair above may stand anywhere.
    EXPECT_EQ(reqs[0].query.rfind("mver=", 0), 0u) << reqs[0].query;
    // The once-per-boot control section went to the shadow.
    bool control = false;
    // Searches all the requests made during the connect instead of relying on a fixed index.
    for (const peer_request &r : reqs) {
      control |= r.path == "state/reported" && r.method == COAP_METHOD_PATCH && r.format == 50 &&
                 r.payload.find("\"control\"") != std::string::npos;
    }
    EXPECT_TRUE(control);

    // Methods, formats and Accept as sent; answers through the callback.
    struct method_case {
      const char *name;
      std::function<int(codes *)> call;
      uint8_t method;
      int format;
      int accept;
      uint8_t type;
      const char *path;
      const char *query;
    };
    const uint8_t body[] = {1, 2, 3};
    // The get names text/plain as its format but has no payload, so no format is expected at the
    // endpoint. Accept goes out with get and fetch, and a null query arrives as an empty one.
    const method_case mcases[] = {
        {"get", [&](codes *c) { return vlk_cloud_coap_get("r/get", "a=1", nullptr, 0, COAP_CONTENT_FORMAT_TEXT_PLAIN,
                                                           COAP_CONTENT_FORMAT_APP_JSON, true, collect_cb, c); },
         COAP_METHOD_GET, -1, 50, 0, "r/get", "a=1"},
        {"fetch", [&](codes *c) { return vlk_cloud_coap_fetch("r/fetch", nullptr, body, 3, COAP_CONTENT_FORMAT_APP_CBOR,
                                                               COAP_CONTENT_FORMAT_APP_CBOR, true, collect_cb, c); },
         COAP_METHOD_FETCH, 60, 60, 0, "r/fetch", ""},
        {"post", [&](codes *c) { return vlk_cloud_coap_post("r/post", nullptr, body, 3,
                                                             COAP_CONTENT_FORMAT_APP_OCTET_STREAM, true, collect_cb, c); },
         COAP_METHOD_POST, 42, -1, 0, "r/post", ""},
        {"patch non-confirmable", [&](codes *c) { return vlk_cloud_coap_patch("r/patch", "x=y&z=w", body, 3,
                                                                               COAP_CONTENT_FORMAT_APP_JSON, false,
                                                                               collect_cb, c); },
         COAP_METHOD_PATCH, 50, -1, 1, "r/patch", "x=y&z=w"},
    };
    for (const method_case &mc : mcases) {
      SCOPED_TRACE(mc.name);
      // Clearing the record for each case makes the count of exactly one request meaningful.
      peer.clear();
      codes c;
      EXPECT_EQ(mc.call(&c), 0);
      reqs = peer.requests();
      ASSERT_EQ(reqs.size(), 1u);
      EXPECT_EQ(reqs[0].method, mc.method);
      EXPECT_EQ(reqs[0].format, mc.format);
      EXPECT_EQ(reqs[0].accept, mc.accept);
      EXPECT_EQ(reqs[0].type, mc.type);
      EXPECT_EQ(reqs[0].path, mc.path);
      EXPECT_EQ(reqs[0].query, mc.query);
      EXPECT_EQ(c.seen, std::vector<int>{68});
    }

    // Server errors: a confirmable 4.04 returns 0 and the callback sees 132;
    // a non-confirmable 4.00 returns 128; an unanswered one 0 after 3 s.
    peer.set_handler([](const peer_request &r) {
      if (r.path == "e/silent") {
        return peer_reply{0, ""};
      }
      return peer_reply{static_cast<uint8_t>(r.path == "e/404" ? 132 : 128), "oops"};
    });
    {
      codes c;
      EXPECT_EQ(vlk_cloud_coap_post("e/404", nullptr, body, 3, COAP_CONTENT_FORMAT_APP_JSON, true, collect_cb, &c), 0);
      EXPECT_EQ(c.seen, std::vector<int>{132});
      EXPECT_TRUE(log_capture::contains("Unexpected response: oops"));
      // The result is the positive CoAP code, not a negative errno, so a check for values below 0
      // would not notice this error.
      EXPECT_EQ(vlk_cloud_coap_post("e/400", nullptr, body, 3, COAP_CONTENT_FORMAT_APP_JSON, false, nullptr, nullptr),
                128);
      const int64_t t0 = k_uptime_get();
      EXPECT_EQ(vlk_cloud_coap_post("e/silent", nullptr, body, 3, COAP_CONTENT_FORMAT_APP_JSON, false, nullptr,
                                    nullptr), 0);
      const int64_t waited = k_uptime_get() - t0;
      // The limits leave room around the 3 s wait: 100 ms below it, and above it less than a
      // second full wait would take.
      EXPECT_GE(waited, 2900);
      EXPECT_LT(waited, 5000);
    }

    // Paths: resource?query of exactly 160 characters goes out, 161 fail
    // with -26; a resource alone is cut at 160.
    peer.set_handler([](const peer_request &) { return peer_reply{68, ""}; });
    {
      const std::string res = "p/" + std::string(100, 'r');
      // The resource has 102 characters, the question mark is one and the query has 2 + 55 = 57,
      // which makes 160. One more v gives 161.
      const std::string q160 = "q=" + std::string(160 - res.size() - 1 - 2, 'v');
      peer.clear();
      EXPECT_EQ(vlk_cloud_coap_get(res.c_str(), q160.c_str(), nullptr, 0, COAP_CONTENT_FORMAT_TEXT_PLAIN,
                                   COAP_CONTENT_FORMAT_TEXT_PLAIN, true, nullptr, nullptr), 0);
      ASSERT_EQ(peer.requests().size(), 1u);
      EXPECT_EQ(peer.requests()[0].query, q160);
      const std::string q161 = q160 + "v";
      log_capture::clear();
      EXPECT_EQ(vlk_cloud_coap_get(res.c_str(), q161.c_str(), nullptr, 0, COAP_CONTENT_FORMAT_TEXT_PLAIN,
                                   COAP_CONTENT_FORMAT_TEXT_PLAIN, true, nullptr, nullptr), -26);
      EXPECT_TRUE(log_capture::contains("Could not format string: " + res + "?" + q161));
      const std::string long_res = "l/" + std::string(200, 'x');
      peer.clear();
      // Unlike the query case, the cut is silent: the call returns 0 and the request goes out to
      // the shortened path.
      EXPECT_EQ(vlk_cloud_coap_get(long_res.c_str(), nullptr, nullptr, 0, COAP_CONTENT_FORMAT_TEXT_PLAIN,
                                   COAP_CONTENT_FORMAT_TEXT_PLAIN, true, nullptr, nullptr), 0);
      ASSERT_EQ(peer.requests().size(), 1u);
      EXPECT_EQ(peer.requests()[0].path, long_res.substr(0, 160));
    }

    // Services: the shadow, messages, location and A-GNSS.
    peer.set_handler([](const peer_request &r) {
      // Refuses messages by their format: JSON to msg/d2c falls through to 2.04, CBOR gets 4.00.
      if (r.path == "msg/d2c" && r.format == 60) {
        return peer_reply{128, ""};
      }
      if (r.path == "loc/ground-fix") {
        return peer_reply{static_cast<uint8_t>(r.query.empty() ? 69 : 132), ""};
      }
      if (r.path == "loc/agnss") {
        std::string data(1300, '\0');
        for (size_t i = 0; i < data.size(); i++) {
          data[i] = static_cast<char>(i * 7 + 1);
        }
        return peer_reply{69, data};
      }
      return peer_reply{68, ""};
    });
    {
      EXPECT_EQ(vlk_cloud_coap_shadow_state_update("{\"state\":{}}"), 0);
      vlk_cloud_obj obj{};
      obj.type = VLK_CLOUD_OBJ_TYPE_JSON;
      ASSERT_EQ(vlk_cloud_obj_msg_init(&obj, "TEMP", "DATA"), 0);
      peer.clear();
      EXPECT_EQ(vlk_cloud_coap_obj_send(&obj, true), 0);
      ASSERT_EQ(peer.requests().size(), 1u);
      EXPECT_EQ(peer.requests()[0].path, "msg/d2c");
      EXPECT_EQ(peer.requests()[0].format, 50);
      // The object was never encoded by the test, so this payload was made by the send itself.
      EXPECT_NE(peer.requests()[0].payload.find("\"appId\":\"TEMP\""), std::string::npos);
      EXPECT_EQ(obj.enc_src, VLK_CLOUD_ENC_SRC_NONE) << "data encoded by the send is freed by it";
      vlk_cloud_obj_free(&obj);

      vlk_cloud_obj bulk{};
      bulk.type = VLK_CLOUD_OBJ_TYPE_JSON;
      // An array as the top-level value is what selects the bulk path; it may be empty.
      bulk.json = cJSON_CreateArray();
      peer.clear();
      EXPECT_EQ(vlk_cloud_coap_obj_send(&bulk, false), 0);
      ASSERT_EQ(peer.requests().size(), 1u);
      EXPECT_EQ(peer.requests()[0].path, "msg/d2c/bulk");
      vlk_cloud_obj_free(&bulk);

      vlk_cloud_obj undefined{};
      // This time the transport is connected, so the missing type is what stops the send.
      EXPECT_EQ(vlk_cloud_coap_obj_send(&undefined, true), -ENOTSUP);

      vlk_cloud_obj pre{};
      pre.type = VLK_CLOUD_OBJ_TYPE_COAP_CBOR;
      // 0xA0 is an empty CBOR map. Being marked as pre-encoded, the bytes are sent as they are and
      // stay the caller's, so nothing is freed afterwards.
      static const uint8_t cbor[] = {0xA0};
      pre.enc_src = VLK_CLOUD_ENC_SRC_PRE_ENCODED;
      pre.encoded_data = {1, cbor};
      EXPECT_EQ(vlk_cloud_coap_obj_send(&pre, true), 128) << "a CBOR message answered 4.00";

      // The same 4.00 for a shadow update is -EIO.
      peer.set_handler([](const peer_request &) { return peer_reply{128, ""}; });
      EXPECT_EQ(vlk_cloud_coap_shadow_state_update("{}"), -EIO);
    }
    peer.set_handler([](const peer_request &r) {
      if (r.path == "loc/ground-fix") {
        // The query decides the outcome: the request without a configuration succeeds and those
        // with one get 4.04.
        return peer_reply{static_cast<uint8_t>(r.query.empty() ? 69 : 132), ""};
      }
      std::string data(1300, '\0');
      for (size_t i = 0; i < data.size(); i++) {
        data[i] = static_cast<char>(i * 7 + 1);
      }
      return peer_reply{69, data};
    });
    {
      lte_lc_cells_info cells{};
      cells.current_cell.mcc = 244;
      cells.current_cell.mnc = 91;
      cells.current_cell.tac = 0x1234;
      cells.current_cell.id = 0x5678;
      cells.current_cell.earfcn = 6300;
      cells.current_cell.rsrp = 50;
      cells.current_cell.rsrq = 20;
      vlk_cloud_location_result res{};
      // The last member is the configuration; while it is null, no query is sent.
      vlk_cloud_coap_location_request lreq{&cells, nullptr, nullptr};
      peer.clear();
      EXPECT_EQ(vlk_cloud_coap_location_get(&lreq, &res), 0);
      EXPECT_EQ(res.type, LOCATION_TYPE__INVALID) << "2.05 without payload";
      ASSERT_EQ(peer.requests().size(), 1u);
      EXPECT_EQ(peer.requests()[0].method, COAP_METHOD_FETCH);
      EXPECT_EQ(peer.requests()[0].format, 60);
      EXPECT_EQ(peer.requests()[0].accept, 60);

      struct q_case {
        vlk_cloud_location_config cfg;
        const char *query;
      };
      // With all three settings true only hiConf appears, so doReply and fallback are sent when
      // false and hiConf when true.
      const q_case qcases[] = {
          {{false, true, false}, "doReply=false&fallback=false&hiConf=true"},
          {{true, true, true}, "hiConf=true"},
      };
      for (const q_case &qc : qcases) {
        // The request keeps a pointer to the configuration, which lives in qcases and so outlasts
        // the call.
        lreq.config = &qc.cfg;
        peer.clear();
        EXPECT_EQ(vlk_cloud_coap_location_get(&lreq, &res), 132) << qc.query;
        ASSERT_EQ(peer.requests().size(), 1u);
        EXPECT_EQ(peer.requests()[0].path, "loc/ground-fix");
        EXPECT_EQ(peer.requests()[0].query, qc.query);
      }

      vlk_modem_gnss_agnss_data_frame frame{};
      frame.data_flags = 1;
      frame.system_count = 1;
      frame.system[0].system_id = 1;
      frame.system[0].sv_mask_ephe = 0xFFFFFFFF;
      vlk_cloud_coap_agnss_request areq{VLK_CLOUD_COAP_AGNSS_REQ_CUSTOM, &frame, nullptr, false, 0};
      // The answer has 1300 bytes: the first buffer holds all of it, the second runs out during
      // the second block.
      std::vector<char> big(2048), small(1000);
      vlk_cloud_coap_agnss_result ares{big.data(), big.size(), 0};
      EXPECT_EQ(vlk_cloud_coap_agnss_data_get(&areq, &ares), 0);
      // Blocks carry 512 bytes, so the answer arrives as 512 + 512 + 276.
      ASSERT_EQ(ares.agnss_sz, 1300u) << "three blocks";
      bool same = true;
      for (size_t i = 0; i < 1300; i++) {
        same &= big[i] == static_cast<char>(i * 7 + 1);
      }
      EXPECT_TRUE(same);
      // The peer answers block 1 twice: counted once.
      peer.repeat_block(1);
      peer.clear();
      // Wipes the data of the previous download, which would otherwise satisfy the comparison
      // below by itself.
      std::fill(big.begin(), big.end(), '\0');
      vlk_cloud_coap_agnss_result rres{big.data(), big.size(), 0};
      EXPECT_EQ(vlk_cloud_coap_agnss_data_get(&areq, &rres), 0);
      // Three blocks and one repetition make four requests, while the size stays at 1300 because
      // the repeated block is not added again.
      EXPECT_EQ(peer.requests().size(), 4u) << "block 1 asked for again";
      EXPECT_EQ(rres.agnss_sz, 1300u) << "block 1 came twice";
      same = true;
      for (size_t i = 0; i < 1300; i++) {
        same &= big[i] == static_cast<char>(i * 7 + 1);
      }
      EXPECT_TRUE(same);
      vlk_cloud_coap_agnss_result sres{small.data(), small.size(), 0};
      log_capture::clear();
      EXPECT_EQ(vlk_cloud_coap_agnss_data_get(&areq, &sres), -ENOBUFS);
      // After the first block 512 bytes are used, and the second would need 1024 of the 1000
      // available. A non-zero size therefore does not mean that the data is complete; the return
      // value has to be checked.
      EXPECT_EQ(sres.agnss_sz, 512u) << "only the block that fitted";
      EXPECT_TRUE(log_capture::contains("Received A-GNSS data cannot fit in result buffer"));
    }

    // A 4.01 to any request: not connected until the next connect, which
    // makes a fresh DTLS connection.
    peer.set_handler([](const peer_request &) { return peer_reply{129, ""}; });
    {
      codes c;
      EXPECT_EQ(vlk_cloud_coap_get("any", nullptr, nullptr, 0, COAP_CONTENT_FORMAT_TEXT_PLAIN,
                                   COAP_CONTENT_FORMAT_TEXT_PLAIN, true, collect_cb, &c), 0);
      // The request itself counts as successful; the 4.01 shows in the callback and in the
      // connection state that changes with it.
      EXPECT_EQ(c.seen, std::vector<int>{129});
      EXPECT_FALSE(vlk_cloud_coap_is_connected());
      EXPECT_EQ(vlk_cloud_coap_shadow_state_update("{}"), -EACCES);
      peer.set_handler([](const peer_request &) { return peer_reply{68, ""}; });
      // Taken before the reconnect, so the comparison below counts the DTLS sessions this one
      // connect makes.
      const int sessions = peer.sessions();
      log_capture::clear();
      connect_ok();
      EXPECT_TRUE(log_capture::contains("Unable to resume CoAP connection."));
      EXPECT_EQ(peer.sessions(), sessions + 1);
    }

    EXPECT_EQ(vlk_cloud_coap_disconnect(), 0);
    EXPECT_FALSE(vlk_cloud_coap_is_connected());
    // The first disconnect closed the socket, so a second one has nothing left to close.
    EXPECT_EQ(vlk_cloud_coap_disconnect(), -ENOTCONN);
  });
  // Stops the endpoint once the kernel run is over; the peer reference above must not be used
  // after this.
  g_env->peer.reset();
}

TEST(VlkCloudCoap, ProxyUri) {
  // The URI has 11 characters, 8 for the scheme and 3 for h/p, and the NUL makes 12. With a size
  // of 11 the text would fit but not its NUL.
  char uri[12];
  EXPECT_EQ(vlk_cloud_coap_transport_proxy_dl_uri_get(uri, sizeof(uri), "h", "p"), 0);
  EXPECT_STREQ(uri, "https://h/p");
  EXPECT_EQ(vlk_cloud_coap_transport_proxy_dl_uri_get(uri, 11, "h", "p"), -E2BIG);
}

}  // namespace
