// The nine hash functions of the module at key lengths from 1 byte to 1 MiB,
// beside peers on the same buffers where the machine has them: XXH32 and
// XXH3 (libxxhash), zlib's crc32, crcutil's GenericCrc over Tarn's CRC
// polynomial, and the SSE4.2 CRC-32C instruction as the hardware ceiling.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <random>
#include <vector>

#include <tarn/tarn_hash.h>

#if TARN_BENCH_XXHASH
#include <xxhash.h>
#endif
#if TARN_BENCH_ZLIB
#include <zlib.h>
#endif
#if TARN_BENCH_CRCUTIL
#include <generic_crc.h>
#endif
#if defined(__x86_64__)
#include <nmmintrin.h>
#endif

namespace {

constexpr std::size_t kMaxLength = 1 << 20;

// One 64-byte-aligned buffer of random bytes, as the key buffer of the tool.
const unsigned char* buffer() {
  static unsigned char* data = [] {
    auto* p = static_cast<unsigned char*>(std::aligned_alloc(64, kMaxLength + 64));
    std::mt19937 random(1);
    for (std::size_t i = 0; i < kMaxLength + 64; ++i) {
      p[i] = static_cast<unsigned char>(random());
    }
    tarn::build_crc_8slice_tables();
    tarn::build_crc32_4slice_tables();
    return p;
  }();
  return data;
}

template <std::uint32_t (*Hash)(const void*, std::uint32_t)>
void BM_Tarn(benchmark::State& state) {
  const unsigned char* data = buffer();
  const auto n = static_cast<std::uint32_t>(state.range(0));
  for (auto _ : state) {
    benchmark::DoNotOptimize(data);
    benchmark::DoNotOptimize(Hash(data, n));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * n);
}

// The tool's work per key: all three of its functions on the same key.
void BM_TarnThree(benchmark::State& state) {
  const unsigned char* data = buffer();
  const auto n = static_cast<std::uint32_t>(state.range(0));
  for (auto _ : state) {
    benchmark::DoNotOptimize(data);
    benchmark::DoNotOptimize(tarn::FNV1A_Brisvalen(data, n));
    benchmark::DoNotOptimize(tarn::FNV1A_CalderwispTRIADii(data, n));
    benchmark::DoNotOptimize(tarn::CRC32C2_8slice(data, n));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * n);
}

#define TARN_LENGTHS \
  ->Arg(1)->Arg(4)->Arg(8)->Arg(16)->Arg(24)->Arg(32)->Arg(64)->Arg(256) \
  ->Arg(4096)->Arg(1 << 20)

BENCHMARK(BM_Tarn<tarn::FNV1A_Brisvalen>) TARN_LENGTHS;
BENCHMARK(BM_Tarn<tarn::FNV1A_CalderwispTRIADii>) TARN_LENGTHS;
BENCHMARK(BM_Tarn<tarn::FNV1A_Pair16>) TARN_LENGTHS;
BENCHMARK(BM_Tarn<tarn::FNV1A_Triad24>) TARN_LENGTHS;
BENCHMARK(BM_Tarn<tarn::CRC32C2_8slice>) TARN_LENGTHS;
BENCHMARK(BM_Tarn<tarn::CRC32C_8slice>) TARN_LENGTHS;
BENCHMARK(BM_Tarn<tarn::CRC32_BA0DC66B_8slice>) TARN_LENGTHS;
BENCHMARK(BM_Tarn<tarn::CRC32_90022004_8slice>) TARN_LENGTHS;
BENCHMARK(BM_Tarn<tarn::CRC32_4slice>) TARN_LENGTHS;
BENCHMARK(BM_TarnThree) TARN_LENGTHS;

#if TARN_BENCH_XXHASH
void BM_XXH32(benchmark::State& state) {
  const unsigned char* data = buffer();
  const auto n = static_cast<std::size_t>(state.range(0));
  for (auto _ : state) {
    benchmark::DoNotOptimize(data);
    benchmark::DoNotOptimize(XXH32(data, n, 0));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * n));
}
void BM_XXH3_64(benchmark::State& state) {
  const unsigned char* data = buffer();
  const auto n = static_cast<std::size_t>(state.range(0));
  for (auto _ : state) {
    benchmark::DoNotOptimize(data);
    benchmark::DoNotOptimize(XXH3_64bits(data, n));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * n));
}
BENCHMARK(BM_XXH32) TARN_LENGTHS;
BENCHMARK(BM_XXH3_64) TARN_LENGTHS;
#endif

#if TARN_BENCH_ZLIB
void BM_zlib_crc32(benchmark::State& state) {
  const unsigned char* data = buffer();
  const auto n = static_cast<uInt>(state.range(0));
  for (auto _ : state) {
    benchmark::DoNotOptimize(data);
    benchmark::DoNotOptimize(crc32(0, data, n));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * n);
}
BENCHMARK(BM_zlib_crc32) TARN_LENGTHS;
#endif

#if TARN_BENCH_CRCUTIL
// A well-tuned software CRC over the same polynomial as CRC32C2_8slice.
using GenericCrc32 = crcutil::GenericCrc<crcutil::uint64, crcutil::uint64,
                                         crcutil::uint64, 4>;
void BM_crcutil_GenericCrc(benchmark::State& state) {
  static const GenericCrc32 crc(0x8F6E37A0, 32, true);
  const unsigned char* data = buffer();
  const auto n = static_cast<std::size_t>(state.range(0));
  if (crc.CrcDefault(data, 9, 0) != tarn::CRC32C2_8slice(data, 9)) {
    state.SkipWithError("crcutil disagrees with CRC32C2_8slice");
  }
  for (auto _ : state) {
    benchmark::DoNotOptimize(data);
    benchmark::DoNotOptimize(crc.CrcDefault(data, n, 0));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * n));
}
BENCHMARK(BM_crcutil_GenericCrc) TARN_LENGTHS;
#endif

#if defined(__x86_64__) && defined(__GNUC__)
__attribute__((target("sse4.2"))) std::uint32_t crc32c_sse42(
    const unsigned char* p, std::size_t n) {
  std::uint64_t r = 0xFFFFFFFFu;
  for (; n >= 8; n -= 8, p += 8) {
    std::uint64_t w;
    __builtin_memcpy(&w, p, 8);
    r = _mm_crc32_u64(r, w);
  }
  auto r32 = static_cast<std::uint32_t>(r);
  for (; n > 0; --n, ++p) r32 = _mm_crc32_u8(r32, *p);
  return ~r32;
}
void BM_crc32c_sse42(benchmark::State& state) {
  if (!__builtin_cpu_supports("sse4.2")) {
    state.SkipWithError("no SSE4.2");
    return;
  }
  const unsigned char* data = buffer();
  const auto n = static_cast<std::size_t>(state.range(0));
  if (crc32c_sse42(data, 77) != tarn::CRC32C_8slice(data, 77)) {
    state.SkipWithError("SSE4.2 CRC-32C disagrees with CRC32C_8slice");
  }
  for (auto _ : state) {
    benchmark::DoNotOptimize(data);
    benchmark::DoNotOptimize(crc32c_sse42(data, n));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * n));
}
BENCHMARK(BM_crc32c_sse42) TARN_LENGTHS;
#endif

}  // namespace

BENCHMARK_MAIN();
