// tessora-headless drives the commands through the dispatcher: JSON lines in, one answer line per request
// (in completion order, so the answers are compared by id).

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "command_fixture.hpp"

namespace tessora::commands {
namespace {

namespace fs = std::filesystem;

// Resolves the link to the running test program and takes the host from the same folder, so the
// result does not depend on the working directory.
fs::path headless_binary() {
  return fs::read_symlink("/proc/self/exe").parent_path() / "tessora-headless";
}

// Runs the host once over all request lines and returns its answers in the order they were
// written.
std::vector<std::string> run_host(const fs::path& dir, const std::vector<std::string>& lines) {
  {
    // The inner block closes the stream, so the requests are on disk before the shell opens the
    // file as input.
    std::ofstream in(dir / "in.jsonl");
    for (const std::string& l : lines) in << l << "\n";
  }
  // timeout ends a host that hangs and makes the exit status non-zero, so the check below fails
  // instead of the test waiting. A clean run must end by itself with status 0 once its input is
  // used up.
  const std::string cmd = "timeout 30 " + headless_binary().string() + " --data-dir " +
                          (dir / "data").string() + " < " + (dir / "in.jsonl").string() + " > " +
                          (dir / "out.jsonl").string() + " 2> /dev/null";
  EXPECT_EQ(std::system(cmd.c_str()), 0);
  std::vector<std::string> out;
  std::ifstream answers(dir / "out.jsonl");
  for (std::string l; std::getline(answers, l);) {
    // Event lines share the output with the answers; they are dropped so that only answers are
    // compared.
    if (l.rfind("{\"event\"", 0) != 0) out.push_back(l);
  }
  return out;
}

TEST(HeadlessHost, RoutesJsonAndRawCallsThroughTheDispatcher) {
  if (!fs::exists(headless_binary())) GTEST_SKIP() << "tessora-headless not built";
  test::TempDir dir;
  test::write_file(dir.path() / "a.txt", "hello");
  // The slashes around the folder's path are percent-encoded, so the read works only if the host
  // hands the header on to be decoded. relative_path() drops the leading slash that "%2F" stands
  // in for.
  const std::string encoded = "%2F" + dir.path().relative_path().string() + "%2Fa.txt";
  const std::string target = (dir.path() / "b.bin").string();
  auto out = run_host(
      dir.path(),
      {
          R"({"id":1,"cmd":"get_task "})",
          R"({"id":2,"cmd":"get_task","args":{"taskId":"abc"}})",
          R"({"id":3,"cmd":"read_file_binary","headers":{"path":")" + encoded + R"("},"body_base64":""})",
          R"({"id":4,"cmd":"write_at_position","headers":{"position":"0","size":"4",)"
          R"("path":")" +
              target + R"("},"body_base64":"aGk="})",
          R"({"id":5,"cmd":"get_task_status_statistics"})",
      });
  // The blank after "get_task" stays in the error text, so names are matched without trimming.
  const std::vector<std::string> expected = {
      R"({"id":1,"ok":false,"error":"Command get_task  not found"})",
      R"({"id":2,"ok":false,"error":{"type":"InvalidInput","message":"Invalid task ID format"}})",
      R"({"id":3,"ok":true,"raw_base64":"BQAAAAAAAAAFAAAAAAAAAAAAAAAAaGVsbG8="})",
      R"({"id":4,"ok":true,"raw_base64":""})",
      R"({"id":5,"ok":true,"value":{"total":0,"pending":0,"queued":0,"uploading":0,"paused":0,"completed":0,"failed":0,"cancelled":0}})",
  };
  std::ranges::sort(out);  // ids 1-9: text order is id order
  EXPECT_EQ(out, expected);
  // The body held two bytes while the size said 4, so the rest of the file is zeros.
  EXPECT_EQ(test::read_file(target), std::string("hi\0\0", 4));
}

}  // namespace
}  // namespace tessora::commands
