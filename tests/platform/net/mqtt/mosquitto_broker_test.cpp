// The test broker wherever the build tree lies: here below a directory that
// only its owner may enter (a home directory), with the password file and
// the TLS certificates in it. Started by root, the broker must still read
// them and open every listener.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>

#include "loopback.h"
#include "mosquitto_broker.h"

namespace {

TEST(MosquittoBroker, StartsUnderAPrivateDirectory) {
  char tmpl[] = "/tmp/corvane-private-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string home = tmpl;
  ASSERT_EQ(chmod(home.c_str(), 0700), 0);
  const std::string certs = home + "/build/certs";
  const char *make_certs[] = {"/bin/sh", MAKE_TEST_CERTS, certs.c_str(), nullptr};
  ASSERT_EQ(mqtt_test::run_program(make_certs, 60000), 0);
  {
    mqtt_test::MosquittoBroker broker;
    const bool started = broker.start({home + "/build/broker", certs, "corvane", "s3cret"});
    EXPECT_TRUE(started) << broker.log();
    if (started) {
      EXPECT_TRUE(peers::loopback_accepts(broker.tls_port()));
      EXPECT_TRUE(peers::loopback_accepts(broker.auth_port()));
    }
  }
  std::error_code ec;
  std::filesystem::remove_all(home, ec);
}

}  // namespace
