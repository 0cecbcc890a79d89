#pragma once
// Shared by the queue's unit tests: a private temporary folder, file helpers and a captured
// console.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>
#include <string>

#include "core/json.h"
#include "support/capturing_console.h"

namespace lumo::testing {

namespace fs = std::filesystem;

inline std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void write_text(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

struct CapturedConsole : CapturingConsole {
  // How often `needle` occurs in what was written on err.
  size_t err_count(const std::string& needle) const {
    const std::string err = err_text();
    size_t n = 0;
    for (size_t pos = err.find(needle); pos != std::string::npos; pos = err.find(needle, pos + 1)) ++n;
    return n;
  }
};

class TempFolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* base = std::getenv("LUMO_TEST_TMP");
    fs::path root = base ? fs::path(base) : fs::temp_directory_path();
    std::random_device rd;
    dir_ = root / ("queue-" + std::to_string(rd()) + "-" + std::to_string(rd()));
    fs::create_directories(dir_);
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  fs::path dir_;
};

}  // namespace lumo::testing
