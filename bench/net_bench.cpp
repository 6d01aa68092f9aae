// Streaming download from a release host on 127.0.0.1, by hand only:
//   cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release
//   cmake --build build/bench --target net_bench && build/bench/bench/net_bench
// (it needs the test support library, which the release preset leaves out)
// Shows the client's throughput over loopback and that its peak memory does not grow with
// the size of the body it streams.
#include "net/http_client.hpp"
#include "support/release_host.hpp"
#include "support/temp_dir.hpp"

#include <benchmark/benchmark.h>

#include <sys/resource.h>

namespace {

long peak_rss_kib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

void streamed_download(benchmark::State& state) {
  const auto size = static_cast<std::uint64_t>(state.range(0)) * 1024 * 1024;
  const lumetra::test::TempDir root("net_bench");
  lumetra::test::ReleaseHost host(root.path());
  host.set_behaviour("/artifact", lumetra::test::HostBehaviour{.generated = size});
  const lumetra::net::HttpRequest request{.url = host.url("/artifact"), .max_body_bytes = size};
  const long rss_before = peak_rss_kib();
  for (auto _ : state) {
    std::uint64_t received = 0;
    const auto status =
        lumetra::net::http_get_to(request, [&received](std::string_view chunk) -> lumetra::Status {
          received += chunk.size();
          return {};
        });
    if (!status || *status != 200 || received != size) {
      state.SkipWithError("download failed");
      break;
    }
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(size));
  state.counters["peak_rss_growth_kib"] = static_cast<double>(peak_rss_kib() - rss_before);
}
BENCHMARK(streamed_download)->Arg(16)->Arg(256)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
