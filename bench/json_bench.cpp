// Reader and writer throughput on a stored-snapshot-sized document (10,000 parts, about 1.6 MB).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "support/json.hpp"
#include "support/json_record.hpp"

namespace {

using namespace tessora::json;

// Writes an array of count records with the field names that read_item expects, so the same text
// serves the parse, decode and write benchmarks.
std::string parts_text(int count) {
  Writer w;
  w.begin_array();
  for (int i = 0; i < count; ++i) {
    w.begin_object()
        .key("index")
        .number(std::uint64_t(i))
        .key("size")
        .number(std::uint64_t{8388608})
        .key("offset")
        .number(std::uint64_t(i) * 8388608)
        .key("md5")
        .null()
        .key("status")
        .string("Completed")
        .key("retry_count")
        .number(std::uint32_t{0})
        .key("upload_url")
        .null()
        .key("etag")
        .string("\"9b2cf535f27731c974343645a3985328\"")
        .end_object();
  }
  w.end_array();
  return w.take();
}

// The optional members are the ones that can be null in the text: parts_text writes null for md5
// and upload_url.
struct Item {
  std::uint64_t index = 0, size = 0, offset = 0;
  std::optional<std::string> md5;
  std::string status;
  std::uint32_t retry_count = 0;
  std::optional<std::string> upload_url, etag;
};

// Names the full field set first, then fills the item field by field; finish turns the reader's
// state into either the item or an error.
Result<Item> read_item(const Value& v, const Context& cx) {
  static constexpr std::string_view kFields[] = {"index",  "size",        "offset",     "md5",
                                                 "status", "retry_count", "upload_url", "etag"};
  RecordReader r(v, cx, "Item", kFields);
  Item it;
  r.field("index", it.index).field("size", it.size).field("offset", it.offset).field("md5", it.md5);
  r.field("status", it.status).field("retry_count", it.retry_count).field("upload_url", it.upload_url);
  r.field("etag", it.etag);
  return r.finish(std::move(it));
}

void BM_Parse(benchmark::State& state) {
  std::string text = parts_text(10000);
  for (auto _ : state) benchmark::DoNotOptimize(parse(text));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_Parse);

// Uses the same text as BM_Parse, so the difference between the two shows the cost of turning
// values into Item records.
void BM_ParseAndDecode(benchmark::State& state) {
  std::string text = parts_text(10000);
  for (auto _ : state) benchmark::DoNotOptimize(from_text<std::vector<Item>>(text, each(read_item)));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ParseAndDecode);

void BM_Write(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(parts_text(10000));
}
BENCHMARK(BM_Write);

void BM_FloatText(benchmark::State& state) {
  double d = 0.1;
  for (auto _ : state) {
    benchmark::DoNotOptimize(float_text(d));
    // Moves on to another number each time (0.1, 1.47, 2.84), so the result is not that of one
    // repeated value.
    d += 1.37;
  }
}
BENCHMARK(BM_FloatText);

}  // namespace

BENCHMARK_MAIN();
