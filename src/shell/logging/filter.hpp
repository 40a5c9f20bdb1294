// Filter directives of the log outputs: which (target, level) pairs an output keeps.
//
// A directive text is a comma-separated list of entries: "level" (no target), "target=level" or a bare
// "target" (every level of it). Levels are trace, debug, info, warn, error and off, in any letter case;
// blanks around entries and around "=" are ignored; an entry that does not parse is skipped and the rest
// still apply. A targeted directive covers the target itself and every target below it ("a::b" covers
// "a::b" and "a::b::c", not "a::bc"); the longest matching target wins, else the target-less directive.
//
// Owns only the decision; it never logs. A built `Filter` is immutable and safe to share between threads.
#pragma once

#include "support/log.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace tessora::shell::logging {

class Filter {
 public:
  // The directives of `spec`, then a target-less directive at `base` in place of any target-less entry of
  // `spec`: every target passes `base` and more severe unless a targeted directive says otherwise.
  [[nodiscard]] static Filter build(std::string_view spec, log::Level base = log::Level::Debug);

  // True when a record of `level` and `target` passes.
  [[nodiscard]] bool enabled(log::Level level, std::string_view target) const;

 private:
  struct Directive {
    std::string target;
    int threshold;  // rank of the least severe level kept; above Error for "off"
  };

  int base_ = 0;
  std::vector<Directive> targeted_;
};

}  // namespace tessora::shell::logging
