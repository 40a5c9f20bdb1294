// Stored task snapshots in many forms: the writer's own text of two snapshots and variants of it that the
// reader takes (or refuses) but the writer would not write: other key orders, blanks, other escapes, other
// id and time texts, unknown and repeated keys, other number forms, invalid UTF-8, malformed progress.
// Shared by the snapshot scan's tests and the task list replies' tests.
#pragma once

#include <string>
#include <vector>

#include "upload/task/types.hpp"

namespace tessora::test {

struct SnapshotForm {
  enum class Kind {
    Written,  // the writer's own snapshot form, whose task is what UploadTask::write_json writes for it
    Other,    // read, but the writer would write it otherwise
    Unread,   // TaskSnapshot::parse fails
  };
  std::string name;
  std::string text;
  Kind kind;
};

// A snapshot with parts, an error, metadata whose byte order differs from its escaped text's order, escapes
// and non-ASCII text in its paths and times of every precision.
[[nodiscard]] upload::TaskSnapshot rich_snapshot();
// A new task's snapshot: no parts, nulls, empty metadata.
[[nodiscard]] upload::TaskSnapshot plain_snapshot();

// The table; the first two are the writer's text of rich_snapshot() and plain_snapshot().
[[nodiscard]] std::vector<SnapshotForm> snapshot_forms();

}  // namespace tessora::test
