// Stands in for the notification area on Linux: the hidden window is a file naming this
// process in the simulated desktop, icon changes and balloons are journal lines, and the
// message loop takes clicks and close requests from the desktop's input file.

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <fstream>
#include <mutex>
#include <sstream>

#include "core/paths.h"
#include "platform/sim/sim_desktop.h"
#include "platform/sim/sim_parts.h"
#include "platform/sim/tray_journal_sim.h"
#include "platform/tray_shell.h"

namespace lumo::platform {
namespace {

using namespace std::chrono_literals;

std::optional<std::filesystem::path> window_file() {
  auto dir = sim::desktop_dir();
  if (!dir) return std::nullopt;
  return *dir / "tray-window.json";
}

// A process's start time in clock ticks since boot (field 22 of /proc/<pid>/stat): with the
// pid it names one process for good, as a window handle does, so a reused pid is not taken for
// the tray.
std::optional<int64_t> process_start_ticks(int64_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat", std::ios::binary);
  std::string line;
  if (!in || !std::getline(in, line)) return std::nullopt;
  const size_t name_end = line.rfind(')');
  if (name_end == std::string::npos) return std::nullopt;
  std::istringstream fields(line.substr(name_end + 1));
  std::string field;
  // After the name: state is field 3, so the start time is the 20th field here.
  for (int i = 3; i <= 22; ++i) {
    if (!(fields >> field)) return std::nullopt;
  }
  int64_t ticks = 0;
  for (char c : field) {
    if (c < '0' || c > '9') return std::nullopt;
    ticks = ticks * 10 + (c - '0');
  }
  return ticks;
}

// The pid named by the window file when that very process still lives.
std::optional<int64_t> live_window_pid() {
  auto file = window_file();
  if (!file) return std::nullopt;
  std::ifstream in(*file, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  auto parsed = json_parse(text.str());
  if (!parsed.ok()) return std::nullopt;
  auto pid = json_int(*parsed, "pid");
  if (!pid || *pid <= 0) return std::nullopt;
  if (::kill(static_cast<pid_t>(*pid), 0) != 0 && errno != EPERM) return std::nullopt;
  const auto start = json_int(*parsed, "start");
  if (!start || process_start_ticks(*pid) != *start) return std::nullopt;
  return pid;
}

const char* picture_number(TrayPicture p) {
  switch (p) {
    case TrayPicture::kNormal: return "1";
    case TrayPicture::kRecording: return "2";
    case TrayPicture::kGrey: return "3";
  }
  return "1";
}

class SimTrayShell final : public TrayShell {
 public:
  Status create_window() override {
    if (auto file = window_file()) {
      const auto tmp = file->string() + ".tmp";
      {
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        const int64_t pid = ::getpid();
        out << json_compact(Json{{"pid", pid}, {"start", process_start_ticks(pid).value_or(0)}});
      }
      std::error_code ec;
      std::filesystem::rename(tmp, *file, ec);
    }
    sim::journal({{"event", "window"}});
    window_ = true;
    return ok_status();
  }

  void set_icon(bool add, TrayPicture picture, const std::string& tooltip) override {
    std::lock_guard lock(mu_);
    const std::string shown = std::string(picture_number(picture)) + "\n" + tooltip;
    // Windows repaints an unchanged icon invisibly; the journal keeps only changes.
    if (!add && shown == last_icon_) return;
    last_icon_ = shown;
    sim::journal({{"event", "icon"}, {"mode", add ? "add" : "modify"},
                  {"picture", static_cast<int>(picture)}, {"tooltip", tooltip}});
  }

  void remove_icon() override {
    std::lock_guard lock(mu_);
    last_icon_.clear();
    sim::journal({{"event", "icon"}, {"mode", "delete"}});
  }

  void show_balloon(const std::string& title, const std::string& text) override {
    if (!window_) return;
    sim::journal({{"event", "balloon"}, {"title", title}, {"text", text}});
  }

  void post(TrayPost message) override {
    if (!window_) return;
    {
      std::lock_guard lock(mu_);
      posted_.push_back(message);
    }
    cv_.notify_all();
  }

  int popup_menu(const std::vector<MenuEntry>& items) override {
    Json list = Json::array();
    for (const auto& item : items) {
      if (item.separator) {
        list.push_back({{"separator", true}});
      } else {
        list.push_back({{"id", item.id}, {"text", item.text}, {"checked", item.checked},
                        {"disabled", item.id == 0}});
      }
    }
    sim::journal({{"event", "menu"}, {"items", list}});
    // A menu left open is dismissed after a while, as a click elsewhere would.
    int chosen = 0;
    if (auto answer = sim::wait_for_input("menu", 10s)) {
      chosen = static_cast<int>(json_int(*answer, "menu").value_or(0));
    }
    sim::journal({{"event", "menu_choice"}, {"id", chosen}});
    return chosen;
  }

  void run_message_loop(const std::function<void(TrayEvent)>& handler) override {
    while (true) {
      std::deque<TrayPost> batch;
      {
        std::unique_lock lock(mu_);
        cv_.wait_for(lock, 100ms, [&] { return !posted_.empty(); });
        batch.swap(posted_);
      }
      for (TrayPost m : batch) {
        if (m == TrayPost::kClose) {
          close();
          return;
        }
        handler(m == TrayPost::kRefresh ? TrayEvent::kRefresh : TrayEvent::kCloseRequest);
      }
      while (auto msg = sim::take_input("message")) {
        if (json_string(*msg, "message").value_or("") == "close") handler(TrayEvent::kCloseRequest);
        if (json_string(*msg, "message").value_or("") == "taskbar_created") handler(TrayEvent::kTaskbarCreated);
      }
      while (auto click = sim::take_input("click")) {
        const std::string kind = json_string(*click, "click").value_or("");
        if (kind == "left" || kind == "double") handler(TrayEvent::kPrimary);
        if (kind == "right") handler(TrayEvent::kMenu);
        if (kind == "balloon") handler(TrayEvent::kBalloonClick);
      }
    }
  }

 private:
  void close() {
    window_ = false;
    if (auto file = window_file()) {
      if (live_window_pid() == static_cast<int64_t>(::getpid())) {
        std::error_code ec;
        std::filesystem::remove(*file, ec);
      }
    }
    sim::journal({{"event", "window_closed"}});
  }

  std::atomic<bool> window_{false};
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<TrayPost> posted_;
  std::string last_icon_;
};

const char* style_name(BoxStyle s) {
  switch (s) {
    case BoxStyle::kError: return "error";
    case BoxStyle::kInformation: return "information";
    case BoxStyle::kQuestionYesNo: return "question";
  }
  return "error";
}

}  // namespace

namespace sim {
namespace {

class SimDesktopShell final : public DesktopShell {
 public:
  std::unique_ptr<TrayShell> make_tray() override { return std::make_unique<SimTrayShell>(); }

  BoxAnswer message_box(BoxStyle style, const std::string& caption, const std::string& text) override {
    journal({{"event", "box"}, {"style", style_name(style)}, {"caption", caption}, {"text", text}});
    if (style != BoxStyle::kQuestionYesNo) return BoxAnswer::kOk;
    // An unanswered question is closed after a minute, which Windows reads as No.
    BoxAnswer answer = BoxAnswer::kNo;
    if (auto got = wait_for_input("box", std::chrono::seconds(60))) {
      if (json_string(*got, "box").value_or("") == "yes") answer = BoxAnswer::kYes;
    }
    journal({{"event", "box_answer"}, {"answer", answer == BoxAnswer::kYes ? "yes" : "no"}});
    return answer;
  }

  void open_in_shell(const std::string& target) override { journal({{"event", "open"}, {"target", target}}); }

  void open_in_text_editor(const std::string& path) override { journal({{"event", "editor"}, {"path", path}}); }

  bool tray_window_exists() override { return live_window_pid().has_value(); }

  void post_close_request_to_tray_window() override {
    if (tray_window_exists()) append_input({{"message", "close"}});
  }
};

}  // namespace

std::unique_ptr<DesktopShell> make_sim_desktop_shell() { return std::make_unique<SimDesktopShell>(); }

}  // namespace sim
}  // namespace lumo::platform
