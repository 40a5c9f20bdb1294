// SchedulerCommand: the messages the outside world sends the task scheduler, and the unbounded
// multi-producer channel that carries them to its command loop.
//
// Owns only the message shapes and the queue; what each message does is the scheduler's
// (scheduler_commands.cpp). Replies travel on one-shot promises the sender keeps the future of.
//
// Thread safety: send() may be called from any thread at once; receive() by one consumer at a time.
#pragma once

#include <condition_variable>
#include <deque>
#include <expected>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <variant>
#include <vector>

#include "upload/manager/config.hpp"
#include "upload/task/types.hpp"

namespace tessora::upload {

namespace command {

// A multipart upload named by a task's stored snapshot or checkpoint: object key and upload id.
struct StoredUpload {
  std::string key;
  std::string upload_id;
  friend bool operator==(const StoredUpload&, const StoredUpload&) = default;
};
struct AddTask {
  UploadTask task;
};
struct Pause {
  Uuid task_id;
};
// Pause of each task, in order, as one message: one pass over the queue for all of them.
struct PauseTasks {
  std::vector<Uuid> task_ids;
};
// `stored` as for Retry: a stored task that waits to run and that the scheduler does not hold is queued.
// `dropped`: the upload of a checkpoint the sender found invalid and removed; nothing continues it, so the
// scheduler has it aborted.
struct Resume {
  Uuid task_id;
  std::optional<UploadTask> stored;
  std::optional<StoredUpload> dropped;
};
// `stored_uploads`: the uploads the task's stored snapshot and checkpoint name (a delete or clean-up sends
// them). The scheduler has every one aborted that no run of a task it holds continues, also when it holds
// no task under the id.
struct Cancel {
  Uuid task_id;
  std::vector<StoredUpload> stored_uploads;
};
// `stored` is the task's stored form, for a task the scheduler may not hold (one from before the last start);
// the scheduler adopts it only when it holds no task under the id: a Failed one for the retry, a Pending or
// Queued one is queued as it is.
struct Retry {
  Uuid task_id;
  std::optional<UploadTask> stored;
};
struct Delete {
  Uuid task_id;
};
struct GetStatus {
  Uuid task_id;
  std::shared_ptr<std::promise<std::optional<TaskStatus>>> reply;
};
struct GetAllTasks {
  std::shared_ptr<std::promise<std::vector<UploadTask>>> reply;
};
struct UpdateConfig {
  UploadConfig config;
};
struct Shutdown {};
}  // namespace command

using SchedulerCommand = std::variant<command::AddTask, command::Pause, command::PauseTasks, command::Resume,
                                      command::Cancel, command::Retry, command::Delete, command::GetStatus,
                                      command::GetAllTasks, command::UpdateConfig, command::Shutdown>;

// The send error's display text.
inline constexpr std::string_view kChannelClosed = "channel closed";

class CommandChannel {
 public:
  // Queues the message; never waits. Fails with kChannelClosed once close() was called.
  [[nodiscard]] std::expected<void, std::string> send(SchedulerCommand command);
  // The oldest message; waits until one arrives. None when `stop` is requested or the channel is closed and
  // drained.
  [[nodiscard]] std::optional<SchedulerCommand> receive(std::stop_token stop);
  // Refuses later sends; messages already queued can still be received.
  void close();

 private:
  std::mutex mutex_;
  std::condition_variable_any ready_;
  std::deque<SchedulerCommand> queue_;
  bool closed_ = false;
};

}  // namespace tessora::upload
