#pragma once
// A fresh folder per test case, named after the case and the process, so parallel runs never
// share one.
#include <unistd.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

namespace norvane::testing {

inline std::filesystem::path fresh_dir(const std::string& tag) {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::filesystem::path dir =
      std::filesystem::temp_directory_path() /
      ("nv-" + tag + "-" + info->test_suite_name() + "-" + info->name() + "-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  return dir;
}

}  // namespace norvane::testing
