/*
 * Answers named upload commands with JSON replies. make_upload_commands() puts one UploadManager
 * behind a callable, which looks the request's name up in bodies() and runs the function found
 * there. A body reads its arguments first and hands a reader's failure straight back as the reply,
 * then calls the manager or queries the status table and writes the outcome through a
 * json::Writer. Batch commands differ in that a failing entry does not fail the command: it
 * becomes a pair in BatchUploadResult while the other entries go on. Calls share just the const
 * manager and the constant table, so a body keeps its working data in locals.
 */
#include "commands/upload.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <map>
#include <system_error>

#include "commands/file.hpp"
#include "support/log.hpp"
#include "support/paths.hpp"
#include "support/time.hpp"
#include "support/utf8.hpp"
#include "upload/store/database/query_helpers.hpp"
#include "upload/store/database/task_operations.hpp"
#include "upload/task/snapshot_scan.hpp"

namespace tessora::commands {
namespace {

using support::Uuid;
using upload::CommandError;
using upload::TaskSnapshot;
using upload::TaskStatus;
using upload::UploadManager;

constexpr std::string_view kTarget = "sync_lib::commands::upload";

// Wraps a manager or store failure as a JSON error reply. Failures from ArgReader are already
// CommandReply values and are returned as they are, without passing through here.
CommandReply error_reply(const CommandError& e) {
  return CommandReply::json_error(e.to_json());
}

// Takes the text out of the writer, so this is the last use of `w`; arrays and objects must be
// closed before the call.
CommandReply written(json::Writer& w) {
  return CommandReply::value(w.take());
}

// Invalid UTF-8 sequences become U+FFFD, so any stored path can be written.
std::string lossy_utf8(std::string_view text) {
  // Valid text, the usual case, is copied whole; the loop below runs just for text with at least
  // one bad sequence.
  if (support::is_valid_utf8(text)) return std::string(text);
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    if (auto c = support::decode_utf8(text, i)) {
      out.append(text.substr(i, c->length));
      i += c->length;
    } else {
      // One replacement character per undecodable byte, then decoding is tried again at the next
      // byte. The four bytes 'a', 0xFF, 0xFE, 'b' come out as 'a', two U+FFFD and 'b', eight bytes
      // in all, so the result can be longer than the input.
      out.append("\xEF\xBF\xBD");
      ++i;
    }
  }
  return out;
}

// The existence check: the file's size, following links. A name the system cannot take (a NUL byte would
// end it early and name another file) fails as a missing file does; a relative path or one with "." or ".."
// segments is refused as invalid input.
std::expected<std::uint64_t, CommandError> file_size_of(const std::string& path) {
  // Built up front because two checks share it: a name with a NUL byte and a failed stat must give
  // the same error.
  const CommandError missing = CommandError::file("File not found: " + path);
  // Has to come before c_str() is used below, and before check_local_path(), so that such a name
  // is reported as a missing file and not as invalid input.
  if (support::holds_nul(path)) return std::unexpected(missing);
  if (auto ok = check_local_path(path); !ok) return std::unexpected(CommandError::invalid_input(ok.error()));
  struct stat st {};
  // Whatever the reason stat fails, a denied directory as much as an absent file, the caller gets
  // the same "File not found" error; errno is not passed on.
  if (::stat(path.c_str(), &st) != 0) return std::unexpected(missing);
  return static_cast<std::uint64_t>(st.st_size);
}

// For a Pending, Queued or Paused task with a valid checkpoint, the answer shows Paused and the
// checkpoint's progress; an invalid checkpoint is removed. Never fails.
void restore_progress_from_checkpoint(const UploadManager& m, TaskSnapshot& snapshot) {
  TaskStatus s = snapshot.task.status;
  // Other states keep what the snapshot says, and their checkpoint is neither loaded nor removed.
  if (s != TaskStatus::Pending && s != TaskStatus::Queued && s != TaskStatus::Paused) return;
  auto loaded = m.checkpoint_manager()->load(snapshot.task.id);
  // The outer test is a failed load, the inner one a task without a checkpoint. Both leave the
  // snapshot as it was stored, and a failed load is not logged here.
  if (!loaded || !*loaded) return;
  const upload::CheckpointInfo& cp = **loaded;
  if (m.validate_checkpoint(cp)) {
    double pct = upload::checkpoint_percentage(cp);
    // Changes just the caller's copy; nothing is written back. A task stored as Queued with a
    // valid checkpoint is therefore shown as Paused, while the list commands, which skip this
    // step, still show Queued.
    snapshot.task.status = TaskStatus::Paused;
    snapshot.progress.uploaded_bytes = cp.uploaded_bytes;
    snapshot.progress.completed_chunks = cp.completed_chunks.size();
    snapshot.progress.percentage = pct;
    log::debug(kTarget, "从断点信息恢复任务 {} 的进度: {}% ({}/{} bytes)", snapshot.task.id.to_string(),
               upload::format_shortest(pct), cp.uploaded_bytes, cp.file_size);
    return;
  }
  // Reached when validation refused the checkpoint. Removing it keeps later lookups from loading
  // it again; if the removal fails, the answer still goes out with the stored progress.
  if (auto removed = m.checkpoint_manager()->remove(snapshot.task.id); !removed) {
    log::warn(kTarget, "Failed to remove invalid checkpoint for task {}: {}", snapshot.task.id.to_string(),
              removed.error().display());
  }
}

using Body = std::function<CommandReply(const UploadManager&, const CommandRequest&)>;

// Reads `taskId`; a text that is not a UUID answers InvalidInput "Invalid task ID format".
std::expected<Uuid, CommandReply> task_id_arg(const CommandRequest& r) {
  auto text = ArgReader(r).required<std::string>("taskId");
  // The reader's own reply, for a missing or wrongly typed argument, is passed on unchanged.
  if (!text) return std::unexpected(std::move(text.error()));
  auto id = Uuid::parse(*text);
  if (!id) return std::unexpected(error_reply(CommandError::invalid_input("Invalid task ID format")));
  return *id;
}

// Shared frame of the commands that act on one task: `op` runs once and only with a parsed id, its
// error becomes the reply, and success answers JSON null.
CommandReply single_control(const CommandRequest& r,
                            const std::function<std::expected<void, CommandError>(const Uuid&)>& op) {
  auto id = task_id_arg(r);
  if (!id) return std::move(id.error());
  if (auto done = op(*id); !done) return error_reply(done.error());
  return CommandReply::null();
}

// Reads the `taskIds` of a batch command; a list longer than kMaxBatchTaskIds answers InvalidInput before
// any of its ids is read.
std::expected<std::vector<std::string>, CommandReply> batch_task_ids(const CommandRequest& r) {
  if (r.args) {
    // Looks at the raw list so that an oversized one is refused before its strings are copied.
    // Exactly 100000 ids pass and 100001 are refused. An absent list, or a value that is not an
    // array, falls through to the reader below, which words that error.
    const json::Value* list = r.args->find("taskIds");
    if (list != nullptr && list->kind() == json::Kind::Array && list->items().size() > kMaxBatchTaskIds) {
      return std::unexpected(
          error_reply(CommandError::invalid_input(batch_ids_limit_text(list->items().size()))));
    }
  }
  return ArgReader(r).required<std::vector<std::string>>("taskIds");
}

// Runs `op` on the ids one after another in the order sent. Each text ends up in exactly one of
// the two result lists, and a failure does not stop the rest. A repeated id is handed to `op`
// again each time it occurs. `deleting` affects only the log line, not what is done.
CommandReply batch_control(const CommandRequest& r,
                           const std::function<std::expected<void, CommandError>(const Uuid&)>& op,
                           bool deleting) {
  auto ids = batch_task_ids(r);
  if (!ids) return std::move(ids.error());
  BatchUploadResult result;
  for (const std::string& text : *ids) {
    auto id = Uuid::parse(text);
    if (!id) {
      // A failed pair needs an id, and this text has none, so a fresh random one fills the place.
      // It matches no stored task, and the text that was sent is not reported.
      result.failed_tasks.emplace_back(Uuid::new_v4().to_string(), "Invalid task ID format");
      continue;
    }
    if (auto done = op(*id); !done) {
      result.failed_tasks.emplace_back(id->to_string(), done.error().display());
      continue;
    }
    result.successful_tasks.push_back(id->to_string());
    if (deleting) log::info(kTarget, "Successfully deleted upload task: {}", id->to_string());
  }
  return CommandReply::value(result.to_json());
}

// batch_control's answer for pause, with every pause handed to the manager at once.
CommandReply batch_pause_tasks(const UploadManager& m, const CommandRequest& r) {
  auto texts = batch_task_ids(r);
  if (!texts) return std::move(texts.error());
  BatchUploadResult result;
  // Keeps one slot per text sent, empty where it did not parse, so that the results can be put
  // back in request order. `ids` holds only the parsed ones.
  std::vector<std::optional<Uuid>> parsed;
  parsed.reserve(texts->size());
  std::vector<Uuid> ids;
  ids.reserve(texts->size());
  for (const std::string& text : *texts) {
    auto id = Uuid::parse(text);
    parsed.push_back(id ? std::optional<Uuid>(*id) : std::nullopt);
    if (id) ids.push_back(*id);
  }
  // The loop below relies on one outcome per id, in the order of `ids`.
  auto done = m.pause_tasks(ids);
  std::size_t next = 0;
  for (const auto& id : parsed) {
    if (!id) {
      result.failed_tasks.emplace_back(Uuid::new_v4().to_string(), "Invalid task ID format");
      continue;
    }
    // `next` moves only for parsed ids. For the texts A, "bad", B the manager gets A and B: slot 0
    // takes done[0], slot 1 is reported as invalid without using an outcome, and slot 2 takes
    // done[1]. Advancing it for "bad" too would read past the end at B.
    if (const auto& outcome = done[next++]; !outcome) {
      result.failed_tasks.emplace_back(id->to_string(), outcome.error().display());
    } else {
      result.successful_tasks.push_back(id->to_string());
    }
  }
  return CommandReply::value(result.to_json());
}

// Writes the snapshots in the order given; an empty vector answers an empty array.
CommandReply task_info_list(const std::vector<TaskSnapshot>& snapshots) {
  json::Writer w;
  w.begin_array();
  for (const TaskSnapshot& s : snapshots) write_task_info(w, s);
  w.end_array();
  return written(w);
}

// The file is checked before anything is stored, so a refused path leaves no task behind. The size
// found at that moment is the one the task is created with.
CommandReply create_upload_task(const UploadManager& m, const CommandRequest& r) {
  auto req = ArgReader(r).required<upload::CreateUploadTaskRequest>(
      "request", [](const json::Value& v, const json::Context& cx) {
        return upload::CreateUploadTaskRequest::from_json(v, cx);
      });
  if (!req) return std::move(req.error());
  auto size = file_size_of(req->file_path);
  if (!size) return error_reply(size.error());
  auto id = m.create_task(req->file_path, req->remote_path, *size,
                          req->priority.value_or(upload::TaskPriority::Normal), req->metadata);
  if (!id) return error_reply(id.error());
  // Reads the task back so that the reply shows it as the manager now holds it. Should it be gone
  // already, the answer is a not-found error although the creation succeeded.
  auto snapshot = m.get_task_snapshot(*id);
  if (!snapshot) return error_reply(CommandError::task_not_found(id->to_string()));
  json::Writer w;
  write_task_info(w, *snapshot);
  return written(w);
}

// Entries stored per transaction: bounds the write lock's hold (about a second; other writers wait on it,
// up to their 5 s busy timeout) and the planned tasks kept at once.
constexpr std::size_t kBatchSlice = 10000;

// Creates tasks for a list of files. Only an unreadable request fails the command as a whole; a
// file that fails its check, or a task the manager refuses, becomes a failed pair and the others
// are still created.
CommandReply create_batch_upload_tasks(const UploadManager& m, const CommandRequest& r) {
  auto req = ArgReader(r).required<upload::BatchUploadRequest>(
      "request", [](const json::Value& v, const json::Context& cx) {
        return upload::BatchUploadRequest::from_json(v, cx);
      });
  if (!req) return std::move(req.error());
  BatchUploadResult result;
  // One slice at a time: the entries' checks, then one store write and hand-over for the slice; the
  // results go out in entry order.
  std::vector<UploadManager::NewTask> slice;
  // Together with `slice` this holds the state of one round: `checked` grows by one for each
  // entry, `slice` only for entries whose file passed, so the slice is never the longer of the
  // two.
  std::vector<std::optional<std::string>> checked;  // per entry of the slice: its failure, or none
  const auto flush = [&] {
    // Hands over the passed entries at once. As with pausing, the results must match the slice by
    // position: with entries 0 and 2 passed and 1 failed, created[0] belongs to entry 0 and
    // created[1] to entry 2.
    auto created = m.create_tasks(std::move(slice));
    std::size_t next = 0;
    for (auto& failure : checked) {
      if (failure) {
        result.failed_tasks.emplace_back(Uuid::new_v4().to_string(), std::move(*failure));
        continue;
      }
      // Reached only for entries without a recorded failure, which keeps `next` in step with the
      // slice.
      auto& id = created[next++];
      if (!id) {
        result.failed_tasks.emplace_back(Uuid::new_v4().to_string(), id.error().display());
      } else {
        result.successful_tasks.push_back(id->to_string());
      }
    }
    // The vector was moved from above, which leaves its content unspecified; clearing makes it
    // certainly empty for the next round.
    slice.clear();
    checked.clear();
  };
  for (upload::BatchUploadFile& f : req->files) {
    auto size = file_size_of(f.file_path);
    if (!size) {
      checked.emplace_back(size.error().message());
    } else {
      // The entry's own priority wins, then the request's default, then Normal.
      auto priority = f.priority.value_or(req->default_priority.value_or(upload::TaskPriority::Normal));
      // The paths and metadata are moved out of the request, so `f` must not be read after this;
      // the size check above has already used the path.
      slice.push_back(
          {std::move(f.file_path), std::move(f.remote_path), *size, priority, std::move(f.metadata)});
      checked.emplace_back();
    }
    // Counts failed entries too, so a long run of bad paths is also flushed. A request of 25000
    // files flushes at 10000 and 20000, and the last 5000 go after the loop.
    if (checked.size() == kBatchSlice) flush();
  }
  // Skipped when the list was empty or ended exactly on a full slice, so the manager is not called
  // with nothing to do. An empty request answers a result with both lists empty.
  if (!checked.empty()) flush();
  return CommandReply::value(result.to_json());
}

// The one-task lookup with the checkpoint's progress laid over the stored snapshot. Unlike
// get_tasks_batch, an unknown id is an error here.
CommandReply get_task(const UploadManager& m, const CommandRequest& r) {
  auto id = task_id_arg(r);
  if (!id) return std::move(id.error());
  auto snapshot = m.get_task_snapshot(*id);
  if (!snapshot) return error_reply(CommandError::task_not_found(id->to_string()));
  restore_progress_from_checkpoint(m, *snapshot);
  json::Writer w;
  write_task_info(w, *snapshot);
  return written(w);
}

// Ids that do not parse or are not found are logged and left out, so the answer can be shorter
// than the list sent. A caller has to match the tasks by their id, not by position.
CommandReply get_tasks_batch(const UploadManager& m, const CommandRequest& r) {
  auto ids = ArgReader(r).required<std::vector<std::string>>("taskIds");
  if (!ids) return std::move(ids.error());
  std::vector<TaskSnapshot> found;
  for (const std::string& text : *ids) {
    auto id = Uuid::parse(text);
    if (!id) {
      log::warn(kTarget, "Invalid task ID format: {}", text);
      continue;
    }
    auto snapshot = m.get_task_snapshot(*id);
    if (!snapshot) {
      log::warn(kTarget, "Task not found: {}", id->to_string());
      continue;
    }
    restore_progress_from_checkpoint(m, *snapshot);
    found.push_back(std::move(*snapshot));
  }
  return task_info_list(found);
}

// The status is read as a TaskStatus, so a name the reader does not know is refused.
// get_tasks_by_status_fast takes the text as it is and compares it with the stored rows.
CommandReply get_tasks_by_status(const UploadManager& m, const CommandRequest& r) {
  auto status = ArgReader(r).required<TaskStatus>(
      "status",
      [](const json::Value& v, const json::Context& cx) { return upload::read_task_status(v, cx); });
  if (!status) return std::move(status.error());
  auto snapshots = m.get_tasks_by_status(*status);
  if (!snapshots) return error_reply(snapshots.error());
  return task_info_list(*snapshots);
}

// Room for a list of `rows` records like the first one written (a quarter more, for longer paths), so that
// a reply of many MB is written once instead of being copied as it grows. Room never written costs no memory
// (the pages are never touched).
class ListRoom {
 public:
  explicit ListRoom(std::size_t rows) : rows_(rows) {}
  // Call after each record.
  void after_record(json::Writer& w) {
    // Acts on the first record alone; later calls merely count. With 0 or 1 expected rows there is
    // nothing further to make room for.
    if (++written_ != 1 || rows_ < 2) return;
    // The length of the writer's text so far, which is the first record plus the array's opening
    // bracket.
    const std::size_t record = w.str().size();
    // Beyond the cap the reply grows as usual.
    constexpr std::size_t kMostRoom = std::size_t{256} << 20;
    // For a first record of 1000 bytes and 101 expected rows: 1000 + 1000 * 100 / 4 * 5 + 64 =
    // 126064 bytes. The estimate affects only how often the text is moved; a wrong row count does
    // not alter the reply.
    w.reserve(std::min(kMostRoom, record + record * (rows_ - 1) / 4 * 5 + 64));
  }

 private:
  // The expected number of records, taken from a running count, so it can differ from what is
  // really written.
  std::size_t rows_;
  std::size_t written_ = 0;
};

// The rows of the status table, all or with one status, as the running count knows them (0 when unknown).
std::size_t counted_rows(const UploadManager& m, std::optional<std::string_view> status) {
  auto counts = upload::database::get_status_counts(m.state_manager().db());
  // A failed count is not an error for the caller: 0 makes ListRoom reserve nothing, and the list
  // is still written.
  if (!counts) return 0;
  std::int64_t n = 0;
  for (const auto& [name, count] : *counts)
    if (!status || name == *status) n += count;
  // The counts are signed; a negative sum would turn into a huge size when cast, so it is held at
  // 0.
  return static_cast<std::size_t>(std::max<std::int64_t>(n, 0));
}

// One pass over the status rows joined to their snapshots, written as they are read; a snapshot in the
// writer's own form is copied, any other is read into a task and written.
CommandReply get_tasks_by_status_fast(const UploadManager& m, const CommandRequest& r) {
  auto status = ArgReader(r).required<std::string>("status");
  if (!status) return std::move(status.error());
  json::Writer w;
  w.begin_array();
  std::optional<CommandError> failed;
  std::vector<Uuid> unreadable;
  const std::size_t expected = counted_rows(m, *status);
  ListRoom room(expected);
  const auto write = [&](const upload::UploadTask& task) {
    // The callback cannot return an error, so it is kept here and answered after the pass. The
    // writer may hold half a record by then, and that text is dropped with it.
    if (auto ok = task.write_json(w); !ok) failed = std::move(ok.error());
    room.after_record(w);
  };
  auto rows = upload::database::for_each_task_with_status(
      m.state_manager().db(), *status,
      [&](std::string_view text, std::optional<std::string_view> stored) {
        // The callback has no way to end the pass; the remaining rows are skipped instead.
        if (failed) return;
        auto id = Uuid::parse(text);
        // A row whose id is not a UUID is left out of the list without an error.
        if (!id) return;
        if (!stored) {
          // The snapshot's key holds the lower-case form; an id stored in another form is looked up.
          if (id->to_string() == text) return;
          if (auto task = m.get_task(*id)) write(*task);
          return;
        }
        // A snapshot in the writer's own form already holds the task's text as written below.
        if (auto text = upload::canonical_task_json(*stored)) {
          w.raw(*text);
          room.after_record(w);
          return;
        }
        auto snapshot = TaskSnapshot::parse(*stored);
        if (!snapshot) {
          // Only noted here, because the lookup that deals with it deletes from the same store the
          // pass is still reading.
          unreadable.push_back(*id);
          return;
        }
        write(snapshot->task);
      },
      expected);
  if (!rows) return error_reply(rows.error());
  if (failed) return error_reply(*failed);
  // The lookup logs and deletes an unreadable snapshot.
  for (const Uuid& id : unreadable) (void)m.get_task(id);
  w.end_array();
  return written(w);
}

// Written as the snapshots are read; a failed read answers [].
CommandReply get_all_tasks(const UploadManager& m, const CommandRequest&) {
  json::Writer w;
  w.begin_array();
  // Counts the rows of every status, as this list is not filtered.
  ListRoom room(counted_rows(m, std::nullopt));
  auto visited = m.state_manager().visit_all_tasks([&](TaskSnapshot& s) {
    write_task_info(w, s);
    room.after_record(w);
  });
  // If the visit reports an error, the records written so far are dropped and the error is the
  // whole reply.
  if (!visited) return error_reply(visited.error());
  w.end_array();
  return written(w);
}

// Writes the texts as stored, without parsing them as UUIDs; they are made valid UTF-8 because the
// JSON text has to be.
CommandReply string_list(const std::vector<std::string>& items) {
  json::Writer w;
  w.begin_array();
  for (const std::string& s : items) w.string(lossy_utf8(s));
  w.end_array();
  return written(w);
}

CommandReply get_task_ids_by_status_fast(const UploadManager& m, const CommandRequest& r) {
  auto status = ArgReader(r).required<std::string>("status");
  if (!status) return std::move(status.error());
  auto ids = m.get_task_ids_by_status(*status);
  if (!ids) return error_reply(ids.error());
  return string_list(*ids);
}

CommandReply get_completed_task_ids(const UploadManager& m, const CommandRequest&) {
  auto ids = m.get_task_ids_by_status("Completed");
  if (!ids) return error_reply(ids.error());
  return string_list(*ids);
}

// Reads just the status row, without loading the snapshot or the checkpoint. A task with no row
// answers null, not an error, and a stored status goes out as a JSON string.
CommandReply get_task_status_fast(const UploadManager& m, const CommandRequest& r) {
  auto text = ArgReader(r).required<std::string>("taskId");
  if (!text) return std::move(text.error());
  auto id = Uuid::parse(*text);
  if (!id) return error_reply(CommandError::invalid_input("Invalid task ID: " + id.error().reason));
  auto status = upload::database::get_task_status(m.state_manager().db(), *id);
  if (!status) return error_reply(status.error());
  if (!*status) return CommandReply::null();
  return CommandReply::value(json::quote(lossy_utf8(**status)));
}

// Takes every task that is not Completed, including Failed and Cancelled ones, and puts it through
// delete_task(), not cancel_task(). The ids are gathered before the first deletion, and a task
// that cannot be deleted is reported while the loop goes on.
CommandReply cancel_all_incomplete_tasks(const UploadManager& m, const CommandRequest&) {
  BatchUploadResult result;
  auto stored = m.get_all_tasks();
  if (!stored) return error_reply(stored.error());
  std::vector<TaskSnapshot> all = std::move(*stored);
  log::info(kTarget, "开始取消所有未完成的上传任务，总任务数: {}", all.size());
  std::vector<Uuid> incomplete;
  for (const TaskSnapshot& s : all) {
    if (s.task.status != TaskStatus::Completed) incomplete.push_back(s.task.id);
  }
  log::info(kTarget, "找到 {} 个未完成的任务需要取消", incomplete.size());
  for (const Uuid& id : incomplete) {
    if (auto done = m.delete_task(id); !done) {
      log::warn(kTarget, "取消任务失败 {}: {}", id.to_string(), done.error().display());
      result.failed_tasks.emplace_back(id.to_string(), done.error().display());
      continue;
    }
    log::debug(kTarget, "成功取消任务: {}", id.to_string());
    result.successful_tasks.push_back(id.to_string());
  }
  log::info(kTarget, "批量取消任务完成 - 总数: {}, 成功: {}, 失败: {}",
            result.successful_tasks.size() + result.failed_tasks.size(), result.successful_tasks.size(),
            result.failed_tasks.size());
  return CommandReply::value(result.to_json());
}

CommandReply get_task_statistics(const UploadManager& m, const CommandRequest&) {
  json::Writer w;
  w.begin_object();
  for (const auto& [status, count] : m.state_manager().get_task_statistics()) w.key(status).number(count);
  w.end_object();
  return written(w);
}

CommandReply get_task_status_statistics(const UploadManager& m, const CommandRequest&) {
  auto stats = upload::database::count_tasks_by_status(m.state_manager().db());
  if (!stats) return error_reply(stats.error());
  json::Writer w;
  stats->write_json(w);
  return written(w);
}

CommandReply get_all_task_status_records(const UploadManager& m, const CommandRequest&) {
  auto records = upload::database::list_task_status_records(m.state_manager().db());
  if (!records) return error_reply(records.error());
  json::Writer w;
  w.begin_array();
  for (const auto& rec : *records) rec.write_json(w);
  w.end_array();
  return written(w);
}

// A success answers the bare number as JSON, so a count of 12 is the text 12.
CommandReply count_reply(const std::expected<std::uint64_t, CommandError>& n) {
  if (!n) return error_reply(n.error());
  return CommandReply::value(std::to_string(*n));
}

// Before every record goes: each task that still names a multipart upload is cancelled with it, so no
// upload stays open at the store.
void discard_open_uploads(const UploadManager& m) {
  auto all = m.get_all_tasks();
  if (!all) return;
  for (const TaskSnapshot& s : *all) {
    if (s.task.status == TaskStatus::Completed) continue;
    auto uploads = m.stored_uploads(s.task.id);
    if (uploads.empty()) continue;
    // The uploads read above are passed along, so the discard works from this list.
    if (auto done = m.discard_task(s.task.id, std::move(uploads)); !done) {
      log::warn(kTarget, "Failed to cancel task {} before clearing: {}", s.task.id.to_string(), done.error());
    }
  }
}

CommandReply cleanup_completed_tasks(const UploadManager& m, const CommandRequest& r) {
  auto keep = ArgReader(r).optional<std::uint64_t>("keepRecent");
  if (!keep) return std::move(keep.error());
  // Failed and cancelled tasks may still name an open upload: those removed below take it with them.
  std::vector<std::pair<Uuid, std::vector<upload::command::StoredUpload>>> named;
  // Has to run before the clean-up, because the upload names come from the task's records and
  // those may be gone afterwards. If the listing fails, the clean-up still runs, with no uploads
  // to follow up.
  if (auto all = m.get_all_tasks()) {
    for (const TaskSnapshot& s : *all) {
      if (s.task.status != TaskStatus::Failed && s.task.status != TaskStatus::Cancelled) continue;
      if (auto uploads = m.stored_uploads(s.task.id); !uploads.empty())
        named.emplace_back(s.task.id, std::move(uploads));
    }
  }
  // The default of 50 applies only when `keepRecent` was not given; an explicit 0 is passed on as
  // 0.
  auto removed = m.state_manager().cleanup_completed_tasks(keep->value_or(50));
  for (auto& [id, uploads] : named) {
    // The clean-up returns just a number, so a fresh lookup tells which of the named tasks it
    // removed. One that is still found keeps its uploads. This also holds when the clean-up
    // failed: tasks it left in place are not touched.
    if (m.get_task(id)) continue;  // kept
    if (auto done = m.discard_task(id, std::move(uploads)); !done) {
      log::warn(kTarget, "Failed to abort the uploads of cleaned-up task {}: {}", id.to_string(),
                done.error());
    }
  }
  // The reply counts what the clean-up removed; an upload that could not be aborted shows only in
  // the log.
  return count_reply(removed);
}

// Every task whose status row reads "Uploading" is cancelled and its records removed. A task whose records
// could not all be removed is reported as a failed pair with the first failure, not as cleaned.
CommandReply cleanup_invalid_upload_tasks(const UploadManager& m, const CommandRequest&) {
  BatchUploadResult result;
  log::info(kTarget, "开始清理无效的上传任务（状态为 Uploading 的任务）");
  auto ids = m.get_task_ids_by_status("Uploading");
  if (!ids) {
    log::warn(kTarget, "获取 Uploading 状态任务失败: {}", ids.error().display());
    // The listing's failure is answered as an ordinary result holding one failed pair under a
    // fresh id, not as an error reply, so a caller has to look at the failed list.
    result.failed_tasks.emplace_back(Uuid::new_v4().to_string(), ids.error().display());
    return CommandReply::value(result.to_json());
  }
  log::info(kTarget, "找到 {} 个状态为 Uploading 的任务需要清理", ids->size());
  const auto& pool = m.state_manager().db();
  for (const std::string& text : *ids) {
    auto parsed = Uuid::parse(text);
    if (!parsed) {
      result.failed_tasks.emplace_back(Uuid::new_v4().to_string(),
                                       "无效的任务ID格式 '" + text + "': " + parsed.error().message());
      continue;
    }
    const Uuid id = *parsed;
    const std::string sid = id.to_string();
    // Stays empty while the removals succeed. The four below are each tried even after an earlier
    // one failed, so one stuck record does not keep the others in place.
    std::optional<std::string> first_failure;
    // A failed discard is logged but does not make the task a failure; only the record removals
    // after it decide that.
    if (auto c = m.discard_task(id); c) {
      log::debug(kTarget, "已通过调度器取消任务: {}", sid);
    } else {
      log::warn(kTarget, "通过调度器取消任务失败 {}: {}", sid, c.error().display());
    }
    const std::string key = upload::database::snapshot_key(id);
    if (auto d = upload::database::delete_task_snapshot(pool, id); d) {
      log::debug(kTarget, "已删除任务记录: {}", key);
    } else {
      log::warn(kTarget, "删除任务记录失败 {}: {}", key, d.error().display());
      // value_or keeps a message that is already there. If the snapshot fails with "A" and the
      // status row with "B", the task is reported with "A" and "B" appears only in the log.
      first_failure = first_failure.value_or(d.error().display());
    }
    if (auto d = m.checkpoint_manager()->remove(id); d) {
      log::debug(kTarget, "已删除断点记录: checkpoint:{}", sid);
    } else {
      log::warn(kTarget, "删除断点记录失败 {}: {}", sid, d.error().display());
      first_failure = first_failure.value_or(d.error().display());
    }
    if (auto d = upload::database::delete_task_status_row(pool, id); d) {
      log::debug(kTarget, "已删除任务状态记录: {}", sid);
    } else {
      log::warn(kTarget, "删除任务状态记录失败 {}: {}", sid, d.error().display());
      first_failure = first_failure.value_or(d.error().display());
    }
    if (auto d = m.state_manager().delete_task(id); d) {
      log::debug(kTarget, "已从状态管理器删除任务: {}", sid);
    } else {
      log::warn(kTarget, "从状态管理器删除任务失败 {}: {}", sid, d.error().display());
      first_failure = first_failure.value_or(d.error().display());
    }
    if (first_failure) {
      result.failed_tasks.emplace_back(sid, *first_failure);
      continue;
    }
    log::info(kTarget, "成功清理无效任务的所有相关数据: {}", sid);
    result.successful_tasks.push_back(sid);
    log::debug(kTarget, "成功清理无效任务: {}", sid);
  }
  log::info(kTarget, "清理无效上传任务完成 - 总数: {}, 成功: {}, 失败: {}",
            result.successful_tasks.size() + result.failed_tasks.size(), result.successful_tasks.size(),
            result.failed_tasks.size());
  return CommandReply::value(result.to_json());
}

// Command names with the functions that answer them; a command can be reached only through an
// entry here. The table is built on first use, which C++ guarantees happens once even with several
// threads, and is only read after that. The keys are views of string literals, which last as long
// as the program.
const std::map<std::string_view, Body>& bodies() {
  static const std::map<std::string_view, Body> table = {
      {"create_upload_task", create_upload_task},
      {"create_batch_upload_tasks", create_batch_upload_tasks},
      {"get_task", get_task},
      {"get_tasks_batch", get_tasks_batch},
      {"get_all_tasks", get_all_tasks},
      {"get_tasks_by_status", get_tasks_by_status},
      {"get_tasks_by_status_fast", get_tasks_by_status_fast},
      {"get_task_ids_by_status_fast", get_task_ids_by_status_fast},
      {"get_completed_task_ids", get_completed_task_ids},
      {"pause_task",
       [](const UploadManager& m, const CommandRequest& r) {
         return single_control(r, [&](const Uuid& id) { return m.pause_task(id); });
       }},
      {"resume_task",
       [](const UploadManager& m, const CommandRequest& r) {
         return single_control(r, [&](const Uuid& id) { return m.resume_task(id); });
       }},
      {"cancel_task",
       [](const UploadManager& m, const CommandRequest& r) {
         return single_control(r, [&](const Uuid& id) { return m.cancel_task(id); });
       }},
      {"retry_task",
       [](const UploadManager& m, const CommandRequest& r) {
         return single_control(r, [&](const Uuid& id) { return m.retry_task(id); });
       }},
      {"delete_upload_task",
       [](const UploadManager& m, const CommandRequest& r) {
         // Reads the list `taskIds` like the batch commands, although the name speaks of one task;
         // a single deletion is a list of one.
         return batch_control(
             r, [&](const Uuid& id) { return m.delete_task(id); }, true);
       }},
      {"batch_pause_tasks", batch_pause_tasks},
      {"batch_resume_tasks",
       [](const UploadManager& m, const CommandRequest& r) {
         return batch_control(
             r, [&](const Uuid& id) { return m.resume_task(id); }, false);
       }},
      {"batch_cancel_tasks",
       [](const UploadManager& m, const CommandRequest& r) {
         return batch_control(
             r, [&](const Uuid& id) { return m.cancel_task(id); }, false);
       }},
      {"cancel_all_incomplete_tasks", cancel_all_incomplete_tasks},
      {"cleanup_completed_tasks", cleanup_completed_tasks},
      {"cleanup_invalid_upload_tasks", cleanup_invalid_upload_tasks},
      {"clear_all_upload_task",
       [](const UploadManager& m, const CommandRequest&) {
         // Must come first: once the records are cleared, nothing names the open uploads any more.
         discard_open_uploads(m);
         return count_reply(m.state_manager().clear_all_tasks());
       }},
      {"get_task_statistics", get_task_statistics},
      {"get_task_status_fast", get_task_status_fast},
      {"get_task_status_statistics", get_task_status_statistics},
      {"get_all_task_status_records", get_all_task_status_records},
      {"rebuild_task_status_table",
       [](const UploadManager& m, const CommandRequest&) {
         return count_reply(upload::database::rebuild_task_status_rows(m.state_manager().db()));
       }},
      {"get_system_status",
       [](const UploadManager& m, const CommandRequest&) {
         json::Writer w;
         m.state_manager().get_system_status().write_json(w);
         return written(w);
       }},
  };
  return table;
}

}  // namespace

std::string batch_ids_limit_text(std::size_t count) {
  return "Too many task IDs: " + std::to_string(count) + " (at most " + std::to_string(kMaxBatchTaskIds) +
         ")";
}

// Writes one complete object into a writer the caller may be using for a list. Paths pass through
// lossy_utf8(), so for a name that is not valid UTF-8 the reply's text differs from the stored
// path and cannot be used to find the file.
void write_task_info(json::Writer& w, const TaskSnapshot& snapshot) {
  const upload::UploadTask& t = snapshot.task;
  w.begin_object();
  w.key("id").string(t.id.to_string());
  w.key("file_path").string(lossy_utf8(t.file_path));
  w.key("remote_path").string(lossy_utf8(t.remote_path));
  w.key("file_size").number(t.file_size);
  w.key("status").string(upload::name(t.status));
  w.key("priority").string(upload::name(t.priority));
  // The key is written here and its value by the next call, which has to write exactly one JSON
  // value to keep the object well formed; `error` below works the same way.
  w.key("progress");
  snapshot.progress.write_json(w);
  w.key("created_at").string(support::format_rfc3339_offset(t.created_at));
  w.key("updated_at").string(support::format_rfc3339_offset(t.updated_at));
  w.key("error");
  upload::write_optional_error(w, t.error);
  w.key("retry_count").number(t.retry_count);
  w.end_object();
}

std::string BatchUploadResult::to_json() const {
  json::Writer w;
  w.begin_object();
  w.key("batch_id").string(batch_id);
  // Derived from the two lists when written, so it cannot drift from them: three successes and two
  // failures give 5.
  w.key("total_tasks").number(static_cast<std::uint64_t>(successful_tasks.size() + failed_tasks.size()));
  w.key("successful_tasks").begin_array();
  for (const std::string& id : successful_tasks) w.string(id);
  w.end_array();
  w.key("failed_tasks").begin_array();
  // Each failure is an array of two strings. The message is made valid UTF-8 since it can quote a
  // path or a stored id, while the ids put into the lists are texts made by Uuid.
  for (const auto& [id, message] : failed_tasks)
    w.begin_array().string(id).string(lossy_utf8(message)).end_array();
  w.end_array();
  w.end_object();
  return w.take();
}

// The manager is moved into shared, const storage, so copies of the callable use the same manager
// and it lives until the last copy is gone.
UploadCommands make_upload_commands(upload::UploadManager manager) {
  auto shared = std::make_shared<const UploadManager>(std::move(manager));
  return [shared](CommandRequest& request) -> CommandReply {
    const auto& table = bodies();
    auto it = table.find(request.name);
    if (it == table.end()) return CommandReply::text_error(command_not_found_text(request.name));
    // Bodies get the manager and the request by const reference for the length of this call; their
    // lambdas capture the manager by reference and so must not outlive it.
    return it->second(*shared, request);
  };
}

}  // namespace tessora::commands
