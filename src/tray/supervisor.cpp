/*
 * Runs the recorder supervisor loop on its own thread. Each pass re-reads the account into
 * TrayState and then idles while disconnected or paused. Otherwise it runs `flush` when due,
 * clears the stop and state files, starts `record --auto`, polls it in watch() and judges it in
 * end_run(). All limits and pauses go through the services' clock and are cut short by
 * quit_requested; end_run()'s back-off uses nap() too. Stopping is always the stop file first and
 * a kill only after stop_limit, both for flush and for record.
 */
#include "tray/supervisor.h"

#include <algorithm>
#include <fstream>

#include "core/ticks.h"
#include "core/json.h"
#include "core/paths.h"
#include "core/utf8.h"
#include "spool/agent_state.h"
#include "tray/notices.h"
#include "tray/tray_files.h"

namespace lumo::tray {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Carries state across runs: whether the next run skips flush, the count of consecutive quick
// failures, and the connection key the current run started with.
class Supervisor {
 public:
  explicit Supervisor(const SupervisorServices& d) : d_(d), shared_(*d.shared), shell_(*d.shell) {}

  void run() {
    std::error_code ec;
    std::filesystem::create_directories(d_.paths.data_dir, ec);
    while (true) {
      if (shared_.quit_requested.raised()) break;
      const auto [connected, paused] = shared_.update([&](TrayState& s) {
        s.account = read_account_label(d_.paths.config_file);
        return std::pair{s.account.has_value(), s.auto_paused};
      });
      if (!connected || paused) {
        shared_.update([](TrayState& s) {
          s.engine_state = "parado";
          s.meeting_title.reset();
        });
        post_refresh(shell_);
        nap(d_.timing.idle);
        continue;
      }
      // skip_flush_ starts false, so the first run is preceded by a flush. It becomes true after a
      // run exits by itself, is killed at the stop limit, or fails to start, and false again only
      // after an upload hang.
      if (!skip_flush_) {
        run_flush();
        if (shared_.quit_requested.raised()) break;
      }
      // A stale stop file would end the new run at once, and a stale state file would show the
      // last run's state.
      std::filesystem::remove(d_.paths.stop_file, ec);
      std::filesystem::remove(d_.paths.state_file, ec);
      // What the last run wrote says nothing about this one; an error stays shown until the
      // new run reports.
      shared_.update([](TrayState& s) {
        if (s.engine_state != "erro") s.engine_state = std::string(spool::kAgentWaiting);
        s.meeting_title.reset();
      });
      post_refresh(shell_);
      log("gravador automático iniciado");
      const auto run_started = now();
      // Read just before the start, so watch() can tell when the config later names another
      // connection.
      run_connection_ = read_connection_key(d_.paths.config_file);
      auto child = start_recording();
      if (!child.ok()) {
        log("não consegui iniciar o gravador: " + child.error().to_string_alternate());
        set_engine_state("erro");
        nap(d_.timing.failed_start_pause);
        skip_flush_ = true;
        continue;
      }
      watch(**child);
      end_run(**child, run_started);
    }
    shared_.supervisor_finished.raise(0);
  }

 private:
  void log(const std::string& message) { write_log(d_.paths.log_file, message); }

  void set_engine_state(const std::string& word) {
    shared_.update([&](TrayState& s) { s.engine_state = word; });
    post_refresh(shell_);
  }

  // Cut short when quitting, so the tray closes without waiting out a back-off or a poll.
  void nap(milliseconds total) { (void)d_.clock->sleep_for(total, shared_.quit_requested); }
  // A poll while a child runs: a quit wakes it until the child has been asked to stop; after
  // that the poll keeps its pace.
  void poll_pause(milliseconds d, bool stop_requested) {
    // After the stop is requested, a quit no longer shortens the poll. Otherwise the raised quit
    // would make every nap return at once and the loop would spin until stop_limit.
    if (stop_requested) {
      d_.clock->sleep_for(d);
    } else {
      nap(d);
    }
  }
  Clock::time_point now() const {
    // Time comes from the services' clock in 100 ns ticks, so a test's fake clock drives every
    // limit.
    return Clock::time_point(std::chrono::duration_cast<Clock::duration>(Ticks100ns(d_.clock->ticks_100ns())));
  }

  platform::ChildSpec logged_spec(std::vector<std::string> args) {
    auto spec = engine_spec(d_.paths, std::move(args));
    std::error_code ec;
    std::filesystem::create_directories(d_.paths.log_file.parent_path(), ec);
    // The engine's output is appended to the tray's log file; its folder is created first, and
    // errors are ignored.
    spec.output = platform::ChildSpec::Output::kAppendToFile;
    spec.output_file = d_.paths.log_file;
    return spec;
  }

  // Ended on quit as a recording run is: the stop file, then a kill when it is still running
  // after the stop limit.
  void run_flush() {
    std::error_code ec;
    std::filesystem::remove(d_.paths.stop_file, ec);
    auto spec = logged_spec({"flush"});
    spec.extra_env = {{"LUMO_STOP_FILE", path_utf8(d_.paths.stop_file)}};
    auto child = d_.spawn(spec);
    if (!child.ok()) return;
    bool stop_requested = false;
    Clock::time_point stop_requested_at{};
    while (!(*child)->try_wait()) {
      if (shared_.quit_requested.raised() && !stop_requested) {
        request_stop();
        stop_requested_at = now();
        stop_requested = true;
      }
      if (stop_requested && now() - stop_requested_at > d_.timing.stop_limit) {
        (*child)->kill();
        break;
      }
      // Capped at 100 ms, so with the default poll of 700 ms a flush is checked every 100 ms.
      poll_pause(std::min(d_.timing.poll, milliseconds(100)), stop_requested);
    }
    (void)(*child)->wait();
  }

  void request_stop() { std::ofstream(d_.paths.stop_file, std::ios::binary | std::ios::trunc) << '1'; }

  Result<std::unique_ptr<platform::ChildProcess>> start_recording() {
    std::vector<std::string> args{"record", "--auto"};
    // Read at each run start, so toggling the local copy takes effect with the next run.
    if (read_local_copy(d_.paths.settings_file)) {
      const auto copies = d_.copies_folder();
      std::error_code ec;
      std::filesystem::create_directories(copies, ec);
      args.push_back("--out-root");
      args.push_back(path_utf8(copies));
    }
    auto spec = logged_spec(std::move(args));
    spec.extra_env = {{"LUMO_STATE_FILE", path_utf8(d_.paths.state_file)},
                      {"LUMO_STOP_FILE", path_utf8(d_.paths.stop_file)}};
    return d_.spawn(spec);
  }

  void watch(platform::ChildProcess& child) {
    bool stop_requested = false;
    Clock::time_point stop_requested_at{};
    bool uploading = false;
    Clock::time_point uploading_since{};
    std::string last_content;
    while (true) {
      // The child ended by itself; the next run skips the flush.
      if (child.try_wait()) {
        skip_flush_ = true;
        return;
      }
      // Another account connected meanwhile: this run holds the old credential, so it ends as
      // a pause ends it and the next run starts with the new one.
      const auto label = read_account_label(d_.paths.config_file);
      // A missing label already stops the run through `!label`, so `switched` only compares keys
      // while connected.
      const bool switched = label && read_connection_key(d_.paths.config_file) != run_connection_;
      const bool relabelled = shared_.update([&](TrayState& s) {
        if (s.account == label) return false;
        s.account = label;
        return true;
      });
      if (relabelled) post_refresh(shell_);
      const bool must_stop =
          shared_.quit_requested.raised() || shared_.update([](TrayState& s) { return s.auto_paused; }) || !label || switched;
      if (must_stop && !stop_requested) {
        request_stop();
        stop_requested_at = now();
        stop_requested = true;
      }
      // With the defaults, a child still alive 120000 ms after the stop file was written is
      // killed.
      if (stop_requested && now() - stop_requested_at > d_.timing.stop_limit) {
        child.kill();
        skip_flush_ = true;
        return;
      }
      std::string text = read_text_file(d_.paths.state_file).value_or("");
      if (!valid_utf8(text)) text.clear();
      // A raw substring test on the state file, not the parsed state. The timer starts at the
      // first sighting and resets as soon as the text lacks it; past 900000 ms the child is
      // killed.
      if (text.find("\"enviando\"") != std::string::npos) {
        if (!uploading) {
          uploading = true;
          uploading_since = now();
        }
        if (now() - uploading_since > d_.timing.upload_hang_limit) {
          log("gravador travado no encerramento há 15 min: reiniciando");
          child.kill();
          // The next pass flushes before starting a new recorder.
          skip_flush_ = false;
          return;
        }
      } else {
        uploading = false;
      }
      // Work is done only when the file's text changes. Any change while the state is "gravando",
      // such as a new title, shows the recording balloon again.
      if (text != last_content) {
        last_content = text;
        const AgentState st = parse_agent_state(text);
        if (st.state == "gravando") {
          show_balloon(shell_, "Gravando a reunião",
                       st.title.value_or("Reunião") + "\nAvise os participantes de que a reunião está sendo gravada.");
          log("gravando: " + st.title.value_or(""));
        }
        shared_.update([&](TrayState& s) {
          s.engine_state = st.state;
          s.meeting_title = st.title;
        });
        post_refresh(shell_);
      }
      poll_pause(d_.timing.poll, stop_requested);
    }
  }

  // A failed run shorter than quick_failure counts toward the back-off: the pause is backoff_step
  // times the count, up to backoff_cap, so 5 s, 10 s and so on up to 60 s after 12 failures. A
  // success or a slow failure resets the count to zero.
  void end_run(platform::ChildProcess& child, Clock::time_point run_started) {
    auto code = child.wait();
    const bool ok = code.ok() && *code == 0;
    log(std::string("gravador terminou (") + (ok ? "ok" : "erro") + ")");
    // Disconnection is judged by the config file after the run, whatever the exit code, and is not
    // announced while quitting.
    if (!read_account_label(d_.paths.config_file) && !shared_.quit_requested.raised()) {
      show_balloon(shell_, "Este computador foi desconectado",
                   "Clique no ícone do Lumo e escolha Conectar à minha conta.");
    }
    if (!ok && now() - run_started < d_.timing.quick_failure) {
      ++quick_failures_;
      set_engine_state("erro");
      nap(std::min(d_.timing.backoff_step * quick_failures_, d_.timing.backoff_cap));
    } else {
      quick_failures_ = 0;
    }
  }

  SupervisorServices d_;
  TrayShared& shared_;
  platform::TrayShell& shell_;
  bool skip_flush_ = false;
  unsigned quick_failures_ = 0;
  std::optional<std::string> run_connection_;  // the connection the current run started with
};

}  // namespace

// Only program, arguments and working folder are set here; callers add output and environment.
platform::ChildSpec engine_spec(const TrayPaths& paths, std::vector<std::string> args) {
  platform::ChildSpec spec;
  spec.program = paths.engine_exe;
  spec.args = std::move(args);
  spec.working_dir = paths.data_dir;
  return spec;
}

void run_supervisor(const SupervisorServices& deps) {
  Supervisor s(deps);
  s.run();
}

}  // namespace lumo::tray
