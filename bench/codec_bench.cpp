// Encode and decode costs of the standard codec for the two shapes the bridge carries most: a
// short method call with a handful of texts, and a large list of small maps.
//
// Allocations are counted with a replacement of the global operator new; the "allocs/decode"
// counter is the number of heap allocations one decode makes, next to "values/decode", the
// number of values it returns.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>

#include "platform/codec/StandardCodec.h"

namespace {

std::atomic<uint64_t> gAllocations{0};

}  // namespace

// Kept out of line: inlined into callers, GCC pairs new with free and warns.
[[gnu::noinline]] void* operator new(size_t size) {
  gAllocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size))
    return p;
  throw std::bad_alloc();
}
[[gnu::noinline]] void operator delete(void* p) noexcept {
  std::free(p);
}
[[gnu::noinline]] void operator delete(void* p, size_t) noexcept {
  std::free(p);
}

namespace {

using flutter::MethodCall;
using flutter::StandardMessageCodec;
using flutter::StandardMethodCodec;
using flutter::Value;
using flutter::ValueList;
using flutter::ValueMap;

MethodCall setTokenCall() {
  return MethodCall{"set_token", Value(ValueMap{
                                     {"app", "com.ferrowan.mac"},
                                     {"uid", "501"},
                                     {"token", "4f6a2c1e9b7d4e0a8c3f5b2d7e9a1c04"},
                                     {"device", "MacBookPro18,3"},
                                     {"version", "1.0.0"},
                                 })};
}

// 500 maps of four string entries: about 48 KB encoded.
Value largeList() {
  ValueList items;
  items.reserve(500);
  for (int i = 0; i < 500; ++i) {
    const std::string n = std::to_string(i);
    items.emplace_back(ValueMap{
        {"name", "server-" + n + ".example.net"},
        {"country", "Netherlands"},
        {"address", "203.0.113." + std::to_string(i % 256)},
        {"load", "percent " + n},
    });
  }
  return Value(std::move(items));
}

// Values in a decoded tree, the tree itself included.
size_t countValues(const Value& value) {
  size_t n = 1;
  if (auto* list = value.getIf<ValueList>()) {
    for (const Value& item : *list)
      n += countValues(item);
  } else if (auto* map = value.getIf<ValueMap>()) {
    for (const auto& [key, item] : *map)
      n += countValues(key) + countValues(item);
  }
  return n;
}

// Heap blocks a value's storage needs: one per list, map, array and long string; the exact lower
// bound for any decoder that returns this value.
size_t countRequiredBlocks(const Value& value) {
  size_t n = 0;
  if (auto* s = value.getIf<std::string>()) {
    n += s->size() > std::string().capacity() ? 1 : 0;
  } else if (auto* list = value.getIf<ValueList>()) {
    n += list->empty() ? 0 : 1;
    for (const Value& item : *list)
      n += countRequiredBlocks(item);
  } else if (auto* map = value.getIf<ValueMap>()) {
    n += map->empty() ? 0 : 1;
    for (const auto& [key, item] : *map)
      n += countRequiredBlocks(key) + countRequiredBlocks(item);
  } else if (!value.isNull() && !value.getIf<bool>() && !value.getIf<int64_t>() &&
             !value.getIf<double>()) {
    n += 1;  // a non-empty typed or byte array; none in these benchmarks
  }
  return n;
}

void BM_SetTokenEncodeDecode(benchmark::State& state) {
  const MethodCall call = setTokenCall();
  const size_t bytes = StandardMethodCodec::encodeMethodCall(call).size();
  for (auto _ : state) {
    auto encoded = StandardMethodCodec::encodeMethodCall(call);
    auto decoded = StandardMethodCodec::decodeMethodCall(encoded);
    benchmark::DoNotOptimize(decoded);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_SetTokenEncodeDecode);

void BM_SetTokenEncode(benchmark::State& state) {
  const MethodCall call = setTokenCall();
  const size_t bytes = StandardMethodCodec::encodeMethodCall(call).size();
  for (auto _ : state) {
    auto encoded = StandardMethodCodec::encodeMethodCall(call);
    benchmark::DoNotOptimize(encoded);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_SetTokenEncode);

void BM_SetTokenDecode(benchmark::State& state) {
  const MethodCall call = setTokenCall();
  const auto encoded = StandardMethodCodec::encodeMethodCall(call);
  const uint64_t before = gAllocations.load();
  for (auto _ : state) {
    auto decoded = StandardMethodCodec::decodeMethodCall(encoded);
    benchmark::DoNotOptimize(decoded);
  }
  const uint64_t allocations = gAllocations.load() - before;
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * encoded.size()));
  state.counters["allocs/decode"] =
      static_cast<double>(allocations) / static_cast<double>(state.iterations());
  state.counters["required blocks"] =
      static_cast<double>(countRequiredBlocks(call.arguments) + (call.method.size() > 15));
  state.counters["values/decode"] = static_cast<double>(1 + countValues(call.arguments));
}
BENCHMARK(BM_SetTokenDecode);

void BM_LargeListEncodeDecode(benchmark::State& state) {
  const Value value = largeList();
  const size_t bytes = StandardMessageCodec::encode(value).size();
  for (auto _ : state) {
    auto encoded = StandardMessageCodec::encode(value);
    auto decoded = StandardMessageCodec::decode(encoded);
    benchmark::DoNotOptimize(decoded);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_LargeListEncodeDecode);

void BM_LargeListEncode(benchmark::State& state) {
  const Value value = largeList();
  const size_t bytes = StandardMessageCodec::encode(value).size();
  for (auto _ : state) {
    auto encoded = StandardMessageCodec::encode(value);
    benchmark::DoNotOptimize(encoded);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_LargeListEncode);

void BM_LargeListDecode(benchmark::State& state) {
  const Value value = largeList();
  const auto encoded = StandardMessageCodec::encode(value);
  const uint64_t before = gAllocations.load();
  for (auto _ : state) {
    auto decoded = StandardMessageCodec::decode(encoded);
    benchmark::DoNotOptimize(decoded);
  }
  const uint64_t allocations = gAllocations.load() - before;
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * encoded.size()));
  state.counters["allocs/decode"] =
      static_cast<double>(allocations) / static_cast<double>(state.iterations());
  state.counters["required blocks"] = static_cast<double>(countRequiredBlocks(value));
  state.counters["values/decode"] = static_cast<double>(countValues(value));
}
BENCHMARK(BM_LargeListDecode);

}  // namespace

BENCHMARK_MAIN();
