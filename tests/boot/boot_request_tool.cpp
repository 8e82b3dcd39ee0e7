// Stages an upgrade request in a flash file the way the application does:
// the boot-control API on the file's image in a RAM flash device.
//   boot_request_tool IN OUT [--permanent]
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "boot_fixture.h"

int main(int argc, char **argv) {
  if (argc < 3) {
    std::fputs("usage: boot_request_tool IN OUT [--permanent]\n", stderr);
    return 2;
  }
  const bool permanent = argc > 3 && std::string(argv[3]) == "--permanent";
  std::ifstream in(argv[1], std::ios::binary);
  std::vector<char> mem{std::istreambuf_iterator<char>(in), {}};
  if (mem.size() != boot_test::kFlashSize) {
    std::fprintf(stderr, "boot_request_tool: %s is not a flash file\n", argv[1]);
    return 1;
  }
  std::memcpy(boot_test::g_mem, mem.data(), mem.size());
  if (z_device_init(const_cast<device *>(boot_test::flash_dev())) != 0) {
    return 1;
  }
  const int err = boot_request_upgrade_multi(0, permanent);
  const int type = mcuboot_swap_type();
  if (err != 0 || type != (permanent ? BOOT_SWAP_TYPE_PERM : BOOT_SWAP_TYPE_TEST)) {
    std::fprintf(stderr, "boot_request_tool: request %d, swap type %d\n", err, type);
    return 1;
  }
  std::ofstream out(argv[2], std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char *>(boot_test::g_mem), boot_test::kFlashSize);
  return out ? 0 : 1;
}
