// SPDX-License-Identifier: MIT
// The nine hash functions of the module at key lengths from 1 byte to 1 MiB,
// and over the words of a word list (lengths as they come, keys where they lie
// in the file image, in file order and sorted by length), each beside the
// form it replaced (hash_prev.h); and peers on the same buffers where the
// machine has them: XXH32 and XXH3 (libxxhash), zlib's crc32, crcutil's
// GenericCrc over Tarn's CRC polynomial, and the SSE4.2 CRC-32C instruction
// as the hardware ceiling.
//
// The word list is TARN_WORDS, else /usr/share/dict/american-english, else
// /usr/share/dict/words; without one the word cases are not registered.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include <tarn/tarn_hash.h>

#include "hash_prev.h"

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
    tarn_bench::prev::copy_tables();
    return p;
  }();
  return data;
}

using Hash = std::uint32_t (*)(const void*, std::uint32_t);

// One key of `n` bytes at the start of the aligned buffer, over and over.
void BM_Fixed(benchmark::State& state, Hash hash) {
  const unsigned char* data = buffer();
  const auto n = static_cast<std::uint32_t>(state.range(0));
  for (auto _ : state) {
    benchmark::DoNotOptimize(data);
    benchmark::DoNotOptimize(hash(data, n));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * n);
}

struct Key {
  const unsigned char* p;
  std::uint32_t n;
};

// The lines of the word list, LF and a CR before it not included, empty
// lines skipped; `sorted` holds the same keys stably sorted by length.
struct WordList {
  std::string image;
  std::vector<Key> file_order;
  std::vector<Key> sorted;
};

const WordList& word_list() {
  static const WordList words = [] {
    WordList w;
    std::vector<std::string> names = {"/usr/share/dict/american-english",
                                      "/usr/share/dict/words"};
    if (const char* given = std::getenv("TARN_WORDS")) names = {given};
    for (const std::string& name : names) {
      std::ifstream in(name, std::ios::binary);
      if (!in) continue;
      w.image.assign(std::istreambuf_iterator<char>(in), {});
      break;
    }
    const auto* base = reinterpret_cast<const unsigned char*>(w.image.data());
    std::size_t start = 0;
    for (std::size_t i = 0; i < w.image.size(); ++i) {
      if (w.image[i] != '\n') continue;
      std::size_t end = i;
      if (end > start && w.image[end - 1] == '\r') --end;
      if (end > start) {
        w.file_order.push_back({base + start, static_cast<std::uint32_t>(end - start)});
      }
      start = i + 1;
    }
    w.sorted = w.file_order;
    std::stable_sort(w.sorted.begin(), w.sorted.end(),
                     [](const Key& a, const Key& b) { return a.n < b.n; });
    return w;
  }();
  return words;
}

// Every key of the list once per iteration; the hashes are independent of
// each other, as the tool's are, so calls overlap as far as the core allows.
void BM_Words(benchmark::State& state, Hash hash, bool sorted) {
  buffer();  // builds the tables
  const std::vector<Key>& keys =
      sorted ? word_list().sorted : word_list().file_order;
  for (auto _ : state) {
    std::uint32_t sum = 0;
    for (const Key& key : keys) sum += hash(key.p, key.n);
    benchmark::DoNotOptimize(sum);
  }
  state.counters["ns_per_key"] = benchmark::Counter(
      static_cast<double>(keys.size()) * 1e-9,
      benchmark::Counter::kIsIterationInvariantRate |
          benchmark::Counter::kInvert);
}

struct Function {
  const char* name;
  Hash library;
  Hash previous;
};

const Function kFunctions[] = {
    {"FNV1A_Brisvalen", tarn::FNV1A_Brisvalen,
     tarn_bench::prev::FNV1A_Brisvalen},
    {"FNV1A_CalderwispTRIADii", tarn::FNV1A_CalderwispTRIADii,
     tarn_bench::prev::FNV1A_CalderwispTRIADii},
    {"FNV1A_Pair16", tarn::FNV1A_Pair16, tarn_bench::prev::FNV1A_Pair16},
    {"FNV1A_Triad24", tarn::FNV1A_Triad24, tarn_bench::prev::FNV1A_Triad24},
    {"CRC32C2_8slice", tarn::CRC32C2_8slice, tarn_bench::prev::CRC32C2_8slice},
    {"CRC32C_8slice", tarn::CRC32C_8slice, tarn_bench::prev::CRC32C_8slice},
    {"CRC32_BA0DC66B_8slice", tarn::CRC32_BA0DC66B_8slice,
     tarn_bench::prev::CRC32_BA0DC66B_8slice},
    {"CRC32_90022004_8slice", tarn::CRC32_90022004_8slice,
     tarn_bench::prev::CRC32_90022004_8slice},
    {"CRC32_4slice", tarn::CRC32_4slice, tarn_bench::prev::CRC32_4slice},
};

const int kLengths[] = {1, 4, 8, 16, 24, 32, 64, 256, 4096, 1 << 20};

// Names: fixed/{library,previous}/FUNCTION/LENGTH and
// words/{file_order,sorted}/{library,previous}/FUNCTION.
void register_library_cases() {
  buffer();
  // The previous forms must still give the library's values.
  for (const Function& f : kFunctions) {
    for (std::uint32_t n = 0; n <= 300; ++n) {
      for (std::uint32_t offset = 0; offset < 8; ++offset) {
        if (f.library(buffer() + offset, n) != f.previous(buffer() + offset, n)) {
          std::fprintf(stderr, "%s: previous form differs at n=%u\n", f.name, n);
          std::exit(1);
        }
      }
    }
  }
  for (const Function& f : kFunctions) {
    for (const auto& [form, hash] :
         {std::pair{"library", f.library}, std::pair{"previous", f.previous}}) {
      auto* b = benchmark::RegisterBenchmark(
          (std::string("fixed/") + form + "/" + f.name).c_str(), BM_Fixed, hash);
      for (int n : kLengths) b->Arg(n);
    }
  }
  if (word_list().file_order.empty()) return;
  for (const bool sorted : {false, true}) {
    for (const Function& f : kFunctions) {
      for (const auto& [form, hash] :
           {std::pair{"library", f.library}, std::pair{"previous", f.previous}}) {
        benchmark::RegisterBenchmark(
            (std::string("words/") + (sorted ? "sorted/" : "file_order/") + form +
             "/" + f.name)
                .c_str(),
            BM_Words, hash, sorted);
      }
    }
  }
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

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  register_library_cases();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
