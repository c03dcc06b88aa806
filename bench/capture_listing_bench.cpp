// The runtime's device and processor lists read from its capture files
// (DEVCAP.TXT, DATPROC.TXT) when no server answers: every record is checked
// against those read before it for a repeated name or print name. Read at
// several sizes; the fitted complexity tells whether the listing stays
// linear in the records (60,000 devices once took 8.7 s).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench_env.h"
#include "runtime_client/rts_devices.h"
#include "runtime_client/rts_processors.h"

namespace {

std::string g_base;  // the configuration roots' directory

// A configuration root of its own per size, with n distinct records.
std::string Root(const std::string& kind, int64_t n) {
  const std::string root = g_base + "/" + kind + std::to_string(n);
  std::filesystem::create_directories(root);
  std::ofstream devcap(root + "/DEVCAP.TXT");
  std::ofstream datproc(root + "/DATPROC.TXT");
  for (int64_t i = 0; i < n; ++i) {
    // Names repeat every 99 devices with another number, as a site does.
    devcap << "dev" << i / 99 << "," << 1 + i % 99 << ",unit " << i << ",AI:8,DI:4\n";
    datproc << "p" << i << ",proc " << i << ",A-C" << static_cast<char>('A' + i % 26) << ":10,run\n";
  }
  return root;
}

// One listing of all n records of the capture file, again and again.
template <typename Record>
void ListAll(benchmark::State& state, const char* kind,
             int (*list)(const char* server, const char* selector, Record* records)) {
  const int64_t n = state.range(0);
  setenv("VTX_CURRENT_CONFIG", Root(kind, n).c_str(), 1);
  std::vector<Record> records(static_cast<size_t>(n));
  const std::string selector = "*," + std::to_string(n);
  for (auto _ : state) {
    if (list(nullptr, selector.c_str(), records.data()) != n) {
      state.SkipWithError("the listing did not hold every record");
      break;
    }
  }
  state.SetComplexityN(n);
}

void BM_DevicesFromTheCaptureFile(benchmark::State& state) {
  ListAll<DeviceListRecord>(state, "dev", rts_GetDevices);
}

void BM_ProcessorsFromTheCaptureFile(benchmark::State& state) {
  ListAll<ProcessorListRecord>(state, "proc", rts_GetProcessors);
}

}  // namespace

// The sizes listed, up to the 60,000 records of a large site.
void Sizes(benchmark::internal::Benchmark* b) {
  for (const int n : {1000, 4000, 15000, 60000}) b->Arg(n);
  b->Unit(benchmark::kMillisecond)->Complexity();
}

BENCHMARK(BM_DevicesFromTheCaptureFile)->Apply(Sizes);
BENCHMARK(BM_ProcessorsFromTheCaptureFile)->Apply(Sizes);

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  vtxbench::BenchEnv env;
  // No server: the listings read the capture files.
  g_base = env.path("config");
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
