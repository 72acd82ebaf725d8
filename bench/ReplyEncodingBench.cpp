// Writing a status with 0, 50 and 500 profile names, and the reply that
// carries it, for names of plain ASCII ("bench-042") and names with a letter
// beyond it ("büro-042"): the status should cost no more for either.
//
//   bench_ReplyEncodingBench [--benchmark_filter=...]
#include "ipc/IpcMessages.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

using namespace tessaron;

namespace {

TunnelStatus statusWith(int profiles, const char* pattern) {
    TunnelStatus status;
    for (int i = 0; i < profiles; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, pattern, i);
        status.availableProfiles.push_back(name);
        if (i % 10 != 0) status.deletableProfiles.push_back(name);
    }
    status.backendUnconfigured = true;
    return status;
}

const char* patternOf(int64_t nonAscii) { return nonAscii ? "b\xC3\xBCro-%03d" : "bench-%03d"; }

void StatusText(benchmark::State& state) {
    const TunnelStatus status = statusWith(static_cast<int>(state.range(0)), patternOf(state.range(1)));
    for (auto _ : state) benchmark::DoNotOptimize(status.toJson());
}

void ReplyText(benchmark::State& state) {
    const PipeResponse reply = PipeResponse::ok(statusWith(static_cast<int>(state.range(0)), patternOf(state.range(1))));
    for (auto _ : state) benchmark::DoNotOptimize(reply.toJson());
}

} // namespace

BENCHMARK(StatusText)->ArgsProduct({{0, 50, 500}, {0, 1}})->ArgNames({"profiles", "non_ascii"});
BENCHMARK(ReplyText)->ArgsProduct({{0, 50, 500}, {0, 1}})->ArgNames({"profiles", "non_ascii"});

BENCHMARK_MAIN();
