// The desktop's output relay: framing a line far over the bound, and a flood of lines handed
// to a stream that takes them slowly. The counters show what the relay holds.

#include "lib/relay.hpp"
#include "lib/stream_writer.hpp"

#include <benchmark/benchmark.h>

#include <chrono>
#include <string>
#include <thread>

namespace lumetra::desktop_lib {
namespace {

// One line of 64 MiB without a line end, in the reader's 4 KiB reads.
void bm_huge_line(benchmark::State& state) {
  const std::string chunk(4096, 'y');
  for (auto _ : state) {
    LineSplitter splitter;
    std::size_t lines = 0;
    for (int i = 0; i < 16 * 1024; ++i) {
      lines += splitter.feed(chunk).size();
    }
    lines += splitter.feed("\n").size();
    benchmark::DoNotOptimize(lines);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 64 * 1024 * 1024);
}
BENCHMARK(bm_huge_line)->Unit(benchmark::kMillisecond);

// 400 MiB of 100-byte lines handed to a stream that takes 64 KiB a second: the writer never
// holds more than its bound, and the caller never waits.
void bm_flood_to_a_slow_stream(benchmark::State& state) {
  const std::string line(99, 'z');
  for (auto _ : state) {
    StreamWriter writer(
        [](std::string_view written) {
          std::this_thread::sleep_for(
              std::chrono::microseconds(written.size() * 1000000 / (64 * 1024)));
        },
        k_max_queued_output_bytes);
    for (int i = 0; i < 4 * 1024 * 1024; ++i) {
      writer.push(line + "\n");
    }
    state.counters["dropped lines"] = static_cast<double>(writer.dropped());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 400 * 1024 * 1024);
}
BENCHMARK(bm_flood_to_a_slow_stream)->Unit(benchmark::kMillisecond)->Iterations(1);

} // namespace
} // namespace lumetra::desktop_lib
