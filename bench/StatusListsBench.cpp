// The two profile lists of a status from a store at rest with 500 profiles,
// for names of plain ASCII ("bench-042") and names with a letter beyond it
// ("büro-042"): without a server profile, with one put first by the store,
// and with the list ordered afterwards by orderProfiles, name by name.
//
//   bench_StatusListsBench [--benchmark_filter=...]
#include "tunnel/ConfigManager.h"

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

using namespace tessaron;

namespace {

constexpr auto settledAfter = std::chrono::milliseconds(50);

// A data directory with 500 profiles of one user, every tenth managed,
// settled so that its lists are kept.
class Store {
public:
    explicit Store(const char* pattern) {
        char path[] = "/tmp/tessaron-lists-XXXXXX";
        root_ = ::mkdtemp(path);
        store_ = std::make_unique<ConfigManager>(root_ + "/data", settledAfter);
        const std::string text = "[Interface]\nPrivateKey = aGVsbG8gd29ybGQgaGVsbG8gd29ybGQgaGVsbG8gd28=\n"
                                 "Address = 10.0.0.2/32\n";
        for (int i = 0; i < 500; ++i) {
            char name[32];
            std::snprintf(name, sizeof name, pattern, i);
            store_->saveConfig("alice", name, text, i % 10 == 0);
        }
        std::this_thread::sleep_for(settledAfter * 4);
        store_->userProfiles("alice");
    }
    ~Store() {
        store_.reset();
        std::filesystem::remove_all(root_);
    }
    ConfigManager& operator*() { return *store_; }

private:
    std::string root_;
    std::unique_ptr<ConfigManager> store_;
};

const char* patternOf(int64_t nonAscii) { return nonAscii ? "b\xC3\xBCro-%03d" : "bench-%03d"; }

// The server's profile is none of the stored ones: every name is compared.
const std::optional<std::string> serverProfile = std::string("Office");

void WithoutServerProfile(benchmark::State& state) {
    Store store(patternOf(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize((*store).userProfiles("alice"));
}

void ServerProfileFirstByTheStore(benchmark::State& state) {
    Store store(patternOf(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize((*store).userProfiles("alice", serverProfile));
}

void ServerProfileFirstAfterwards(benchmark::State& state) {
    Store store(patternOf(state.range(0)));
    for (auto _ : state)
        benchmark::DoNotOptimize(ConfigManager::orderProfiles((*store).userProfiles("alice").all, serverProfile));
}

} // namespace

BENCHMARK(WithoutServerProfile)->Arg(0)->Arg(1)->ArgName("non_ascii");
BENCHMARK(ServerProfileFirstByTheStore)->Arg(0)->Arg(1)->ArgName("non_ascii");
BENCHMARK(ServerProfileFirstAfterwards)->Arg(0)->Arg(1)->ArgName("non_ascii");

BENCHMARK_MAIN();
