// Debug text of upload records and events in log lines: `Name { field: value, other: value }`.
//
// Owns only the braces form and the float text; callers choose how each value is shown (texts quoted,
// ids and enumeration names bare). Internal to the upload module. Pure functions, thread-safe.
#pragma once

#include <string>
#include <string_view>

namespace tessora::upload {

class DebugStruct {
 public:
  explicit DebugStruct(std::string_view type_name) : out_(type_name) {}

  // Appends `field: value` with the value as given.
  DebugStruct& raw(std::string_view field, std::string_view value);
  // Appends `field: "value"` with debug escapes.
  DebugStruct& text(std::string_view field, std::string_view value);
  // "Name { a: 1, b: 2 }" ("Name" alone when no field was added).
  [[nodiscard]] std::string finish();

 private:
  std::string out_;
  bool any_ = false;
};

// A double as log lines show it: always with a fractional part or an exponent ("50.0", "0.25", "1e16",
// "1e-7"), "NaN", "inf", "-inf".
[[nodiscard]] std::string debug_float(double v);

}  // namespace tessora::upload
