#include "upload/task/events.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

namespace tessora::upload {
namespace {

const Uuid kTask = *Uuid::parse("67e55044-10b1-426f-9247-bb680e5fe0c8");
constexpr std::string_view kId = "67e55044-10b1-426f-9247-bb680e5fe0c8";

UploadProgress sample_progress() {
  return UploadProgress{.uploaded_bytes = 8388608,
                        .total_bytes = 20971520,
                        .speed = 1048576,
                        .eta = std::nullopt,
                        .percentage = 40.0,
                        .completed_chunks = 1,
                        .total_chunks = 3};
}

// One event of every kind, in kind order, with the data keys the interface expects in that order.
struct KindCase {
  UploadEvent event;
  std::vector<std::string> data_keys;
  std::vector<std::string> null_keys = {};
};

std::vector<KindCase> every_kind() {
  std::vector<KindCase> cases;
  cases.push_back({event::TaskCreated{kTask, "/tmp/a b.bin", "sync/abc.bin", 20971520},
                   {"taskId", "filePath", "remotePath", "fileSize"}});
  cases.push_back({event::TaskStatusChanged{kTask, TaskStatus::Queued, TaskStatus::Uploading},
                   {"taskId", "oldStatus", "newStatus"}});
  cases.push_back({event::ProgressUpdated{kTask, sample_progress()}, {"taskId", "progress"}});
  cases.push_back({event::ProgressReset{kTask, "checkpoint_validation_failed", std::nan("")},
                   {"taskId", "reason", "oldPercentage"},
                   {"oldPercentage"}});
  cases.push_back({event::ChunkUploadStarted{kTask, 2, 4194304}, {"taskId", "chunkIndex", "chunkSize"}});
  cases.push_back(
      {event::ChunkUploadCompleted{kTask, 2, std::nullopt}, {"taskId", "chunkIndex", "etag"}, {"etag"}});
  cases.push_back({event::MultipartUploadInitiated{kTask, "up-1"}, {"taskId", "uploadId"}});
  cases.push_back({event::ChunkUploadFailed{kTask, 1, "Network error: reset", 2},
                   {"taskId", "chunkIndex", "error", "retryCount"}});
  cases.push_back({event::TaskCompleted{kTask, "https://bucket/sync/abc.bin", 1234},
                   {"taskId", "remoteUrl", "duration"}});
  cases.push_back(
      {event::TaskFailed{kTask, "Upload error: \"quoted\"", 3}, {"taskId", "error", "retryCount"}});
  cases.push_back({event::RetryTaskCompleted{kTask, "f1", 10, "p1", "a.bin", "bin", "/x/a.bin", "sync/a.bin",
                                             "https://u", 55, 1},
                   {"taskId", "fileId", "fileSize", "parentId", "originalName", "extension", "originalPath",
                    "ossName", "remoteUrl", "duration", "retryCount"}});
  cases.push_back(
      {event::RetryTaskFailed{kTask, "f1", "boom", 1}, {"taskId", "fileId", "error", "retryCount"}});
  cases.push_back({event::TaskCancelled{kTask, "user"}, {"taskId", "reason"}});
  cases.push_back({event::TaskPaused{kTask}, {"taskId"}});
  cases.push_back({event::TaskResumed{kTask}, {"taskId"}});
  cases.push_back({event::BatchOperationStarted{"b1", 4, BatchOperationType::Cancel},
                   {"batchId", "taskCount", "operation"}});
  cases.push_back(
      {event::BatchOperationCompleted{"b1", 3, 1}, {"batchId", "successfulCount", "failedCount"}});
  cases.push_back(
      {event::SystemStatusUpdated{2, 5, 1000, 0, std::nullopt},
       {"activeTasks", "pendingTasks", "totalUploadSpeed", "memoryUsage", "estimatedRemainingTime"},
       {"estimatedRemainingTime"}});
  cases.push_back({event::AllTasksCompleted{7, 1}, {"completedCount", "failedCount"}});
  return cases;
}

std::string join(const std::vector<std::string>& v) {
  std::string out;
  for (const auto& s : v) out += (out.empty() ? "" : ",") + s;
  return out;
}

TEST(UploadEventJsonTest, EveryKindIsCoveredInKindOrder) {
  const auto cases = every_kind();
  ASSERT_EQ(cases.size(), static_cast<std::size_t>(kEventKindCount));
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(static_cast<std::size_t>(cases[i].event.kind()), i) << name(cases[i].event.kind());
  }
}

// The interface reads these envelopes with JSON.parse; Node checks each one parses, keeps its key order and
// holds null (not a missing key) for absent values.
TEST(UploadEventJsonTest, EnvelopesParseInNodeWithKeysInOrder) {
  const auto cases = every_kind();
  const auto dir = std::filesystem::temp_directory_path() / ("tessora-events-" + Uuid::new_v4().to_string());
  std::filesystem::create_directories(dir);
  const auto input = dir / "envelopes.jsonl";
  {
    std::ofstream out(input);
    for (const auto& c : cases) out << new_event_envelope(c.event).to_json() << '\n';
  }
  const std::string script =
      "const lines=require('fs').readFileSync(process.argv[1],'utf8').trim().split('\\n');"
      "for(const l of lines){const e=JSON.parse(l);const d=e.event.data;"
      "console.log([Object.keys(e).join(','),Object.keys(e.metadata).join(','),Object.keys(e.event).join(',')"
      ","
      "e.event.type,Object.keys(d).join(','),d.progress?Object.keys(d.progress).join(','):'-',"
      "Object.keys(d).filter(k=>d[k]===null).join(','),"
      "d.progress?Object.keys(d.progress).filter(k=>d.progress[k]===null).join(','):'-'].join('|'));}";
  const std::string command = "node -e \"" + script + "\" " + input.string() + " 2>&1";
  FILE* pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string output;
  char buf[4096];
  while (std::fgets(buf, sizeof buf, pipe) != nullptr) output += buf;
  const int status = pclose(pipe);
  std::filesystem::remove_all(dir);
  ASSERT_EQ(status, 0) << output;

  std::vector<std::string> lines;
  for (std::size_t start = 0; start < output.size();) {
    const auto end = output.find('\n', start);
    lines.push_back(output.substr(start, end - start));
    start = end == std::string::npos ? output.size() : end + 1;
  }
  ASSERT_EQ(lines.size(), cases.size()) << output;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const std::string kind(name(cases[i].event.kind()));
    const bool progress = kind == "ProgressUpdated";
    const std::string progress_keys =
        progress ? "uploaded_bytes,total_bytes,speed,eta,percentage,completed_chunks,total_chunks" : "-";
    const std::string progress_nulls = progress ? "eta" : "-";
    EXPECT_EQ(lines[i], "metadata,event|id,timestamp,source,version|type,data|" + kind + "|" +
                            join(cases[i].data_keys) + "|" + progress_keys + "|" + join(cases[i].null_keys) +
                            "|" + progress_nulls);
  }
}

TEST(UploadEventJsonTest, PayloadTextsAreExact) {
  const std::string id(kId);
  const struct {
    UploadEvent event;
    std::string json;
  } cases[] = {
      {event::TaskPaused{kTask}, R"({"type":"TaskPaused","data":{"taskId":")" + id + R"("}})"},
      {event::ChunkUploadCompleted{kTask, 3, std::nullopt},
       R"({"type":"ChunkUploadCompleted","data":{"taskId":")" + id + R"(","chunkIndex":3,"etag":null}})"},
      {event::ChunkUploadCompleted{kTask, 3, "\"e1\""},
       R"({"type":"ChunkUploadCompleted","data":{"taskId":")" + id + R"(","chunkIndex":3,"etag":"\"e1\""}})"},
      {event::SystemStatusUpdated{1, 2, 3, 0, std::nullopt},
       R"({"type":"SystemStatusUpdated","data":{"activeTasks":1,"pendingTasks":2,"totalUploadSpeed":3,)"
       R"("memoryUsage":0,"estimatedRemainingTime":null}})"},
      {event::SystemStatusUpdated{0, 0, 300, 0, 3},
       R"({"type":"SystemStatusUpdated","data":{"activeTasks":0,"pendingTasks":0,"totalUploadSpeed":300,)"
       R"("memoryUsage":0,"estimatedRemainingTime":3}})"},
      {event::ProgressReset{kTask, "r", std::nan("")},
       R"({"type":"ProgressReset","data":{"taskId":")" + id + R"(","reason":"r","oldPercentage":null}})"},
      {event::ProgressReset{kTask, "r", std::numeric_limits<double>::infinity()},
       R"({"type":"ProgressReset","data":{"taskId":")" + id + R"(","reason":"r","oldPercentage":null}})"},
      {event::ProgressReset{kTask, "r", 50.0},
       R"({"type":"ProgressReset","data":{"taskId":")" + id + R"(","reason":"r","oldPercentage":50.0}})"},
      {event::TaskStatusChanged{kTask, TaskStatus::Queued, TaskStatus::Uploading},
       R"({"type":"TaskStatusChanged","data":{"taskId":")" + id +
           R"(","oldStatus":"Queued","newStatus":"Uploading"}})"},
      {event::ProgressUpdated{kTask, UploadProgress{.percentage = std::nan("")}},
       R"({"type":"ProgressUpdated","data":{"taskId":")" + id +
           R"(","progress":{"uploaded_bytes":0,"total_bytes":0,"speed":0,"eta":null,"percentage":null,)"
           R"("completed_chunks":0,"total_chunks":0}}})"},
      {event::RetryTaskCompleted{kTask, "f", 9, "p", "n", "e", "o", "s", "u", 7, 2},
       R"({"type":"RetryTaskCompleted","data":{"taskId":")" + id +
           R"(","fileId":"f","fileSize":9,"parentId":"p","originalName":"n","extension":"e",)"
           R"("originalPath":"o","ossName":"s","remoteUrl":"u","duration":7,"retryCount":2}})"},
      {event::BatchOperationStarted{"b", 2, BatchOperationType::Retry},
       R"({"type":"BatchOperationStarted","data":{"batchId":"b","taskCount":2,"operation":"Retry"}})"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.event.to_json(), c.json);
}

TEST(UploadEventEnvelopeTest, MetadataComesFirstWithFreshIdAndFixedSourceAndVersion) {
  const auto a = new_event_envelope(event::TaskPaused{kTask});
  const auto b = new_event_envelope(event::TaskPaused{kTask});
  EXPECT_NE(a.metadata.id, b.metadata.id);
  const auto parsed = Uuid::parse(a.metadata.id);
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(parsed->version(), 4);
  EXPECT_EQ(parsed->to_string(), a.metadata.id);

  const std::string text = a.to_json();
  const std::string head = R"({"metadata":{"id":")" + a.metadata.id + R"(","timestamp":")" +
                           format_time(a.metadata.timestamp) +
                           R"(","source":"upload_manager","version":"1.0"},)";
  EXPECT_EQ(text, head + R"("event":{"type":"TaskPaused","data":{"taskId":")" + std::string(kId) + R"("}}})");
  EXPECT_EQ(text.back(), '}');
  EXPECT_EQ(format_time(a.metadata.timestamp).back(), 'Z');
}

TEST(UploadEventDebugTest, DebugTextNamesKindAndSnakeCaseFields) {
  const std::string id(kId);
  const struct {
    UploadEvent event;
    std::string debug;
  } cases[] = {
      {event::TaskPaused{kTask}, "TaskPaused { task_id: " + id + " }"},
      {event::ChunkUploadCompleted{kTask, 1, std::nullopt},
       "ChunkUploadCompleted { task_id: " + id + ", chunk_index: 1, etag: None }"},
      {event::ChunkUploadCompleted{kTask, 1, "e\"1"},
       "ChunkUploadCompleted { task_id: " + id + R"(, chunk_index: 1, etag: Some("e\"1") })"},
      {event::ProgressReset{kTask, "why", 50.0},
       "ProgressReset { task_id: " + id + R"(, reason: "why", old_percentage: 50.0 })"},
      {event::ProgressUpdated{kTask, sample_progress()},
       "ProgressUpdated { task_id: " + id +
           ", progress: UploadProgress { uploaded_bytes: 8388608, total_bytes: 20971520, speed: 1048576, "
           "eta: "
           "None, percentage: 40.0, completed_chunks: 1, total_chunks: 3 } }"},
      {event::BatchOperationStarted{"b", 2, BatchOperationType::Pause},
       R"(BatchOperationStarted { batch_id: "b", task_count: 2, operation: Pause })"},
      {event::SystemStatusUpdated{1, 2, 3, 4, 5},
       "SystemStatusUpdated { active_tasks: 1, pending_tasks: 2, total_upload_speed: 3, memory_usage: 4, "
       "estimated_remaining_time: Some(5) }"},
      {event::TaskCancelled{kTask, "line\nbreak"},
       "TaskCancelled { task_id: " + id + R"(, reason: "line\nbreak" })"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.event.debug(), c.debug);
}

TEST(UploadEventTest, TaskIdIsPresentOnlyForTaskKinds) {
  for (const auto& c : every_kind()) {
    const bool has_task = c.data_keys.front() == "taskId";
    EXPECT_EQ(c.event.task_id().has_value(), has_task) << name(c.event.kind());
    if (has_task) {
      EXPECT_EQ(*c.event.task_id(), kTask);
    }
  }
}

}  // namespace
}  // namespace tessora::upload
