// A plain mailslot round trip between two processes, the reference of the
// scanner's wake-up latency (bench_scanner measures both side by side).
#include <benchmark/benchmark.h>

#include "bench_env.h"
#include "mailslot_pair.h"

namespace {

void BM_MailslotRoundTrip(benchmark::State& state) {
  vtxbench::MailslotPair pair;
  if (!pair.Start()) {
    state.SkipWithError("the peer did not start");
    return;
  }
  for (auto _ : state) {
    const int64_t ns = pair.RoundTrip();
    if (ns < 0) {
      state.SkipWithError("round trip failed");
      break;
    }
    state.SetIterationTime(static_cast<double>(ns) * 1e-9);
  }
}

}  // namespace

BENCHMARK(BM_MailslotRoundTrip)->Unit(benchmark::kMicrosecond)->UseManualTime();

int main(int argc, char** argv) {
  if (vtxbench::IsEchoPeer(argc, argv)) return vtxbench::RunEchoPeer();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  vtxbench::BenchEnv env;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
