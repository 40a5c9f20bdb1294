// Part digests: MD5 with SHA-256 through Md5Sha256 (one pass) against the two OpenSSL digests one after the
// other, over a 16 MiB part fed in the reader's 256 KiB blocks.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "support/crypto.hpp"

namespace {

using tessora::support::Md5Sha256;

// Builds the 16,777,216 bytes once, on the first call, so both benchmarks hash the same data and
// neither loop times the fill. Byte i = 10 is (1310 + 1) & 0xFF = 31.
const std::vector<std::uint8_t>& part() {
  static const std::vector<std::uint8_t> bytes = [] {
    std::vector<std::uint8_t> b(std::size_t{16} << 20);
    for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<std::uint8_t>((i * 131 + i / 7) & 0xFF);
    return b;
  }();
  return bytes;
}

// Must divide the part size: 16 MiB is exactly 64 blocks. With a remainder, the last subspan would
// reach past the end.
constexpr std::size_t kReadBlock = 256 * 1024;

void BM_OnePassMd5Sha256(benchmark::State& state) {
  const auto& bytes = part();
  for (auto _ : state) {
    Md5Sha256 digests(state.range(0) != 0);
    for (std::size_t at = 0; at < bytes.size(); at += kReadBlock) {
      digests.update(std::span<const std::uint8_t>(bytes).subspan(at, kReadBlock));
    }
    benchmark::DoNotOptimize(digests.finish());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}
// Argument 1 computes both digests and 0 turns SHA-256 off, so the gap between the two rows is
// what SHA-256 adds.
BENCHMARK(BM_OnePassMd5Sha256)->Arg(1)->Arg(0)->ArgName("with_sha256");

void BM_OpenSslMd5ThenSha256(benchmark::State& state) {
  const auto& bytes = part();
  const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  for (auto _ : state) {
    benchmark::DoNotOptimize(tessora::support::md5_raw(text));
    benchmark::DoNotOptimize(tessora::support::sha256_raw(text));
  }
  // The part counts once although it is read twice, which keeps this rate comparable with the
  // one-pass rate.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_OpenSslMd5ThenSha256);

}  // namespace

BENCHMARK_MAIN();
