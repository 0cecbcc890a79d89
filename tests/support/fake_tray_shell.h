/*
 * Records the tray's icons, balloons and refresh posts under one mutex, so the tray core can call
 * it from any thread. Window creation, menus and the message loop do nothing and succeed.
 */
#pragma once
// A tray shell that records what the tray showed, for unit tests of the tray core.

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/tray_shell.h"

namespace lumo::testing {

class FakeTrayShell final : public platform::TrayShell {
 public:
  Status create_window() override { return ok_status(); }
  void set_icon(bool, platform::TrayPicture picture, const std::string& tooltip) override {
    std::lock_guard lock(mu_);
    icons_.emplace_back(picture, tooltip);
  }
  void remove_icon() override {}
  void show_balloon(const std::string& title, const std::string& text) override {
    std::lock_guard lock(mu_);
    balloons_.emplace_back(title, text);
  }
  void post(platform::TrayPost m) override {
    std::lock_guard lock(mu_);
    // Only refresh posts are counted; any other post is dropped.
    if (m == platform::TrayPost::kRefresh) ++refreshes_;
  }
  // The menu never reports a choice; it returns 0 whatever the entries.
  int popup_menu(const std::vector<platform::MenuEntry>&) override { return 0; }
  // The loop returns at once and delivers no events.
  void run_message_loop(const std::function<void(platform::TrayEvent)>&) override {}

  // Returns a copy, so a test can read it while another thread keeps appending.
  std::vector<std::pair<std::string, std::string>> balloons() const {
    std::lock_guard lock(mu_);
    return balloons_;
  }
  int refreshes() const {
    std::lock_guard lock(mu_);
    return refreshes_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::pair<platform::TrayPicture, std::string>> icons_;
  std::vector<std::pair<std::string, std::string>> balloons_;
  int refreshes_ = 0;
};

}  // namespace lumo::testing
