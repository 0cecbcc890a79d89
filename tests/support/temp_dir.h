#pragma once
// A fresh, empty folder for one test under LUMO_TEST_TMP (the build's test folder), or the
// system's temporary folder when run by hand. Whatever a previous run left there is removed.

#include <cstdlib>
#include <filesystem>
#include <string>

namespace lumo::testing {

inline std::filesystem::path fresh_test_dir(const std::string& name) {
  const char* base = std::getenv("LUMO_TEST_TMP");
  std::filesystem::path dir =
      std::filesystem::path(base ? base : std::filesystem::temp_directory_path().string()) / name;
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  return dir;
}

}  // namespace lumo::testing
