// Reader fuzz target: any input must parse or fail cleanly; a parsed value must write back to text that
// reads to the same text, and record decoding over it must not crash whatever its shape.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/json.hpp"
#include "support/json_record.hpp"

namespace {

using namespace tessora::json;

constexpr std::string_view kNames[] = {"Pending", "Queued", "Uploading"};

// Gives the record reader a member of each kind tried here: integers, an optional, a double, a
// bool, a name, nested records and a string map.
struct Sample {
  std::uint64_t a = 0;
  std::uint32_t b = 0;
  std::int32_t c = 0;
  std::optional<std::string> d;
  double e = 0;
  bool f = false;
  std::size_t g = 0;
  std::vector<Sample> children;
  std::map<std::string, std::string> meta;
};

Result<std::size_t> read_name(const Value& v, const Context& cx) {
  return read_enum(v, cx, kNames);
}

Result<Sample> read_sample(const Value& v, const Context& cx) {
  static constexpr std::string_view kFields[] = {"a", "b", "c", "d", "e", "f", "g", "children", "meta"};
  RecordReader r(v, cx, "Sample", kFields);
  Sample s;
  r.field("a", s.a).field("b", s.b).field("c", s.c).field("d", s.d).field("e", s.e).field("f", s.f);
  // Passing read_sample as the reader of its own children makes decoding recurse as deep as the
  // input nests its "children" arrays.
  r.field("g", s.g, read_name).field("children", s.children, read_sample).field("meta", s.meta);
  return r.finish(std::move(s));
}

void check(bool ok) {
  // Unlike assert, this still fires under NDEBUG, and the fuzzer reports it as a crash.
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The buffer need not end in NUL and may hold NULs inside, so the length travels with it.
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto v = parse(text);
  if (!v) {
    check(!v.error().message.empty() && v.error().at.line >= 1);
    return 0;
  }
  std::string dump = v->dump();
  auto again = parse(dump);
  check(again.has_value());
  // Compares the second dump with the first, not with the input, whose spacing need not survive
  // parsing.
  check(again->dump() == dump);

  for (Source source : {Source::Text, Source::Argument}) {
    auto s = read_sample(*v, Context{source});
    // A value of the wrong shape may be refused, but the refusal has to carry a message.
    if (!s) check(!s.error().message.empty());
    auto list = read_vector<Sample>(*v, Context{source}, read_sample);
    if (!list) check(!list.error().text().empty());
  }
  auto from = from_text<Sample>(text, read_sample);
  if (!from) check(!from.error().text().empty());
  return 0;
}
