// Cloud data objects: the memory hooks, JSON and CBOR message objects and
// their encodings, the GNSS message builder, the shadow sections and the
// service's error messages.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "cloud_test.h"
#include "log_capture.h"
#include "rtos/errno.h"
#include "vlk_cloud_codec.h"

namespace {

using namespace cloud_test;

// Counts calls to both allocation hooks. CloudMemory sets it back to 0 while g_frees runs on, so
// g_allocs - g_frees has a meaning only when compared with an earlier value of itself.
int g_allocs;
void *count_malloc(size_t n) {
  g_allocs++;
  return std::malloc(n);
}
void *count_calloc(size_t c, size_t n) {
  g_allocs++;
  return std::calloc(c, n);
}
int g_frees;
// A call with a null pointer is counted too and would upset the balance with g_allocs.
void count_free(void *p) {
  g_frees++;
  std::free(p);
}
// The members are in the order malloc, calloc, free.
const vlk_cloud_os_mem_hooks kCountingHooks = {count_malloc, count_calloc, count_free};

// The encoded text of a JSON object (freed again).
std::string json_text(vlk_cloud_obj &obj) {
  EXPECT_EQ(vlk_cloud_obj_cloud_encode(&obj), 0);
  // The text is copied by its length before the encoding is freed. The object's tree stays, so the
  // caller still has to free the object.
  std::string s(static_cast<const char *>(obj.encoded_data.ptr), obj.encoded_data.len);
  EXPECT_EQ(vlk_cloud_obj_cloud_encoded_free(&obj), 0);
  return s;
}

// A JSON object without content; vlk_cloud_obj_init or vlk_cloud_obj_msg_init has to give it a
// tree before values can be added.
vlk_cloud_obj json_obj() {
  vlk_cloud_obj o{};
  o.type = VLK_CLOUD_OBJ_TYPE_JSON;
  return o;
}
// A CBOR object without content. It gets its record from a message function, as vlk_cloud_obj_init
// does not support this type.
vlk_cloud_obj cbor_obj() {
  vlk_cloud_obj o{};
  o.type = VLK_CLOUD_OBJ_TYPE_COAP_CBOR;
  return o;
}

// All values are filled in whatever the flags say, so a field sent in spite of a cleared flag
// would be seen. The numbers are exact in binary, which allows comparing them and their text
// without a tolerance.
vlk_cloud_gnss_pvt position(bool alt, bool spd, bool hdg) {
  vlk_cloud_gnss_pvt p{};
  p.lat = 61.25;
  p.lon = 23.5;
  p.accuracy = 4.5f;
  p.alt = 110.0f;
  p.speed = 1.5f;
  p.heading = 90.0f;
  p.has_alt = alt;
  p.has_speed = spd;
  p.has_heading = hdg;
  return p;
}

// Runs first: from here on the cloud client and cJSON allocate through
// the counting hooks, and a later init without hooks changes nothing.
TEST(CloudMemory, HooksCarryEveryAllocationAndInitIsEffectiveOnce) {
  in_kernel([] {
    // The hooks go in before the codec is initialised and before anything is allocated, so blocks
    // are allocated and freed through the same set.
    vlk_cloud_os_mem_hooks_init(&kCountingHooks);
    EXPECT_EQ(vlk_cloud_codec_init(nullptr), 0);
    // Drops what the initialisation allocated, so the next check counts the message alone.
    g_allocs = 0;
    vlk_cloud_obj c = cbor_obj();
    ASSERT_EQ(vlk_cloud_obj_msg_init(&c, "APP", nullptr), 0);
    EXPECT_EQ(g_allocs, 2) << "record and app id";
    ASSERT_EQ(vlk_cloud_obj_free(&c), 0);
    vlk_cloud_obj j = json_obj();
    g_allocs = 0;
    ASSERT_EQ(vlk_cloud_obj_init(&j), 0);
    // How many blocks cJSON takes is its own affair, so one is enough to show that it uses the
    // hooks.
    EXPECT_GE(g_allocs, 1) << "cJSON through the hooks";
    EXPECT_EQ(vlk_cloud_obj_free(&j), 0);
    // Freeing null must simply return.
    vlk_cloud_free(nullptr);
  });
}

TEST(CloudObjects, JsonMessageShapes) {
  in_kernel([] {
    vlk_cloud_obj o = json_obj();
    ASSERT_EQ(vlk_cloud_obj_msg_init(&o, "TEMP", "DATA"), 0);
    // An object that already has content is refused, by the message function as well as by the
    // plain init, and is left as it was.
    EXPECT_EQ(vlk_cloud_obj_msg_init(&o, "TEMP", nullptr), -EMSGSIZE);
    EXPECT_EQ(vlk_cloud_obj_init(&o), -EMSGSIZE);
    // A time in milliseconds does not fit 32 bits. cJSON keeps numbers as doubles, which hold
    // whole numbers exactly up to 2^53, so every digit must come back in the text.
    ASSERT_EQ(vlk_cloud_obj_ts_add(&o, 1797336000123LL), 0);
    // The last argument chooses the place: true puts the value under "data", false at the top
    // level, as seq shows in the text below.
    ASSERT_EQ(vlk_cloud_obj_num_add(&o, "value", 21.5, true), 0);
    ASSERT_EQ(vlk_cloud_obj_str_add(&o, "unit", "C", true), 0);
    ASSERT_EQ(vlk_cloud_obj_num_add(&o, "seq", 3, false), 0);
    EXPECT_EQ(vlk_cloud_obj_str_add(&o, nullptr, "C", false), -EINVAL);
    vlk_cloud_obj inner = json_obj();
    ASSERT_EQ(vlk_cloud_obj_init(&inner), 0);
    ASSERT_EQ(vlk_cloud_obj_str_add(&inner, "id", "x", false), 0);
    // Adding hands the tree over to o, so inner needs no free of its own and o frees both.
    ASSERT_EQ(vlk_cloud_obj_object_add(&o, "meta", &inner, true), 0);
    EXPECT_EQ(inner.json, nullptr) << "the tree moved";
    EXPECT_FALSE(vlk_cloud_obj_bulk_check(&o));
    EXPECT_EQ(json_text(o),
              R"({"appId":"TEMP","messageType":"DATA","ts":1797336000123,"data":{"value":21.5,"unit":"C","meta":{"id":"x"}},"seq":3})");
    EXPECT_EQ(vlk_cloud_obj_free(&o), 0);
    EXPECT_EQ(o.json, nullptr);

    vlk_cloud_obj empty = json_obj();
    // The type is set but there is no tree, which is reported as -ENOENT by the adding functions
    // and by the encoder.
    EXPECT_EQ(vlk_cloud_obj_ts_add(&empty, 1), -ENOENT);
    EXPECT_EQ(vlk_cloud_obj_num_add(&empty, "a", 1, false), -ENOENT);
    EXPECT_EQ(vlk_cloud_obj_cloud_encode(&empty), -ENOENT);
    EXPECT_EQ(vlk_cloud_obj_cloud_encoded_free(&empty), -EACCES);
    // Only an encoding made by the library may be freed through it. These bytes are a string
    // literal, so the call must refuse and leave pointer and length alone.
    empty.enc_src = VLK_CLOUD_ENC_SRC_PRE_ENCODED;
    empty.encoded_data = {3, "abc"};
    EXPECT_EQ(vlk_cloud_obj_cloud_encoded_free(&empty), -EACCES) << "caller's bytes are not freed";
    EXPECT_EQ(empty.encoded_data.len, 3u);
  });
}

TEST(CloudObjects, CborMessageHoldsOneValue) {
  in_kernel([] {
    struct num_case {
      double val;
      vlk_cloud_data_type type;
    };
    // Whole numbers within the range of an int are stored as such and all others as doubles. 1e12
    // lies above 2147483647 and -3e9 below -2147483648, so both stay doubles although they are
    // whole.
    const num_case nums[] = {{42.0, VLK_CLOUD_DATA_TYPE_INT},
                             {42.5, VLK_CLOUD_DATA_TYPE_DOUBLE},
                             {-7.0, VLK_CLOUD_DATA_TYPE_INT},
                             {-7.5, VLK_CLOUD_DATA_TYPE_DOUBLE},
                             {1e12, VLK_CLOUD_DATA_TYPE_DOUBLE}, /* whole, but beyond an int */
                             {-3e9, VLK_CLOUD_DATA_TYPE_DOUBLE}};
    for (const num_case &n : nums) {
      vlk_cloud_obj o = cbor_obj();
      ASSERT_EQ(vlk_cloud_obj_msg_init(&o, "NUM", nullptr), 0);
      // The record has no place for a key or a data section, so both arguments are without effect
      // here.
      ASSERT_EQ(vlk_cloud_obj_num_add(&o, "ignored", n.val, true), 0) << n.val;
      EXPECT_EQ(o.coap_cbor->type, n.type) << n.val;
      if (n.type == VLK_CLOUD_DATA_TYPE_INT) {
        EXPECT_EQ(o.coap_cbor->int_val, static_cast<int>(n.val));
      } else {
        EXPECT_EQ(o.coap_cbor->double_val, n.val);
      }
      // The one value slot is taken, so a number, a string or a position is refused alike.
      EXPECT_EQ(vlk_cloud_obj_num_add(&o, "x", 1, false), -EMSGSIZE) << "a second value";
      EXPECT_EQ(vlk_cloud_obj_str_add(&o, "x", "s", false), -EMSGSIZE);
      const vlk_cloud_gnss_pvt p = position(false, false, false);
      EXPECT_EQ(vlk_cloud_obj_pvt_add(&o, &p), -EMSGSIZE);
      EXPECT_EQ(vlk_cloud_obj_free(&o), 0);
    }
    vlk_cloud_obj o = cbor_obj();
    log_capture::clear();
    ASSERT_EQ(vlk_cloud_obj_msg_init(&o, "TXT", "DATA"), 0);
    EXPECT_TRUE(log_capture::contains("msg_type is not used for VLK_CLOUD_OBJ_TYPE_COAP_CBOR"));
    EXPECT_EQ(vlk_cloud_obj_msg_init(&o, "TXT", nullptr), -EMSGSIZE);
    // A null key is accepted for CBOR, whereas the JSON form returns -EINVAL for it.
    ASSERT_EQ(vlk_cloud_obj_str_add(&o, nullptr, "hi", false), 0);
    ASSERT_EQ(vlk_cloud_obj_ts_add(&o, 5), 0);
    ASSERT_EQ(vlk_cloud_obj_cloud_encode(&o), 0);
    EXPECT_EQ(o.enc_src, VLK_CLOUD_ENC_SRC_CLOUD_ENCODED);
    const bytes got(static_cast<const uint8_t *>(o.encoded_data.ptr),
                    static_cast<const uint8_t *>(o.encoded_data.ptr) + o.encoded_data.len);
    // BF opens a map of indefinite length and FF closes it. Key 1 holds the three-character text
    // TXT, key 2 the text hi and key 3 the time stamp 5.
    EXPECT_EQ(hex(got), hex({0xBF, 0x01, 0x63, 'T', 'X', 'T', 0x02, 0x62, 'h', 'i', 0x03, 0x05, 0xFF}));
    EXPECT_EQ(vlk_cloud_obj_cloud_encoded_free(&o), 0);
    EXPECT_EQ(o.enc_src, VLK_CLOUD_ENC_SRC_NONE);
    EXPECT_EQ(vlk_cloud_obj_cloud_encoded_free(&o), -EACCES) << "freed once";
    EXPECT_EQ(vlk_cloud_obj_free(&o), 0);

    // Functions of the JSON form only, and objects of no known type.
    vlk_cloud_obj c = cbor_obj();
    vlk_cloud_obj other = json_obj();
    EXPECT_EQ(vlk_cloud_obj_init(&c), -ENOTSUP);
    EXPECT_EQ(vlk_cloud_obj_reset(&c), -ENOTSUP);
    EXPECT_EQ(vlk_cloud_obj_object_add(&c, "k", &other, false), -ENOTSUP);
    EXPECT_FALSE(vlk_cloud_obj_bulk_check(&c));
    // An object without a type gets -EBADF from the position and GNSS functions, but -ENOTSUP from
    // init and free.
    vlk_cloud_obj none{};
    const vlk_cloud_gnss_pvt p = position(false, false, false);
    vlk_modem_gnss_pvt_data_frame frame{};
    vlk_cloud_gnss_data g{};
    g.type = VLK_CLOUD_GNSS_TYPE_PVT;
    EXPECT_EQ(vlk_cloud_obj_pvt_add(&none, &p), -EBADF);
    EXPECT_EQ(vlk_cloud_obj_modem_pvt_add(&none, &frame), -EBADF);
    EXPECT_EQ(vlk_cloud_obj_gnss_msg_create(&none, &g), -EBADF);
    EXPECT_EQ(vlk_cloud_obj_modem_pvt_add(&c, &frame), -ENOTSUP);
    EXPECT_EQ(vlk_cloud_obj_init(&none), -ENOTSUP);
    EXPECT_EQ(vlk_cloud_obj_free(&none), -ENOTSUP);
    EXPECT_EQ(vlk_cloud_obj_init(nullptr), -EINVAL);
    EXPECT_EQ(vlk_cloud_obj_msg_init(&c, nullptr, nullptr), -EINVAL);
  });
}

// Encoding an object again replaces its encoding: the first one is freed,
// so that one encoded_free leaves nothing behind.
TEST(CloudObjects, EncodingAgainReplacesTheEncoding) {
  in_kernel([] {
    // Installs the hooks here as well, so the counts hold when this test runs without CloudMemory
    // before it.
    vlk_cloud_os_mem_hooks_init(&kCountingHooks);
    for (vlk_cloud_obj o : {json_obj(), cbor_obj()}) {
      SCOPED_TRACE(o.type == VLK_CLOUD_OBJ_TYPE_JSON ? "JSON" : "CBOR");
      // Blocks in use before the test; the same number must be left at the end.
      const int live = g_allocs - g_frees;
      ASSERT_EQ(vlk_cloud_obj_msg_init(&o, "TXT", o.type == VLK_CLOUD_OBJ_TYPE_JSON ? "DATA" : nullptr), 0);
      ASSERT_EQ(vlk_cloud_obj_str_add(&o, "val", "hi", false), 0);
      ASSERT_EQ(vlk_cloud_obj_cloud_encode(&o), 0);
      // A copy is needed, because the second encode frees the bytes the object points to now.
      const std::string first(static_cast<const char *>(o.encoded_data.ptr), o.encoded_data.len);
      ASSERT_EQ(vlk_cloud_obj_cloud_encode(&o), 0);
      EXPECT_EQ(std::string(static_cast<const char *>(o.encoded_data.ptr), o.encoded_data.len), first);
      EXPECT_EQ(vlk_cloud_obj_cloud_encoded_free(&o), 0);
      EXPECT_EQ(vlk_cloud_obj_free(&o), 0);
      // If the second encode dropped the first buffer without freeing it, this difference would be
      // one higher than at the start.
      EXPECT_EQ(g_allocs - g_frees, live) << "blocks left behind";
    }
  });
}

TEST(CloudGnssMessage, JsonMessagesFromPositionsAndSentences) {
  in_kernel([] {
    struct gnss_case {
      const char *what;
      vlk_cloud_gnss_data data;
      std::string json;
    };
    // Holds the same values as position(), so the two kinds of position message differ in which
    // optional fields they send.
    vlk_modem_gnss_pvt_data_frame frame{};
    frame.latitude = 61.25;
    frame.longitude = 23.5;
    frame.accuracy = 4.5f;
    frame.altitude = 110.0f;
    frame.speed = 1.5f;
    frame.heading = 90.0f;
    vlk_modem_gnss_nmea_data_frame nmea{};
    std::strcpy(nmea.nmea_str, "$GPGGA,1*4F\r\n");
    vlk_cloud_gnss_data pvt{};
    pvt.type = VLK_CLOUD_GNSS_TYPE_PVT;
    pvt.ts_ms = 1797336000123LL;
    pvt.pvt = position(true, false, true);
    vlk_cloud_gnss_data no_ts = pvt;
    // A time stamp of 0 stands for none, and the message then has no ts at all.
    no_ts.ts_ms = 0;
    no_ts.pvt = position(false, false, false);
    vlk_cloud_gnss_data mdm_pvt{};
    mdm_pvt.type = VLK_CLOUD_GNSS_TYPE_MODEM_PVT;
    mdm_pvt.ts_ms = 10;
    // The message data points to the frame and does not own it, so the frame must live until the
    // message has been created. The same goes for the sentence frame below.
    mdm_pvt.mdm_pvt = &frame;
    vlk_cloud_gnss_data text{};
    text.type = VLK_CLOUD_GNSS_TYPE_NMEA;
    text.nmea.sentence = "$GPRMC,x*00";
    vlk_cloud_gnss_data mdm_nmea{};
    mdm_nmea.type = VLK_CLOUD_GNSS_TYPE_MODEM_NMEA;
    mdm_nmea.mdm_nmea = &nmea;
    const gnss_case cases[] = {
        {"position", pvt,
         R"({"appId":"GNSS","messageType":"DATA","ts":1797336000123,"data":{"lon":23.5,"lat":61.25,"acc":4.5,"alt":110,"hdg":90}})"},
        {"no time stamp", no_ts, R"({"appId":"GNSS","messageType":"DATA","data":{"lon":23.5,"lat":61.25,"acc":4.5}})"},
        {"modem position: every field", mdm_pvt,
         R"({"appId":"GNSS","messageType":"DATA","ts":10,"data":{"lon":23.5,"lat":61.25,"acc":4.5,"alt":110,"spd":1.5,"hdg":90}})"},
        {"sentence", text, R"({"appId":"GNSS","messageType":"DATA","data":"$GPRMC,x*00"})"},
        {"modem sentence", mdm_nmea, R"({"appId":"GNSS","messageType":"DATA","data":"$GPGGA,1*4F\r\n"})"},
    };
    for (const gnss_case &c : cases) {
      vlk_cloud_obj o = json_obj();
      ASSERT_EQ(vlk_cloud_obj_gnss_msg_create(&o, &c.data), 0) << c.what;
      EXPECT_EQ(json_text(o), c.json) << c.what;
      EXPECT_EQ(vlk_cloud_obj_free(&o), 0);
    }
  });
}

TEST(CloudGnssMessage, FailuresFreeTheObjectsContent) {
  in_kernel([] {
    // There is no NUL anywhere in the 83 bytes, so the length limit has to end the search for one;
    // the result is -EFBIG.
    char unterminated[83];
    std::memset(unterminated, 'A', sizeof(unterminated));
    vlk_cloud_gnss_data nmea{};
    nmea.type = VLK_CLOUD_GNSS_TYPE_NMEA;
    nmea.ts_ms = 5;
    nmea.nmea.sentence = unterminated;
    vlk_cloud_gnss_data null_sentence = nmea;
    null_sentence.nmea.sentence = nullptr;
    vlk_cloud_gnss_data invalid{};
    invalid.type = VLK_CLOUD_GNSS_TYPE_INVALID;
    const std::pair<const vlk_cloud_gnss_data *, int> cases[] = {
        {&nmea, -EFBIG}, {&null_sentence, -EINVAL}, {&invalid, -EPROTO}};
    for (const auto &[data, err] : cases) {
      vlk_cloud_obj o = json_obj();
      EXPECT_EQ(vlk_cloud_obj_gnss_msg_create(&o, data), err);
      // After a failure the caller has nothing to free, although the message had already been
      // started on the object.
      EXPECT_EQ(o.json, nullptr) << "content freed";
    }
    // CBOR takes positions only.
    vlk_cloud_obj c = cbor_obj();
    EXPECT_EQ(vlk_cloud_obj_gnss_msg_create(&c, &nmea), -ENOTSUP);
    EXPECT_EQ(c.coap_cbor, nullptr);
    // A message on an object with content is refused and the content stays.
    vlk_cloud_obj full = json_obj();
    ASSERT_EQ(vlk_cloud_obj_init(&full), 0);
    // The object is checked before anything is created, so the clean-up on failure does not touch
    // content that was there before. The caller still owns it and frees it below.
    EXPECT_EQ(vlk_cloud_obj_gnss_msg_create(&full, &nmea), -EMSGSIZE);
    EXPECT_NE(full.json, nullptr);
    EXPECT_EQ(vlk_cloud_obj_free(&full), 0);
    EXPECT_EQ(vlk_cloud_obj_gnss_msg_create(&full, nullptr), -EINVAL);
  });
}

TEST(CloudGnssMessage, CborPositionMessagesUpToTheLargest) {
  in_kernel([] {
    struct size_case {
      bool alt, spd, hdg;
      int err;
      size_t len;
    };
    // Every flag adds 10 bytes, a one-byte key and a nine-byte double, so one, two and three
    // optional fields turn 51 into 61, 71 and 81.
    const size_case cases[] = {
        {false, false, false, 0, 51},
        {true, false, false, 0, 61},
        /* altitude and heading, as every fix with a heading is sent */
        {true, false, true, 0, 71},
        {false, true, true, 0, 71},
        {true, true, true, 0, 81},  /* the largest message */
    };
    for (const size_case &c : cases) {
      vlk_cloud_gnss_data g{};
      g.type = VLK_CLOUD_GNSS_TYPE_PVT;
      // The time stamp is larger than 32 bits and so takes the longest integer form, nine bytes,
      // which the largest message has to have room for.
      g.ts_ms = 1797336000123LL;
      g.pvt = position(c.alt, c.spd, c.hdg);
      vlk_cloud_obj o = cbor_obj();
      ASSERT_EQ(vlk_cloud_obj_gnss_msg_create(&o, &g), 0);
      ASSERT_NE(o.coap_cbor, nullptr);
      EXPECT_STREQ(o.coap_cbor->app_id, "GNSS");
      EXPECT_EQ(o.coap_cbor->type, VLK_CLOUD_DATA_TYPE_PVT);
      EXPECT_EQ(o.coap_cbor->ts, 1797336000123LL);
      EXPECT_EQ(o.coap_cbor->pvt->lat, 61.25);
      EXPECT_EQ(vlk_cloud_obj_cloud_encode(&o), c.err);
      EXPECT_EQ(o.encoded_data.len, c.len);
      EXPECT_EQ(o.enc_src, c.err ? VLK_CLOUD_ENC_SRC_NONE : VLK_CLOUD_ENC_SRC_CLOUD_ENCODED);
      if (!c.err) {
        EXPECT_EQ(vlk_cloud_obj_cloud_encoded_free(&o), 0);
      }
      EXPECT_EQ(vlk_cloud_obj_free(&o), 0);
    }
  });
}

TEST(CloudShadow, ControlAndInfoSections) {
  in_kernel([] {
    // Starts as true, so the false expected below proves that the call wrote the field.
    vlk_cloud_ctrl_data ctrl{true};
    vlk_cloud_device_control_get(&ctrl);
    EXPECT_FALSE(ctrl.memfault_enabled);
    char *text = nullptr;
    ASSERT_EQ(vlk_cloud_shadow_control_response_encode(&ctrl, true, &text), 0);
    EXPECT_STREQ(text, R"({"control":{"memfaultEn":false}})");
    // The encoder allocates the text and the caller has to give it back.
    cJSON_free(text);
    vlk_cloud_obj o = json_obj();
    ASSERT_EQ(vlk_cloud_obj_init(&o), 0);
    // Adds its section to the tree passed in. The version argument leaves no trace in the expected
    // text, which has the connection information alone.
    ASSERT_EQ(vlk_cloud_enabled_info_sections_json_encode(o.json, "1.0.0"), 0);
    EXPECT_EQ(json_text(o), R"({"device":{"connectionInfo":{"protocol":"CoAP","method":"LTE"}}})");
    EXPECT_EQ(vlk_cloud_obj_free(&o), 0);
  });
}

TEST(CloudErrorMessage, DecodingTable) {
  in_kernel([] {
    // A null app_id or msg_type is not compared. A std::string holds the input, because one row
    // has a NUL in the middle and needs an explicit length.
    struct err_case {
      std::string buf;
      const char *app_id;
      const char *msg_type;
      int rc;
      int err;
    };
    // The results tell three failures apart: -ENODATA for text that is not JSON, -ENOMSG for JSON
    // without an err member and -EBADMSG for an err that is not a number. With -ENOENT the ids do
    // not match, yet the number is still delivered.
    const err_case cases[] = {
        {R"({"err": 40410})", nullptr, nullptr, 0, 40410},
        {R"({"err":40410,"appId":"AGNSS","messageType":"DATA"})", "AGNSS", "DATA", 0, 40410},
        {R"({"err":40410,"appId":"AGNSS","messageType":"DATA"})", "GROUND_FIX", "DATA", -ENOENT, 40410},
        {R"({"err":40410,"appId":"AGNSS"})", "AGNSS", "DATA", -ENOENT, 40410},
        {R"({"err":40410,"messageType":"DATA","appId":null})", nullptr, "DATA", 0, 40410},
        {R"({"err":"x"})", nullptr, nullptr, -EBADMSG, 0},
        // Numbers the service may send beyond the named ones come through.
        {R"({"err":76707})", nullptr, nullptr, 0, 76707},
        {R"({"err":-2000000000})", nullptr, nullptr, 0, -2000000000},
        {R"({"error":1})", nullptr, nullptr, -ENOMSG, 0},
        {"[1,2]", nullptr, nullptr, -ENOMSG, 0},
        {"not json", nullptr, nullptr, -ENODATA, 0},
        {"", nullptr, nullptr, -ENODATA, 0},
        {" \r\n{\"err\":1} \n", nullptr, nullptr, 0, 1},
        {"{\"err\":1} trailing", nullptr, nullptr, -ENODATA, 0},
        {std::string("\x01\x07\x20\x00" "1{\"err\":2}", 13), nullptr, nullptr, -ENODATA, 0},
    };
    for (const err_case &c : cases) {
      vlk_cloud_error err = VLK_CLOUD_ERROR_UNKNOWN;
      // This variant is given the length and must not depend on a terminating NUL; the one below
      // takes a plain C string.
      EXPECT_EQ(vlk_cloud_error_msg_decode_n(c.buf.data(), c.buf.size(), c.app_id, c.msg_type, &err), c.rc) << c.buf;
      EXPECT_EQ(err, c.err) << c.buf;
    }
    vlk_cloud_error err;
    EXPECT_EQ(vlk_cloud_error_msg_decode(R"({"err":40499})", nullptr, nullptr, &err), 0);
    EXPECT_EQ(err, VLK_CLOUD_ERROR_NOT_FOUND_NO_ERROR);
    EXPECT_EQ(vlk_cloud_error_msg_decode(nullptr, nullptr, nullptr, &err), -EINVAL);
    EXPECT_EQ(vlk_cloud_error_msg_decode("{}", nullptr, nullptr, nullptr), -EINVAL);
    // The log is not cleared between rows; this message belongs to the row whose err is a string.
    EXPECT_TRUE(log_capture::contains("Invalid JSON data type for error value"));
  });
}

}  // namespace
