// A strict, allocation-free scan of a stored task snapshot that finds the text of its "task" member when
// that text is already what UploadTask::write_json would write, so task lists can copy it instead of
// reading the snapshot into a task and writing it again.
//
// Contract: canonical_task_json(text) returns a view into `text` (the "task" member's value, from its
// opening to its closing brace) only when
//   - TaskSnapshot::parse(text) succeeds, and
//   - UploadTask::write_json of the task it reads writes exactly the returned bytes.
// It accepts only the writer's own form of a whole snapshot: {"task":..,"progress":..,"last_updated":..}
// with no blanks and nothing after it; every record's keys exactly in field order; strings with only the
// writer's escapes (\" \\ \b \f \n \r \t, other control characters as lower-case \u00xx) and valid UTF-8;
// integers in plain decimal within their field's range; the id in its lower-case hyphenated form; times as
// format_time writes them (years 1800 to 2200); metadata keys strictly ascending by their bytes; an error as
// {"type":<kind name>,"message":..}. The progress member must read (its percentage may be any plain decimal
// number). Anything else, including texts the reader would accept in another form, gives nullopt: the caller
// then reads the snapshot the ordinary way. A nullopt for some canonical text costs only speed.
//
// Knows nothing of storage or commands; does no I/O and does not log. Pure and thread-safe.
#pragma once

#include <optional>
#include <string_view>

namespace tessora::upload {

[[nodiscard]] std::optional<std::string_view> canonical_task_json(std::string_view snapshot_text);

}  // namespace tessora::upload
