// The table inside a shared object linked like a firmware image: sorted,
// complete, and separate from the loading program's own table.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "at_cmd_custom.h"

namespace {
int exe_callback(char *, size_t, char *) { return 0; }
}  // namespace

VLK_MODEM_AT_CMD_CUSTOM(ate1, "ATE1", exe_callback);

TEST(AtCmdCustomImage, SharedObjectHasItsOwnSortedTable) {
  void *so = dlopen(AT_CMD_CUSTOM_SO_PATH, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(so, nullptr) << dlerror();
  using table_fn = int (*)(const vlk_modem_at_cmd_custom **);
  auto fn = reinterpret_cast<table_fn>(dlsym(so, "at_cmd_custom_so_table"));
  ASSERT_NE(fn, nullptr);
  /* The delimiters are not exported. */
  EXPECT_EQ(dlsym(so, "_vlk_modem_at_cmd_custom_list_start"), nullptr);

  const vlk_modem_at_cmd_custom *first = nullptr;
  const int count = fn(&first);
  std::vector<std::string> cmds;
  for (int i = 0; i < count; i++) {
    cmds.emplace_back(first[i].cmd);
  }
  /* ate1, xclac, xgnss, xmemstats, xvlkprov */
  EXPECT_EQ(cmds, (std::vector<std::string>{"ATE1", "AT#XCLAC", "AT#XGNSS", "AT#XDBGSTATSMEM", "AT#XVLKPROV"}));
  EXPECT_NE(first, &ate1);
  EXPECT_EQ(first[3].cmd_strlen, 15u);

  /* The program's table holds only its own entry. */
  /* Compared as addresses: the optimiser may take a linker symbol and a
   * distinct object for different objects. */
  const auto start = reinterpret_cast<uintptr_t>(_vlk_modem_at_cmd_custom_list_start);
  const auto end = reinterpret_cast<uintptr_t>(_vlk_modem_at_cmd_custom_list_end);
  EXPECT_EQ(end - start, sizeof(vlk_modem_at_cmd_custom));
  EXPECT_EQ(start, reinterpret_cast<uintptr_t>(&ate1));
  dlclose(so);
}
