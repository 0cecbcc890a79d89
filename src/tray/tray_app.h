#pragma once
// The resident tray: the window procedure's actions (icon updates, menu, primary action,
// quit sequence) and the tray start-up, over the shell facility.
//
// Threads: everything here runs on the entry thread, except the quit waiter (a worker that
// waits for supervisor_finished and posts the close message).

#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "core/worker.h"
#include "platform/clock.h"
#include "platform/install_system.h"
#include "platform/tray_shell.h"
#include "tray/pairing.h"
#include "tray/supervisor.h"
#include "tray/tray_paths.h"
#include "tray/tray_services.h"
#include "tray/tray_state.h"

namespace lumo::tray {

class TrayApp {
 public:
  TrayApp(TrayPaths paths, std::shared_ptr<TrayShared> shared, std::shared_ptr<platform::TrayShell> shell,
          std::shared_ptr<Pairing> pairing, TrayServices services);

  void handle(platform::TrayEvent event);
  void update_icon(bool add);
  void primary_action();
  void show_menu();
  void run_command(int id, const TrayState& menu_copy);
  void quit();
  // The session is ending: stops the engine and waits (at most 20 s) for it to finish.
  void end_session();

 private:
  TrayPaths paths_;
  std::shared_ptr<TrayShared> shared_;
  std::shared_ptr<platform::TrayShell> shell_;
  std::shared_ptr<Pairing> pairing_;
  TrayServices services_;
  std::unique_ptr<Worker<Unit>> quit_waiter_;
  std::shared_ptr<std::atomic<bool>> quit_wait_over_ = std::make_shared<std::atomic<bool>>(false);
  bool icon_removed_ = false;
};

// Tray start: single instance, window, icon, supervisor, start-up notice, message loop.
// Returns the process's exit status.
int run_tray(bool first_run, const TrayServices& services);

}  // namespace lumo::tray
