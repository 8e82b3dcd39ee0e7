// AT commands through the modem library's AT client: "AT+CGMR" answered by
// the simulated modem core's AT service, and a line taken by the custom
// table (69 entries, the match at the end, as the application's table).
//
//   at_cmd_roundtrip                     Google Benchmark (time per command)
//   at_cmd_roundtrip --commands=N[,c]    N modem commands (c: custom ones)
//                                        and nothing else, for
//                                        tools/insncount.py
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "rtos/kernel.h"
#include "sim_modem/modem.h"
#include "vlk_modem.h"
#include "vlk_modem_at.h"

namespace {

constexpr vlk_modem_init_params kParams = {
    {{0x20004000, 1256}, {0x20004728, 21592}, {0x20009C00, 8192}, {0x2000BC00, 16384}},
    0,
    [](const vlk_modem_fault_info *) {},
    [](uint32_t) {},
};

long g_commands = -1;
bool g_custom;
int g_failures;
std::vector<std::string> g_names;
std::vector<vlk_modem_at_cmd_custom> g_table;

int answer(char *buf, size_t len, char *) {
  std::snprintf(buf, len, "OK\r\n");
  return 0;
}

int modem_command() {
  char buf[64];
  return vlk_modem_at_cmd(buf, sizeof(buf), "AT+CGMR");
}

int custom_command() {
  char buf[64];
  return vlk_modem_at_cmd(buf, sizeof(buf), "AT#XCMD68=1,2");
}

void BM_AtCmdModem(benchmark::State &state) {
  for (auto _ : state) {
    g_failures += modem_command() != 0;
  }
  state.counters["failures"] = g_failures;
}
BENCHMARK(BM_AtCmdModem);

void BM_AtCmdCustom(benchmark::State &state) {
  for (auto _ : state) {
    g_failures += custom_command() != 0;
  }
  state.counters["failures"] = g_failures;
}
BENCHMARK(BM_AtCmdCustom);

int bench_main() {
  k_thread_priority_set(k_current_get(), 14);
  if (vlk_modem_init(&kParams) != 0) {
    return 1;
  }
  for (int i = 0; i < 69; i++) {
    g_names.push_back("AT#XCMD" + std::to_string(i));
  }
  for (const auto &n : g_names) {
    g_table.push_back({n.c_str(), answer, n.size()});
  }
  vlk_modem_at_cmd_custom_set(g_table.data(), g_table.size());
  if (g_commands >= 0) {
    for (long i = 0; i < g_commands; i++) {
      g_failures += (g_custom ? custom_command() : modem_command()) != 0;
    }
  } else {
    benchmark::RunSpecifiedBenchmarks();
  }
  vlk_modem_shutdown();
  return g_failures ? 1 : 0;
}

}  // namespace

int main(int argc, char **argv) {
  for (int i = 1; i < argc; i++) {
    if (std::strncmp(argv[i], "--commands=", 11) == 0) {
      g_commands = std::atol(argv[i] + 11);
      g_custom = std::strstr(argv[i], ",c") != nullptr;
    }
  }
  if (g_commands < 0) {
    benchmark::Initialize(&argc, argv);
  }
  sim_modem_attach();
  int rc = rtos_kernel_run(bench_main, RTOS_TIME_VIRTUAL);
  if (g_commands < 0) {
    benchmark::Shutdown();
  }
  std::_Exit(rc);
}
