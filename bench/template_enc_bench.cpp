// Encoding and decoding a full 2048-byte block against a plain memcpy of
// the same 2048 bytes. Decoding includes its allocations and their release
// through zq_free_template. The argument is the number of items the block
// is cut into (1: one 2032-byte value; 127: values of 8 bytes).
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "zq_template_enc.h"

namespace {

constexpr size_t kBlock = ZQ_TEMPLATE_BLOCK_MAX;

struct FullBlock {
  explicit FullBlock(uint32_t n) : bytes(kBlock * 2), items(n) {
    const uint32_t each = static_cast<uint32_t>((kBlock - 8) / n - 8);
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<unsigned char>(i * 7);
    for (uint32_t i = 0; i < n; ++i) items[i] = {100 + i, bytes.data() + i * each, each};
    size = zq_encode_template(block, items.data(), n, 0);
  }
  std::vector<unsigned char> bytes;
  std::vector<TemplateItem> items;
  unsigned char block[kBlock];
  int size;
};

void BM_Memcpy(benchmark::State& state) {
  std::vector<unsigned char> src(kBlock, 0x5A), dst(kBlock);
  for (auto _ : state) {
    std::memcpy(dst.data(), src.data(), kBlock);
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBlock));
}
BENCHMARK(BM_Memcpy);

void BM_Encode(benchmark::State& state) {
  FullBlock full(static_cast<uint32_t>(state.range(0)));
  unsigned char out[kBlock];
  for (auto _ : state) {
    int size = zq_encode_template(out, full.items.data(), static_cast<uint32_t>(full.items.size()), 0);
    benchmark::DoNotOptimize(size);
    benchmark::ClobberMemory();
  }
  state.counters["block_bytes"] = full.size;
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBlock));
}
BENCHMARK(BM_Encode)->Arg(1)->Arg(16)->Arg(127);

void BM_DecodeAndFree(benchmark::State& state) {
  FullBlock full(static_cast<uint32_t>(state.range(0)));
  std::vector<TemplateItem> out(full.items.size());
  for (auto _ : state) {
    uint32_t count = static_cast<uint32_t>(out.size());
    int rc = zq_decode_template(full.block, out.data(), &count);
    benchmark::DoNotOptimize(rc);
    benchmark::ClobberMemory();
    zq_free_template(out.data(), count);
  }
  state.counters["block_bytes"] = full.size;
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBlock));
}
BENCHMARK(BM_DecodeAndFree)->Arg(1)->Arg(16)->Arg(127);

}  // namespace
