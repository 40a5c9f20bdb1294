// Damage done to a file on disk, as a crash or a failing disk leaves it, for the tests of damaged stores.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>

namespace tessora::test {

// 4 KiB of seeded noise over the page in the middle of the file. REQUIRES: the file holds over 16 pages.
inline void write_noise_in_the_middle(const std::filesystem::path& path) {
  const auto size = std::filesystem::file_size(path);
  ASSERT_GT(size, 16u * 4096u);
  std::string noise(4096, '\0');
  std::mt19937 random(37);
  for (char& c : noise) c = static_cast<char>(random());
  std::fstream file(path, std::ios::binary | std::ios::in | std::ios::out);
  file.seekp(static_cast<std::streamoff>(size / 2 / 4096 * 4096));
  file.write(noise.data(), static_cast<std::streamsize>(noise.size()));
}

}  // namespace tessora::test
