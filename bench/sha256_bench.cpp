// SHA-256 throughput: in memory, and of a 256 MiB file read in chunks as the artifact cache
// hashes downloads. LUMETRA_BENCH_FILE names the file; without it one is made in the
// temporary folder and removed afterwards.
#include "runtime/sha256.hpp"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <unistd.h>

namespace {

constexpr std::size_t k_file_size = std::size_t{256} << 20;

// The fixed seed gives the same bytes on every run, so timings compare like with like. Only whole
// 8-byte words are filled: a size of 20 would leave its last 4 bytes zero.
std::string random_bytes(std::size_t size) {
  std::mt19937_64 random(42);
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i + 8 <= size; i += 8) {
    const std::uint64_t word = random();
    for (std::size_t b = 0; b < 8; ++b) {
      // Lowest byte first by shifting, so the bytes do not depend on the machine's byte order.
      bytes[i + b] = static_cast<char>(word >> (8 * b));
    }
  }
  return bytes;
}

class BenchFile {
public:
  BenchFile() {
    if (const char* given = std::getenv("LUMETRA_BENCH_FILE")) {
      m_path = given;
      return;
    }
    m_path = std::filesystem::temp_directory_path() /
             ("lumetra-sha256-bench-" + std::to_string(::getpid()));
    m_owned = true;
    std::ofstream out(m_path, std::ios::binary);
    const std::string chunk = random_bytes(std::size_t{1} << 20);
    // The same 1 MiB chunk is written 256 times, which keeps memory small; SHA-256's work depends
    // on the length, not on the content.
    for (std::size_t written = 0; written < k_file_size; written += chunk.size()) {
      out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
    }
  }
  // A copy would carry m_owned too, and its destructor would remove the file while the other still
  // uses it.
  BenchFile(const BenchFile&) = delete;
  BenchFile& operator=(const BenchFile&) = delete;
  ~BenchFile() {
    // A file named by the environment is the user's and stays.
    if (m_owned) {
      std::filesystem::remove(m_path);
    }
  }
  [[nodiscard]] const std::filesystem::path& path() const { return m_path; }

private:
  std::filesystem::path m_path;
  bool m_owned = false;
};

void sha256_memory(benchmark::State& state) {
  const std::string bytes = random_bytes(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    benchmark::DoNotOptimize(lumetra::runtime::crypto::sha256_hex(bytes));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(sha256_memory)->Arg(64)->Arg(4096)->Arg(1 << 20);

void sha256_file(benchmark::State& state) {
  // Static because the library may call this function several times while it settles the iteration
  // count; the file is made once and removed at program exit.
  static const BenchFile file;
  // Asked of the file, since a given one need not have k_file_size bytes.
  const auto size = static_cast<std::int64_t>(std::filesystem::file_size(file.path()));
  for (auto _ : state) {
    auto digest = lumetra::runtime::crypto::sha256_file_hex(file.path());
    if (!digest) {
      state.SkipWithError(digest.error().display().c_str());
      return;
    }
    benchmark::DoNotOptimize(*digest);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * size);
}
BENCHMARK(sha256_file)->Unit(benchmark::kMillisecond)->MinTime(2.0);

} // namespace
