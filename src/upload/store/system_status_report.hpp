// The system-status report sent to the interface after events that can change the overall picture, and
// the one-time completion notice when nothing is left to upload.
//
// Each report waits 50 ms, refreshes the state manager's statistics without broadcasting, estimates the
// remaining upload time, sends a SystemStatusUpdated envelope ("upload-event", up to 3 attempts, 100 ms and
// 200 ms apart) and, for a completion with no active or pending task, one AllTasksCompleted (one attempt).
// Logs under "sync_lib::upload::events". Owns no stored state. The reports of one bus handler that fall due
// while a reading of the status is under way share the next reading (begun after they fell due); each
// still sends its own envelope.
//
// Thread safety: the handler may be called from any thread; reports run on the given executor.
#pragma once

#include <asio/any_io_executor.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "upload/store/event_sink.hpp"
#include "upload/store/state_manager.hpp"
#include "upload/task/event_bus.hpp"

namespace tessora::upload {

// Seconds left: none when `status.total_upload_speed` is 0 (no list is read); else 0 without Uploading
// tasks; else (sum over Uploading of total - uploaded, floored at 0, plus total_bytes of Pending and Queued)
// / speed, rounded down, with saturating sums. Reads through `manager.get_tasks_by_status`.
[[nodiscard]] std::optional<std::uint64_t> estimate_remaining_seconds(const StateManager& manager,
                                                                      const SystemStatus& status);

// Starts one report on `executor` and returns at once. `all_done_candidate` is true after a completion.
void emit_system_status(std::shared_ptr<EventSink> sink, std::shared_ptr<const StateManager> manager,
                        bool all_done_candidate, const asio::any_io_executor& executor);

// The handler (the upload manager runs it after the state manager has written each envelope, so the
// counts include it): one report for TaskCreated, TaskStatusChanged, ProgressUpdated, TaskCompleted,
// TaskFailed, RetryTaskCompleted and RetryTaskFailed (completion flag for the two completions); nothing for
// the other kinds. REQUIRES: sink and manager not null.
[[nodiscard]] EventHandler spawn_system_status_update(std::shared_ptr<EventSink> sink,
                                                      std::shared_ptr<const StateManager> manager,
                                                      const asio::any_io_executor& executor);

}  // namespace tessora::upload
