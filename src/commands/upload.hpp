// The upload-core commands (task creation, lookup, control, batch control, lists, status-table queries,
// statistics, maintenance and clean-up) over one registered UploadManager, with their result records
// `TaskInfo` and `BatchUploadResult`.
//
// Owns only the per-call work and the reply records; stored state belongs to the manager and its store.
// Log target "sync_lib::commands::upload". Task creation refuses a `file_path` with a NUL byte as a missing
// file (File "File not found: " + the path as sent) and a relative one or one with "." or ".." segments as
// InvalidInput with check_local_path()'s text; in a batch these are failed pairs. The batch control commands
// ("batch_pause_tasks", "batch_resume_tasks", "batch_cancel_tasks", "delete_upload_task") take at most
// kMaxBatchTaskIds ids: a longer `taskIds` answers InvalidInput (batch_ids_limit_text()) and nothing is done.
//
// Thread safety: the returned callable may run on any number of threads at once; it blocks on SQLite and
// files, so the dispatcher runs it on the blocking pool.
#pragma once

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "commands/dispatcher.hpp"
#include "upload/manager/manager.hpp"

namespace tessora::commands {

inline constexpr std::size_t kMaxBatchTaskIds = 100'000;

// "Too many task IDs: <count> (at most 100000)".
[[nodiscard]] std::string batch_ids_limit_text(std::size_t count);

// The upload commands bound to `manager`, for Services::upload. Answers the 27 upload names; any other name
// answers "Command <name> not found".
[[nodiscard]] UploadCommands make_upload_commands(upload::UploadManager manager);

// {"id","file_path","remote_path","file_size","status","priority","progress","created_at","updated_at",
// "error","retry_count"}, times in the "+00:00" form.
void write_task_info(json::Writer& w, const upload::TaskSnapshot& snapshot);

struct BatchUploadResult {
  std::string batch_id = support::Uuid::new_v4().to_string();
  std::vector<std::string> successful_tasks;
  std::vector<std::pair<std::string, std::string>> failed_tasks;  // (id, message)

  // {"batch_id","total_tasks","successful_tasks","failed_tasks":[[id,message],...]}; total = both counts.
  [[nodiscard]] std::string to_json() const;
};

}  // namespace tessora::commands
