/*
 * Ties the tray together: run_tray takes the single-instance lock, creates the window, seeds
 * TrayState with the account, and builds Pairing and TrayApp. It then starts the supervisor thread
 * and runs the message loop, which feeds every shell event to TrayApp::handle. Quitting raises
 * quit_requested once, cancels the pairing and starts a waiter thread. The waiter waits for
 * supervisor_finished, sets quit_wait_over_ and posts a refresh and a close. On the loop thread
 * that refresh removes the icon, and the close ends the loop.
 */
#include "tray/tray_app.h"

#include <thread>

#include "core/paths.h"
#include "core/version.h"
#include "platform/install_system.h"
#include "tray/notices.h"
#include "tray/presentation.h"
#include "tray/supervisor.h"
#include "tray/tray_files.h"

namespace lumo::tray {

using platform::TrayEvent;

TrayApp::TrayApp(TrayPaths paths, std::shared_ptr<TrayShared> shared, std::shared_ptr<platform::TrayShell> shell,
                 std::shared_ptr<Pairing> pairing, TrayServices services)
    : paths_(std::move(paths)),
      shared_(std::move(shared)),
      shell_(std::move(shell)),
      pairing_(std::move(pairing)),
      services_(std::move(services)) {}

void TrayApp::handle(TrayEvent event) {
  switch (event) {
    case TrayEvent::kMenu: show_menu(); break;
    case TrayEvent::kPrimary:
    case TrayEvent::kBalloonClick: primary_action(); break;
    // After a quit, refreshes no longer redraw the icon; the one posted by the waiter removes it,
    // once.
    case TrayEvent::kRefresh:
      if (!shared_->quit_requested.raised()) {
        update_icon(false);
      } else if (*quit_wait_over_ && !icon_removed_) {
        // The waiter's last message before the close: the icon goes with the window.
        shell_->remove_icon();
        icon_removed_ = true;
      }
      break;
    case TrayEvent::kCloseRequest: quit(); break;
    case TrayEvent::kTaskbarCreated:
      // Re-adds the icon (add is true) when the shell reports a recreated taskbar, unless
      // quitting.
      if (!shared_->quit_requested.raised()) update_icon(true);
      break;
    case TrayEvent::kIconAddFailed:
      write_log(paths_.log_file, "ícone recusado pela área de notificação; tentando de novo");
      break;
    case TrayEvent::kEndSession: end_session(); break;
  }
}

void TrayApp::end_session() {
  // The system may end this process as soon as the handler returns: the engine is stopped
  // through the stop file now and waited for here, so the block in progress is finished.
  write_log(paths_.log_file, "sessão do Windows terminando: parando o gravador");
  // Waits at most 20 s for the supervisor, shorter than the waiter's 130 s.
  quit();
  (void)shared_->supervisor_finished.wait_for(std::chrono::seconds(20));
}

void TrayApp::update_icon(bool add) {
  const IconLook look = icon_look(shared_->copy());
  shell_->set_icon(add, look.picture, look.tooltip);
}

void TrayApp::primary_action() {
  // With no account and no pairing, a click starts a pairing; otherwise it opens the web app. A
  // pairing thread that cannot be created ends the process with status 1.
  const bool idle = shared_->update([](TrayState& s) { return !s.account && !s.pairing_code; });
  if (idle) {
    if (!pairing_->start()) std::exit(1);
  } else {
    services_.open(web_app_address());
  }
}

void TrayApp::show_menu() {
  const TrayState copy = shared_->copy();
  // The local-copy setting is read from its file each time the menu opens.
  const int chosen = shell_->popup_menu(build_menu(copy, read_local_copy(paths_.settings_file)));
  // 0 means the menu was dismissed or a status line was picked.
  if (chosen != 0) run_command(chosen, copy);
}

void TrayApp::run_command(int id, const TrayState& copy) {
  switch (id) {
    case kCmdOpenWebApp: services_.open(web_app_address()); break;
    case kCmdConnect:
      // Decided by the state copied when the menu opened. If the pairing has ended meanwhile,
      // cancel() only sets a flag that the next start() clears.
      if (!copy.pairing_code) {
        if (!pairing_->start()) std::exit(1);
      } else {
        pairing_->cancel();
      }
      break;
    case kCmdPause:
      // The supervisor sees the flag on its next pass or poll and stops or starts the recorder.
      shared_->update([](TrayState& s) { s.auto_paused = !s.auto_paused; });
      post_refresh(*shell_);
      break;
    case kCmdQuit: quit(); break;
    case kCmdViewLog: services_.open_text(path_utf8(paths_.log_file)); break;
    case kCmdToggleLocalCopy: {
      const bool was_on = read_local_copy(paths_.settings_file);
      std::error_code ec;
      std::filesystem::create_directories(paths_.data_dir, ec);
      // Writes the inverse of what the file held; the data folder is created first so the write
      // has somewhere to go.
      write_local_copy(paths_.settings_file, !was_on);
      if (was_on) {
        show_balloon(*shell_, "Cópia local desligada", "As reuniões vão só para o Lumo.");
      } else {
        show_balloon(*shell_, "Cópia local ligada",
                     "A partir da próxima reunião, o áudio e as capturas ficam também em " +
                         path_utf8(copies_folder(*services_.install)) + ".");
      }
      break;
    }
    case kCmdOpenCopies: {
      const auto copies = copies_folder(*services_.install);
      std::error_code ec;
      std::filesystem::create_directories(copies, ec);
      services_.open(path_utf8(copies));
      break;
    }
    default: break;
  }
}

void TrayApp::quit() {
  // Only the first call proceeds; later close requests and "Sair" clicks return here.
  if (!shared_->quit_requested.raise(0)) return;
  pairing_->cancel();
  // An engine that ignores the stop file keeps the tray up to two minutes: the icon stays
  // and says so until the waiter is done.
  shell_->set_icon(false, icon_look(shared_->copy()).picture, "Brivan Lumo · encerrando…");
  auto shared = shared_;
  auto shell = shell_;
  auto wait_over = quit_wait_over_;
  // 130 s covers the supervisor's 120 s stop limit before a kill.
  auto waiter = Worker<Unit>::start("espera-saida", [shared, shell, wait_over](std::stop_token) -> Result<Unit> {
    (void)shared->supervisor_finished.wait_for(std::chrono::seconds(130));
    *wait_over = true;
    shell->post(platform::TrayPost::kRefresh);
    shell->post(platform::TrayPost::kClose);
    return Unit{};
  });
  if (waiter.ok()) {
    quit_waiter_ = std::move(waiter).value();
  } else {
    // Without a waiter, the tray closes at once without waiting for the supervisor.
    shell_->remove_icon();
    icon_removed_ = true;
    shell_->post(platform::TrayPost::kClose);
  }
}

int run_tray(bool first_run, const TrayServices& services) {
  const TrayPaths paths = tray_paths();
  bool already = false;
  auto lock = services.install->take_instance_lock("Local\\BrivanLumoTray", already);
  // A second instance exits with 0; only on a first run is the user told where the icon is.
  if (!lock) {
    if (already && first_run) {
      services.message_box(platform::BoxStyle::kInformation,
                           "O Brivan Lumo já está aberto. Procure o ícone dele perto do relógio.");
    }
    return 0;
  }
  std::shared_ptr<platform::TrayShell> shell = services.make_shell();
  if (!shell->create_window().ok()) return 1;
  auto shared = std::make_shared<TrayShared>();
  const auto account = read_account_label(paths.config_file);
  // Seeded before the first icon so it is right before the supervisor's first pass.
  shared->update([&](TrayState& s) { s.account = account; });

  PairingServices pdeps;
  pdeps.paths = paths;
  pdeps.shared = shared;
  pdeps.shell = shell;
  pdeps.spawn = services.spawn;
  pdeps.open = services.open;
  pdeps.error_box = services.error_box;
  auto pairing = std::make_shared<Pairing>(std::move(pdeps));
  TrayApp app(paths, shared, shell, pairing, services);
  app.update_icon(true);
  write_log(paths.log_file, std::string("app iniciado ") + kVersion);

  SupervisorServices sdeps;
  sdeps.paths = paths;
  sdeps.shared = shared;
  sdeps.shell = shell;
  sdeps.spawn = services.spawn;
  sdeps.copies_folder = [install = services.install] { return copies_folder(*install); };
  sdeps.clock = services.clock;
  auto supervisor = Worker<Unit>::start("supervisor", [sdeps](std::stop_token) -> Result<Unit> {
    run_supervisor(sdeps);
    return Unit{};
  });
  // The tray does not run without its supervisor.
  if (!supervisor.ok()) return 1;

  if (!account) {
    show_balloon(*shell, "Brivan Lumo instalado", "Clique aqui para conectar este computador à sua conta.");
    // On a first run without an account, pairing starts right away instead of waiting for a click
    // on the balloon.
    if (first_run && !pairing->start()) return 1;
  } else if (first_run) {
    show_balloon(*shell, "Brivan Lumo atualizado", "Ele grava sozinho quando uma reunião começar no Teams, Zoom ou Meet.");
  }
  // Blocks on this thread until the window closes; every handle call runs here.
  shell->run_message_loop([&](TrayEvent e) { app.handle(e); });
  // A pairing engine must not outlive the tray: it is killed, and its thread logs the end.
  pairing->cancel();
  (void)pairing->join_for(std::chrono::seconds(10));
  return 0;
}

}  // namespace lumo::tray
