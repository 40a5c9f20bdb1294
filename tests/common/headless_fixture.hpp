// Base fixture of the end-to-end upload suites: a fresh data directory, random files remembered by name,
// task creation through a tessora-headless host, and the host's log and events printed when a test fails.
// The derived fixture starts its peers and the host (`host_`).
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <random>
#include <regex>
#include <string>

#include "common/headless_host.hpp"
#include "common/temp_dir.hpp"
#include "support/json.hpp"

namespace tessora::test {

inline constexpr std::uint64_t kMiB = 1'048'576;

class HeadlessFixture : public ::testing::Test {
 protected:
  // Creates the data directory, named after `prefix`.
  void make_data_dir(const std::string& prefix) {
    data_ = std::make_unique<TempDir>(prefix);
    dir_ = data_->path();
  }

  // Prints the end of the host's log and its events when the test failed, then stops the host.
  void stop_host() {
    if (HasFailure() && host_) {
      std::string log = host_->log_text();
      if (log.size() > 6000) log = log.substr(log.size() - 6000);
      std::cerr << "host log (end):\n" << log << "\n";
      for (const auto& e : host_->events()) std::cerr << e.substr(0, 300) << "\n";
    }
    host_.reset();
  }

  void remove_data_dir() { data_.reset(); }

  // Writes `size` seeded random bytes to `name` in the data directory; answers its path.
  std::string random_file(const std::string& name, std::uint64_t size, std::uint64_t seed) {
    std::string bytes(size, '\0');
    std::mt19937_64 engine(seed);
    for (std::size_t i = 0; i + 8 <= size; i += 8) {
      const auto v = engine();
      std::memcpy(bytes.data() + i, &v, 8);
    }
    const auto path = dir_ / name;
    std::ofstream(path, std::ios::binary) << bytes;
    contents_[name] = bytes;
    return path.string();
  }

  // Creates the task and answers its id (the reply's value is the new task's TaskInfo).
  std::string create(const std::string& path, const std::string& key) {
    const std::string reply = host_->call("create_upload_task", R"({"request":{"file_path":")" + path +
                                                                    R"(","remote_path":")" + key + R"("}})");
    std::smatch m;
    static const std::regex id(R"re("value":\{"id":"([0-9a-f-]{36})")re");
    EXPECT_TRUE(std::regex_search(reply, m, id)) << reply;
    return m.size() > 1 ? m[1].str() : std::string();
  }

  // Every line the host wrote on standard output is a JSON object; answers how many there were.
  std::size_t expect_output_is_json_lines() {
    const auto lines = host_->output_lines();
    for (const auto& line : lines) {
      auto parsed = json::parse(line);
      EXPECT_TRUE(parsed && parsed->kind() == json::Kind::Object) << line.substr(0, 300);
    }
    return lines.size();
  }

  std::unique_ptr<TempDir> data_;
  std::filesystem::path dir_;  // data_'s path
  std::map<std::string, std::string> contents_;
  std::unique_ptr<HeadlessHost> host_;
};

}  // namespace tessora::test
