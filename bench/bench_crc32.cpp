// Family crc32.
//
// Measures: crc32_calc over 16, 28, 1,404 and 65,536 bytes (an IPv4 and an
// IPv6 address record, the payload of a full sealed message, a long buffer).
//
// References, over the same bytes, computing the same checksum, and linked
// here and nowhere else:
// - Intel's ISA-L (Debian libisal-dev), crc32_gzip_refl: carry-less
//   multiplication folding, 512 bits wide where the processor has AVX-512
//   with VPCLMULQDQ; the fastest CRC-32 we know of, the limit from 1,404
//   bytes up;
// - zlib's crc32 (Debian zlib1g-dev): table-driven, the checksum most
//   programs use; the reference for the short inputs, where tables are what
//   a fast implementation runs.
#include "bench_common.h"
#include "crc32.h"

#include <vector>

#if KREL_BENCH_HAVE_ZLIB
#include <zlib.h>
#endif
#if KREL_BENCH_HAVE_ISAL
#include <isa-l/crc.h>
#endif

namespace {

void BM_crc32_ours(benchmark::State &state) {
    const size_t n = static_cast<size_t>(state.range(0));
    std::vector<uint8_t> buf(n);
    bench_fill(buf.data(), n, 3);
    crc32_init();
    for (auto _ : state) {
        uint32_t c = crc32_calc(buf.data(), n);
        benchmark::DoNotOptimize(c);
    }
#if KREL_BENCH_HAVE_ZLIB
    if (crc32_calc(buf.data(), n) != crc32(0L, buf.data(), static_cast<uInt>(n)))
        state.SkipWithError("crc32_calc disagrees with zlib");
#endif
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * n));
    bench_set_per_iter(state, 1);
}

void BM_crc32_zlib(benchmark::State &state) {
#if KREL_BENCH_HAVE_ZLIB
    const size_t n = static_cast<size_t>(state.range(0));
    std::vector<uint8_t> buf(n);
    bench_fill(buf.data(), n, 3);
    for (auto _ : state) {
        uLong c = crc32(0L, buf.data(), static_cast<uInt>(n));
        benchmark::DoNotOptimize(c);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * n));
    bench_set_per_iter(state, 1);
#else
    bench_skip_missing(state, "zlib", "zlib1g-dev");
    for (auto _ : state) {
    }
#endif
}

void BM_crc32_isal(benchmark::State &state) {
#if KREL_BENCH_HAVE_ISAL
    const size_t n = static_cast<size_t>(state.range(0));
    std::vector<uint8_t> buf(n);
    bench_fill(buf.data(), n, 3);
    for (auto _ : state) {
        uint32_t c = crc32_gzip_refl(0, buf.data(), n);
        benchmark::DoNotOptimize(c);
    }
    crc32_init();
    if (crc32_gzip_refl(0, buf.data(), n) != crc32_calc(buf.data(), n))
        state.SkipWithError("ISA-L's crc32_gzip_refl disagrees with crc32_calc");
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * n));
    bench_set_per_iter(state, 1);
#else
    bench_skip_missing(state, "ISA-L", "libisal-dev");
    for (auto _ : state) {
    }
#endif
}

void sizes(benchmark::internal::Benchmark *b) {
    for (long n : {16L, 28L, 1404L, 65536L})
        b->Arg(n);
}

} // namespace

BENCHMARK(BM_crc32_ours)->Name("crc32/ours")->Apply(sizes);
BENCHMARK(BM_crc32_zlib)->Name("crc32/zlib")->Apply(sizes);
BENCHMARK(BM_crc32_isal)->Name("crc32/isal")->Apply(sizes);

BENCHMARK_MAIN();
