#include "session/recording_session.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <system_error>
#include <utility>

#include "audio/track_writer.h"
#include "core/file_io.h"
#include "core/numbers.h"
#include "core/paths.h"
#include "core/text.h"
#include "detect/meeting_window.h"
#include "detect/mic_users.h"
#include "detect/process_tree.h"
#include "queue/flush.h"
#include "spool/crash_point.h"
#include "spool/layout.h"
#include "spool/pending.h"
#include "spool/settle.h"

namespace lumo {

using namespace std::chrono_literals;

namespace {

constexpr int64_t kTicksPerMs = 10'000;
constexpr int64_t kTicksPerSecond = 10'000'000;
constexpr auto kFramesJoinLimit = 10s;
constexpr auto kTrackJoinLimit = 15s;
constexpr int64_t kMeetingCheckEveryTicks = 5 * kTicksPerSecond;
// After a meeting ended by itself, how often the final upload wait looks for the next one.
constexpr int64_t kMeetingLookEveryTicks = 2 * kTicksPerSecond;
// The plan question: its own time limit, and the back-off between tries.
constexpr auto kPlanAnswerLimit = 8s;
constexpr auto kPlanRetryFirst = 4s;
constexpr auto kPlanRetryLongest = 30s;
// How often the meeting's create looks for the first thing to send.
constexpr auto kCreateContentPoll = 250ms;
// How long a run left by a new meeting gives its uploader to wind down.
constexpr auto kLeftUploadWait = 2s;
constexpr int64_t kMicReleasedTicks = 30 * kTicksPerSecond;
constexpr int64_t kUploadStallTicks = 90 * kTicksPerSecond;
// Past the client's own request time limit: a create still unanswered then never will be.
constexpr auto kCreateWaitLimit = 70s;
constexpr int64_t kUnrecognisedNoticeTicks = 20 * kTicksPerSecond;
constexpr std::string_view kNoSoundText = "nenhum som gravado: nenhuma trilha recebeu dados da sua fonte";

bool plan_allows_video(const ApiResult& me) {
  return me.kind == ApiResult::Kind::kOk && me.body.is_object() && me.body.contains("plan") &&
         me.body["plan"].is_object() && me.body["plan"].contains("video") && me.body["plan"]["video"] == true;
}

std::string platform_debug_text(const std::optional<MeetingPlatform>& p) {
  return p ? fmt::format("Some(\"{}\")", platform_key(*p)) : std::string("None");
}

// Waits for a worker's body to end, checking every 100 ms, for at most `limit`.
template <typename T>
bool wait_finished(Worker<T>& w, std::chrono::steady_clock::duration limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!w.join_for(100ms)) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
  }
  return true;
}

// The frames thread: keeps choosing the meeting window and running the frame loop on it
// until the stop flag is raised.
struct FramesThreadInputs {
  decltype(SessionServices::choose_window) choose_window;
  decltype(SessionServices::run_frame_loop) run_loop;
  platform::WindowSource* windows = nullptr;
  platform::Clock* clock = nullptr;
  Console* console = nullptr;
  std::optional<std::string> window_title;
  std::optional<std::string> exe;
  FrameLoopInputs loop;  // window and app filled in per run
  std::shared_ptr<StopFlag> stop;
};

// The account's answer on video decides how often a run captures the window, so the first run
// waits a little for it (it is usually there already). A service slower than that gets a run at
// video's pace, which leaves it as soon as the answer is no.
constexpr auto kPlanAnswerWait = 2s;
constexpr auto kPlanAnswerPoll = 50ms;

void wait_for_plan_answer(const FrameLoopInputs& loop, platform::Clock& clock, const StopFlag& stop) {
  if (!loop.video || !loop.video->plan) return;
  const std::atomic<VideoPlan>& plan = *loop.video->plan;
  for (auto waited = 0ms; plan.load() == VideoPlan::kUnknown && waited < kPlanAnswerWait; waited += kPlanAnswerPoll) {
    if (clock.sleep_for(kPlanAnswerPoll, stop)) return;
  }
}

Result<Json> run_frames_thread(FramesThreadInputs in) {
  FramesTotals totals;
  totals.fps = in.loop.fps;
  const StopFlag& stop = *in.stop;
  wait_for_plan_answer(in.loop, *in.clock, stop);
  while (!stop.raised()) {
    // A window that cannot be chosen now is looked for again after the pause.
    if (auto w = in.choose_window(in.window_title, in.exe); w.ok()) {
      std::string title = in.windows->window_title(w->handle);
      totals.windows.push_back(std::move(title));
      FrameLoopInputs run = in.loop;
      run.window = w->handle;
      run.app = w->app;
      auto counts = in.run_loop(run, in.stop);
      if (!counts.ok()) {
        in.console->err(fmt::format("\ncapturas: {:#}\n", counts.error()));
      } else {
        totals.arrived += counts->arrived;
        totals.saved += counts->saved;
      }
    }
    (void)in.clock->sleep_for(3s, stop);
  }
  // A run that ended in an error (a full disk) still saved frames, which are uploaded.
  if (in.loop.saved_total) totals.saved = std::max(totals.saved, in.loop.saved_total->load());
  // Titles that are not valid text are left out of the summary.
  std::vector<std::string> valid;
  for (auto& t : totals.windows) {
    try {
      (void)Json(t).dump(-1, ' ', false, Json::error_handler_t::strict);
      valid.push_back(std::move(t));
    } catch (const std::exception&) {
    }
  }
  totals.windows = std::move(valid);
  return build_frames_summary(totals);
}

}  // namespace

std::string dated_folder_name(const platform::LocalTime& t, const std::string& app) {
  std::string date = fmt::format("{:02}/{:02}/{} {:02}:{:02}", t.day, t.month, t.year, t.hour, t.minute);
  for (char& c : date) {
    if (c == '/') c = '-';
    if (c == ':') c = 'h';
  }
  return fmt::format("{} {}", date, app);
}

RecordingSession::RecordingSession(RecordOptions options, SessionServices services, const Cancellation& cancel)
    : opt_(std::move(options)), svc_(std::move(services)), cancel_(cancel), state_(svc_.state_file) {}

// Workers still running are left behind (their handles detach); they own what they touch.
RecordingSession::~RecordingSession() {
  if (create_worker_) create_worker_->request_stop();
}

std::optional<std::filesystem::path> RecordingSession::meeting_folder() const {
  if (!meeting_) return std::nullopt;
  return meeting_->folder();
}

void RecordingSession::err(const std::string& text) const {
  svc_.console.err(text);
}

std::string RecordingSession::source_text() const {
  return whole_system_audio() ? source_label(AudioSourceKind::kSystemLoopback, 0)
                              : source_label(AudioSourceKind::kProcessTree, target_.pid);
}

bool RecordingSession::frames_available() const { return svc_.frames.capture != nullptr || svc_.run_frame_loop; }

bool RecordingSession::whole_system_audio() const {
  // Windows before 10 2004 cannot capture one process tree: the app's sound is then taken
  // from everything the computer plays.
  const platform::AudioEndpoints* endpoints = svc_.capture.endpoints;
  return target_.system || (endpoints != nullptr && !endpoints->supports_process_loopback());
}

uint64_t RecordingSession::elapsed_ms() const {
  const int64_t d = svc_.clock.ticks_100ns() - recording_start_;
  return d > 0 ? static_cast<uint64_t>(d / kTicksPerMs) : 0;
}

Result<int> RecordingSession::run() {
  sequence_.check("RecordingSession::run");
  LUMO_TRY_STATUS(check_options_and_service());
  LUMO_TRY(const bool go_on, select_and_claim());
  if (!go_on) return 0;
  started_unix_ = unix_seconds(svc_.clock.now());
  LUMO_TRY_STATUS(settle_local_folder());
  if (client_) LUMO_TRY_STATUS(prepare_service_meeting());
  Status recorded = start_capture_workers();
  if (recorded.ok()) recorded = start_frames_thread();
  if (recorded.ok()) {
    announce();
    start_backlog_flush();
    recorded = main_loop();
  }
  if (!recorded.ok()) {
    // Refused at the create: what was captured stays a whole, finished recording in the queue.
    if (create_refused_ && stop_and_join().ok()) {
      (void)finalise();
    } else {
      halt_workers();
    }
    return std::move(recorded).error();
  }
  LUMO_TRY_STATUS(stop_and_join());
  LUMO_TRY_STATUS(finalise());
  record_closed_->raise(static_cast<uint64_t>(svc_.clock.ticks_100ns()));
  // The capture is over: the next meeting's run may start while this one still uploads.
  recording_claim_.reset();
  LUMO_TRY_STATUS(settle_create(true));
  wait_for_upload();
  return exit_status();
}

Status RecordingSession::check_options_and_service() {
  if (!opt_.offline) {
    client_ = svc_.make_client ? svc_.make_client() : nullptr;
    if (!client_) err("sem login: gravando só neste computador (lumo-cap login para enviar ao Lumo)\n");
  }
  if (!client_) {
    keep_local_ = true;
    video_possible_ = false;
    return ok_status();
  }
  if (opt_.rate_hz % 16000 != 0) return Error("--rate precisa ser múltiplo de 16000 para enviar à nuvem");
  keep_local_ = opt_.keep_local;
  video_possible_ = !opt_.no_video && !opt_.no_frames && frames_available();
  if (video_possible_) {
    // A thread that cannot be had leaves video off, as any refusal does. A service that
    // cannot be reached, or does not answer within a few seconds, is asked again (back-off
    // up to half a minute) until the recording stops, so video starts soon after the answer
    // can come.
    auto worker = Worker<Unit>::start(
        "plano", [client = client_, plan = video_plan_, stop = stop_](std::stop_token st) {
          auto wait = kPlanRetryFirst;
          for (;;) {
            const ApiResult me = client->get_within("/api/device/me", kPlanAnswerLimit);
            if (me.kind != ApiResult::Kind::kTransient) {
              plan->store(plan_allows_video(me) ? VideoPlan::kAllowed : VideoPlan::kRefused);
              break;
            }
            // The session's stop ends the back-off at once; nothing else stops this worker.
            if (st.stop_requested() || stop->wait_for(wait)) break;
            wait = std::min<std::chrono::seconds>(2 * wait, kPlanRetryLongest);
          }
          return Result<Unit>(Unit{});
        });
    if (worker.ok()) {
      plan_worker_ = std::move(*worker);
    } else {
      video_plan_->store(VideoPlan::kRefused);
    }
  }
  return ok_status();
}

Result<bool> RecordingSession::select_target() {
  if (opt_.pid) {
    auto pid = parse_u32(*opt_.pid);
    if (!pid.ok()) return std::move(pid).error().context("--pid inválido");
    target_ = Target{false, *pid};
    return true;
  }
  if (opt_.process) {
    auto snapshot = svc_.desktop.processes.snapshot();
    if (!snapshot.ok()) return std::move(snapshot).error();
    const ProcessTable table(*snapshot);
    const auto roots = find_roots(table, *opt_.process);
    if (roots.empty()) return make_error("nenhum processo {} rodando", *opt_.process);
    if (roots.size() > 1) {
      err(fmt::format("aviso: {} instâncias de {}; usando a raiz pid {}\n", roots.size(), *opt_.process,
                      roots.front().pid));
    }
    target_ = Target{false, roots.front().pid};
    return true;
  }
  if (opt_.system) {
    target_ = Target{true, 0};
    return true;
  }
  if (opt_.auto_mode) return wait_for_meeting();
  return Error("informe --process EXE, --pid N, --system ou --auto");
}

Result<bool> RecordingSession::select_and_claim() {
  for (;;) {
    LUMO_TRY(const bool go_on, select_target());
    if (!go_on) return false;
    // A second connected recording would record and upload the same meeting again. The lock
    // is taken only now, so a run that is only waiting for a meeting never holds back one
    // started by hand.
    if (!client_ || !svc_.claim_recording) return true;
    LUMO_TRY(RecordingClaim claim, svc_.claim_recording());
    if (!claim.taken) return false;
    // The meeting seen before the wait may be the one the other run has just recorded.
    if (!claim.waited || !opt_.auto_mode) {
      recording_claim_ = std::move(claim.hold);
      return true;
    }
    detection_.reset();
    detection_event_.reset();
  }
}

Result<bool> RecordingSession::wait_for_meeting() {
  err("esperando uma reunião começar (Ctrl+C cancela)...\n");
  state_.write(waiting_state());
  // Each reason nothing can be seen is said once, when it first shows, instead of waiting
  // in silence; it is said again only after it went away and came back.
  bool blind = false;
  // Browser -> (first pass it was unrecognised, in ticks; whether it was named).
  std::map<std::string, std::pair<int64_t, bool>> unrecognised;
  while (!cancel_.requested()) {
    DetectionGaps gaps;
    auto chosen = choose_meeting(detect_meetings(svc_.desktop, &gaps));
    if (gaps.sessions && !blind) {
      err(fmt::format("não vejo quem usa o microfone ({:#}); nenhuma reunião será reconhecida até isso mudar\n",
                      *gaps.sessions));
    }
    blind = gaps.sessions.has_value();
    // A browser's session file lags its tabs by seconds (Firefox's by up to 15 s), so a
    // browser is named only once it has stayed unrecognised for kUnrecognisedNotice.
    const int64_t now_ticks = svc_.clock.ticks_100ns();
    for (const auto& exe : gaps.unrecognised_browsers) {
      auto& since = unrecognised[exe];
      if (since.first == 0) since.first = now_ticks;
      if (since.second || now_ticks - since.first < kUnrecognisedNoticeTicks) continue;
      since.second = true;
      err(fmt::format("{} usa o microfone, mas nenhuma janela nem aba dele está num endereço de reunião{}\n", exe,
                      gaps.no_windows ? " (nenhuma janela visível: sem display, ou janelas nativas do Wayland, e "
                                        "nenhuma aba legível nos arquivos de sessão do navegador)"
                                      : ""));
    }
    std::erase_if(unrecognised, [&](const auto& entry) {
      return std::find(gaps.unrecognised_browsers.begin(), gaps.unrecognised_browsers.end(), entry.first) ==
             gaps.unrecognised_browsers.end();
    });
    if (!chosen) {
      (void)svc_.clock.sleep_for(2s, cancel_);
      continue;
    }
    const auto now = svc_.clock.now();
    err(fmt::format("reunião detectada: {} {} — {}\n", app_key(chosen->app), platform_debug_text(chosen->platform),
                    chosen->title.value_or("")));
    state_.write(recording_state(*chosen, unix_seconds(now)));
    detection_event_ = detection_event(*chosen, now);
    target_ = Target{false, chosen->root_pid.value_or(0)};
    detection_ = std::move(chosen);
    return true;
  }
  return false;
}

Result<std::filesystem::path> RecordingSession::dated_folder(const std::filesystem::path& root) {
  const std::string app = detection_ ? std::string(app_key(detection_->app)) : std::string("reuniao");
  const std::string base = dated_folder_name(svc_.local_time(), app);
  std::error_code ec;
  std::filesystem::create_directories(root, ec);
  if (ec) return make_error("não consegui criar a pasta {}: {}", path_utf8(root), ec.message());
  // The name has a resolution of one minute: a later run of the same minute gets a numbered
  // folder of its own instead of writing into the earlier run's files. create_directory is
  // the atomic claim, so two runs starting together never share one.
  for (int n = 1; n <= 1000; ++n) {
    const std::string name = n == 1 ? base : fmt::format("{} ({})", base, n);
    const auto candidate = root / utf8_path(name);
    if (std::filesystem::create_directory(candidate, ec)) return candidate;
    if (ec) return make_error("não consegui criar a pasta {}: {}", path_utf8(candidate), ec.message());
  }
  return make_error("não consegui criar a pasta {} em {}", base, path_utf8(root));
}

Status RecordingSession::settle_local_folder() {
  if (keep_local_ || opt_.out_root) {
    std::filesystem::path folder;
    if (opt_.out) {
      folder = utf8_path(*opt_.out);
    } else if (opt_.out_root) {
      LUMO_TRY(folder, dated_folder(utf8_path(*opt_.out_root)));
    } else {
      folder = std::filesystem::path("out") / std::to_string(started_unix_);
    }
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec) return make_error("não consegui criar a pasta {}: {}", path_utf8(folder), ec.message());
    local_folder_ = folder;
  }
  started_at_ = timestamp_text(svc_.clock.now());
  return ok_status();
}

void RecordingSession::probe_window(std::optional<std::string>& app, std::optional<std::string>& platform,
                                    std::optional<std::string>& title) {
  if (detection_) {
    app = std::string(app_key(detection_->app));
    if (detection_->platform) platform = std::string(platform_key(*detection_->platform));
    title = detection_->title;
    return;
  }
  if (target_.system) return;
  for (int attempt = 0; attempt < 10; ++attempt) {
    if (attempt > 0 && svc_.clock.sleep_for(500ms, cancel_)) return;
    auto snapshot = svc_.desktop.processes.snapshot();
    if (!snapshot.ok()) return;
    const ProcessTable table(*snapshot);
    const ProcessEntry* target = table.find(target_.pid);
    if (target == nullptr) return;
    const AppClass cls = classify_app(target->name);
    std::vector<WindowInfo> family;
    const auto windows = svc_.desktop.windows.visible_windows();
    for (const auto& w : windows) {
      if (w.owner_pid == target_.pid) {
        family.push_back(w);
        continue;
      }
      if (auto root = app_root(table, w.owner_pid); root && root->pid == target_.pid) family.push_back(w);
    }
    const std::optional<std::string> exe = target->name;
    if (auto best = best_window(cls.app, exe, table, family.empty() ? windows : family)) {
      title = best->title;
      if (auto p = platform_of(cls.app, best->title)) platform = std::string(platform_key(*p));
      if (cls.app != App::kOutro) app = std::string(app_key(cls.app));
      return;
    }
  }
}

Status RecordingSession::prepare_service_meeting() {
  std::optional<std::string> app, platform, title;
  probe_window(app, platform, title);
  LUMO_TRY(const std::string client_id, svc_.new_uuid());
  CreateBodyInput in{app, platform, title, client_id, started_at_, opt_.wav, !opt_.no_mic, svc_.local_time()};
  const Json body = build_create_body(in);

  Json record = build_initial_record(client_->base_url(), body, std::nullopt, std::nullopt, opt_.wav);
  if (svc_.login_identity) {
    if (Json login = svc_.login_identity(); login.is_object()) record["recorded_by"] = std::move(login);
  }
  LUMO_TRY(meeting_,
           create_meeting_folder(svc_.queue_dir(), meeting_folder_name(std::nullopt, client_id), record, svc_.console));

  // The meeting is created on the service once it has something to receive (the first frame
  // or block in its folder) or the recording's record is closed: a run killed in its first
  // seconds leaves no empty meeting in the user's list, only a folder that flush discards.
  auto worker = Worker<ApiResult>::start(
      "criar reunião",
      [client = client_, body, folder = meeting_->folder(), closed = record_closed_](std::stop_token st) {
        while (list_pending(folder).empty()) {
          if (closed->wait_for(kCreateContentPoll)) break;
          // A run that ends on an error leaves its folder to flush, which creates it if it
          // holds anything.
          if (st.stop_requested()) return Result<ApiResult>(ApiResult::transient("gravação encerrada antes"));
        }
        ApiResult answer = client->post_json("/api/meetings", body);
        crash_point();
        return Result<ApiResult>(std::move(answer));
      });
  // Without a thread of its own the uploader creates the meeting, as after a failed create.
  if (worker.ok()) create_worker_ = std::move(*worker);
  create_settled_ = false;
  return ok_status();
}

Status RecordingSession::settle_create(bool wait) {
  if (create_settled_ || !meeting_) return ok_status();
  if (create_worker_ && !create_worker_->finished()) {
    if (!wait) return ok_status();
    const uint32_t interrupts = cancel_.interrupts();
    const auto deadline = std::chrono::steady_clock::now() + kCreateWaitLimit;
    while (!create_worker_->join_for(100ms)) {
      if (cancel_.interrupts() > interrupts || std::chrono::steady_clock::now() >= deadline) {
        // Left behind; flush finishes the meeting (a late create is the same meeting).
        create_settled_ = true;
        create_abandoned_ = true;
        report_outcome(UploadOutcome::interrupted(), meeting_->folder(), svc_.console);
        return ok_status();
      }
    }
  }
  create_settled_ = true;
  ApiResult answer = ApiResult::transient("pânico ao criar a reunião");
  if (create_worker_) {
    auto outcome = create_worker_->take_outcome();
    if (outcome && !outcome->crashed() && outcome->result && outcome->result->ok()) answer = outcome->result->value();
    create_worker_.reset();
  } else {
    answer = ApiResult::transient("sem thread para criar a reunião");
  }
  switch (answer.kind) {
    case ApiResult::Kind::kOk: {
      const auto meeting_id = json_string(answer.body, "meeting_id");
      // Without an id the uploader asks again and reports what the service says.
      if (meeting_id && !meeting_id->empty()) {
        const Json url = answer.body.is_object() && answer.body.contains("url") ? answer.body["url"] : Json(nullptr);
        meeting_->change([&](Json& r) {
          r["meeting_id"] = *meeting_id;
          r["url"] = url;
        });
      }
      break;
    }
    case ApiResult::Kind::kUnauthorized:
      if (svc_.delete_config) svc_.delete_config();
      create_refused_ = true;
      return make_error("o servidor recusou o token deste dispositivo (401): rode lumo-cap login. A gravação ficou "
                        "guardada neste computador ({}) e será enviada pela conta que fizer o próximo login aqui "
                        "(depois rode lumo-cap flush)",
                        path_utf8(meeting_->folder()));
    case ApiResult::Kind::kTransient:
    case ApiResult::Kind::kRejected:
      err(fmt::format("aviso: não consegui criar a reunião agora ({}); gravando na fila e tentando de novo\n",
                      answer.message));
      break;
  }
  return start_uploader();
}

Status RecordingSession::start_capture_workers() {
  t0_ = static_cast<uint64_t>(svc_.clock.ticks_100ns());
  struct Track {
    const char* name;
    uint16_t channels;
    std::shared_ptr<std::atomic<uint32_t>> peak;
    std::shared_ptr<std::atomic<uint32_t>> blocks;
    std::unique_ptr<Worker<CaptureSummary>>* worker;
  };
  if (!target_.system && whole_system_audio()) {
    err("aviso: este Windows não grava o som de um só programa (requer a versão 2004 ou mais nova); "
        "gravando todo o som do computador\n");
  }
  std::vector<Track> tracks{{kSystemTrack.data(), 2, system_peak_, system_blocks_, &system_worker_}};
  if (!opt_.no_mic) tracks.push_back({kMicTrack.data(), 1, mic_peak_, mic_blocks_, &mic_worker_});

  for (auto& t : tracks) {
    CaptureRequest req;
    const bool system = std::string_view(t.name) == kSystemTrack;
    req.kind = system ? (whole_system_audio() ? AudioSourceKind::kSystemLoopback : AudioSourceKind::kProcessTree)
                      : AudioSourceKind::kMicrophone;
    req.pid = system ? target_.pid : 0;
    req.rate_hz = opt_.rate_hz;
    req.channels = t.channels;
    if (local_folder_) req.wav_path = *local_folder_ / (std::string(t.name) + ".wav");
    if (meeting_) {
      LUMO_TRY(auto writer, create_track_writer(t.name, meeting_->folder() / t.name, opt_.rate_hz,
                                                opt_.wav ? BlockCodec::kWav : BlockCodec::kOpus, t.blocks,
                                                svc_.console));
      req.writer = std::move(writer);
    }
    req.t0 = t0_;
    req.stop = stop_;
    req.peak = t.peak;
    LUMO_TRY(*t.worker, Worker<CaptureSummary>::start(
                            t.name, [req = std::move(req), env = svc_.capture](std::stop_token) mutable {
                              return capture(std::move(req), env);
                            }));
  }
  return ok_status();
}

Status RecordingSession::start_frames_thread() {
  if (!target_.system) {
    LUMO_TRY(auto entries, svc_.desktop.processes.snapshot());
    const ProcessTable table(entries);
    if (const ProcessEntry* e = table.find(target_.pid)) exe_name_ = e->name;
  }
  if (opt_.no_frames || !frames_available()) return ok_status();
  if (!exe_name_ && !opt_.window) return ok_status();

  FramesThreadInputs in;
  in.choose_window = svc_.choose_window;
  if (!in.choose_window) {
    in.choose_window = [processes = &svc_.desktop.processes, windows = &svc_.desktop.windows,
                        console = &svc_.console](const std::optional<std::string>& title,
                                                 const std::optional<std::string>& exe) {
      return choose_window(title, exe, *processes, *windows, *console);
    };
  }
  in.run_loop = svc_.run_frame_loop;
  if (!in.run_loop) {
    in.run_loop = [services = svc_.frames](const FrameLoopInputs& inputs, std::shared_ptr<const StopFlag> stop) {
      return run_frame_loop_session(inputs, std::move(stop), services);
    };
  }
  in.windows = &svc_.desktop.windows;
  in.clock = &svc_.clock;
  in.console = &svc_.console;
  in.window_title = opt_.window;
  in.exe = exe_name_;
  in.loop.local_folder = local_folder_;
  if (meeting_) in.loop.queue_frames_folder = spool::frames_folder(meeting_->folder());
  if (video_possible_ && meeting_) {
    in.loop.video = VideoOutput{spool::track_folder(meeting_->folder(), kVideoTrack), video_blocks_, video_written_, video_plan_};
  }
  in.loop.fps = opt_.fps;
  in.loop.t0_ticks = static_cast<int64_t>(t0_);
  in.loop.saved_total = std::make_shared<std::atomic<uint64_t>>(0);
  in.stop = stop_;
  LUMO_TRY(frames_worker_, Worker<Json>::start("capturas", [in = std::move(in)](std::stop_token) mutable {
             return run_frames_thread(std::move(in));
           }));
  return ok_status();
}

Status RecordingSession::start_uploader() {
  if (!client_ || !meeting_) return ok_status();
  auto client = svc_.make_client ? svc_.make_client() : nullptr;
  if (!client) return ok_status();
  LUMO_TRY(uploader_,
           Worker<UploadOutcome>::start(
               "enviador", [client, meeting = meeting_, stats = upload_stats_, abort = upload_abort_,
                            clock = &svc_.clock, del = svc_.delete_config,
                            console = &svc_.console](std::stop_token) -> Result<UploadOutcome> {
                 UploadServices env{*clock, del, *console};
                 env.wake = abort.get();
                 return upload_meeting(*client, *meeting, *stats, [abort] { return abort->raised(); }, env);
               }));
  return ok_status();
}

void RecordingSession::announce() {
  std::string dest;
  if (local_folder_ && meeting_) {
    dest = fmt::format("{} + nuvem", path_utf8(*local_folder_));
  } else if (local_folder_) {
    dest = path_utf8(*local_folder_);
  } else {
    dest = "nuvem";
  }
  err(fmt::format("gravando {} → {} (Ctrl+C para parar)\n", source_text(), dest));
}

Status RecordingSession::main_loop() {
  recording_start_ = svc_.clock.ticks_100ns();
  int64_t last_check = recording_start_;
  std::optional<int64_t> released;
  for (;;) {
    if (cancel_.requested()) return ok_status();
    // A Ctrl+C ends the pause at once; the pass after it still settles and shows the status.
    (void)svc_.clock.sleep_for(1s, cancel_);
    LUMO_TRY_STATUS(settle_create(false));
    if (system_worker_->finished() || (mic_worker_ && mic_worker_->finished())) return ok_status();
    if (opt_.secs && elapsed_ms() / 1000 >= *opt_.secs) return ok_status();
    if (detection_ && meeting_ended(last_check, released)) {
      meeting_over_ = true;
      return ok_status();
    }
    show_status();
  }
}

bool RecordingSession::meeting_ended(int64_t& last_check, std::optional<int64_t>& released) {
  if (svc_.clock.ticks_100ns() - last_check <= kMeetingCheckEveryTicks) return false;
  last_check = svc_.clock.ticks_100ns();
  const auto users = mic_users(svc_.desktop);
  for (const auto& u : users) {
    if (u.id == detection_->id) {
      released.reset();
      return false;
    }
  }
  const int64_t now = svc_.clock.ticks_100ns();
  if (!released) released = now;
  if (now - *released > kMicReleasedTicks) {
    err("\nreunião encerrada (microfone liberado pelo app há 30 s)\n");
    return true;
  }
  return false;
}

void RecordingSession::show_status() {
  sequence_.check("RecordingSession::show_status");
  const uint32_t system_peak = system_peak_->exchange(0);
  const uint32_t mic_peak = mic_peak_->exchange(0);
  std::optional<QueueView> queue;
  if (meeting_) {
    const uint32_t s = system_blocks_->load();
    const uint32_t m = mic_blocks_->load();
    if (s != last_system_blocks_ || m != last_mic_blocks_) {
      meeting_->update_block_counts(s, m);
      last_system_blocks_ = s;
      last_mic_blocks_ = m;
    }
    if (upload_stats_->token_rejected.load() && !token_warned_) {
      token_warned_ = true;
      err("\no servidor recusou o token (401): a gravação continua na fila; depois rode lumo-cap login e lumo-cap "
          "flush\n");
    }
    if (!state_.requested()) {
      queue = QueueView{count_pending(meeting_->folder()), upload_stats_->bytes_sent.load(),
                        upload_stats_->offline.load()};
    }
  }
  if (state_.requested()) return;
  const uint64_t secs = elapsed_ms() / 1000;
  // Read every time: the window may have been resized. Not a terminal: the whole line.
  const std::optional<uint32_t> mic = mic_worker_ ? std::optional<uint32_t>(mic_peak) : std::nullopt;
  const std::optional<size_t> columns = svc_.status_columns ? svc_.status_columns() : std::nullopt;
  err(columns ? status_line_for_width(secs, system_peak, mic, queue, *columns)
              : status_line(secs, system_peak, mic, queue) + "   ");
}

void RecordingSession::halt_workers() {
  stop_->raise(static_cast<uint64_t>(svc_.clock.ticks_100ns()));
  if (create_worker_) create_worker_->request_stop();
  for (auto* w : {&system_worker_, &mic_worker_}) {
    if (*w) (void)wait_finished(**w, kFramesJoinLimit);
  }
  if (frames_worker_) (void)wait_finished(*frames_worker_, kFramesJoinLimit);
  if (backlog_worker_) (void)wait_finished(*backlog_worker_, kFramesJoinLimit);
}

Status RecordingSession::stop_and_join() {
  stop_->raise(static_cast<uint64_t>(svc_.clock.ticks_100ns()));
  state_.write(sending_state());
  err("\n");

  // The stop ends its waits; a request in flight is bounded by the client's own limit.
  if (backlog_worker_ && !wait_finished(*backlog_worker_, kFramesJoinLimit)) {
    err("fila anterior: o envio não encerrou em 10 s; seguindo sem esperar\n");
  }
  if (frames_worker_) {
    if (!wait_finished(*frames_worker_, kFramesJoinLimit)) {
      err("capturas: a captura de tela não encerrou em 10 s; seguindo sem esperar\n");
      frames_result_ = Json{{"error", "captura de tela não encerrou a tempo"}};
    } else {
      auto outcome = frames_worker_->take_outcome();
      if (!outcome || outcome->crashed() || !outcome->result || !outcome->result->ok()) {
        frames_result_ = Json{{"error", "pânico na captura de tela"}};
      } else {
        frames_result_ = std::move(outcome->result->value());
      }
    }
  }

  struct Join {
    std::unique_ptr<Worker<CaptureSummary>>* worker;
    const char* name;
    const char* late;
    const char* panic;
  };
  const Join joins[] = {
      {&system_worker_, kSystemTrack.data(), "trilha do sistema não encerrou a tempo", "trilha do sistema entrou em pânico"},
      {&mic_worker_, kMicTrack.data(), "trilha do microfone não encerrou a tempo", "trilha do microfone entrou em pânico"},
  };
  for (const auto& j : joins) {
    if (!*j.worker) continue;
    if (!wait_finished(**j.worker, kTrackJoinLimit)) return Error(j.late);
    auto outcome = (*j.worker)->take_outcome();
    if (!outcome || outcome->crashed() || !outcome->result) return Error(j.panic);
    track_results_.emplace_back(j.name, std::move(*outcome->result));
  }
  return ok_status();
}

Status RecordingSession::finalise() {
  const std::string ended_at = timestamp_text(svc_.clock.now());
  const uint64_t duration_ms = elapsed_ms();

  SessionDescriptionInput d;
  Json chunks = Json{{"mic", 0}, {"system", 0}};
  for (auto& [name, result] : track_results_) {
    if (result.ok()) {
      const uint16_t channels = name == kSystemTrack ? 2 : 1;
      d.tracks.push_back(build_track_entry(name, local_folder_.has_value(), channels, *result, opt_.rate_hz));
      chunks[name] = result->chunks;
    } else {
      d.errors.push_back(fmt::format("{}: {:#}", name, result.error()));
    }
  }
  // Tracks that ran to the end without one packet hold only the silence that kept them
  // aligned: their sources never delivered (no sound server, a source that never opened).
  no_sound_ = !track_results_.empty() && d.errors.empty() &&
              std::all_of(track_results_.begin(), track_results_.end(),
                          [](const auto& t) { return t.second.ok() && t.second->packets == 0; });
  if (no_sound_) d.errors.push_back(std::string(kNoSoundText));
  errors_ = d.errors;
  d.frames = frames_result_;
  d.meeting = detection_event_;
  d.rate_hz = opt_.rate_hz;
  d.source = source_text();
  d.started_unix = started_unix_;
  d.has_meeting_folder = meeting_ != nullptr;
  d.wav = opt_.wav;
  const Json description = build_session_description(d);
  const std::string pretty = json_pretty(description);

  if (local_folder_) {
    const auto path = *local_folder_ / "meta.json";
    auto written = write_whole_file(path, pretty);
    if (!written.ok()) return std::move(written).error().context(fmt::format("meta.json em {}", path_utf8(path)));
  }
  svc_.console.out(pretty + "\n");

  if (meeting_) {
    const uint64_t frames = frames_result_ ? saved_frames(*frames_result_) : 0;
    meeting_->finalise(ended_at, duration_ms, chunks, video_written_->load(), frames, description);
  }
  return ok_status();
}

void RecordingSession::wait_for_upload() {
  if (create_abandoned_) return;
  if (!uploader_) {
    if (meeting_) {
      err(fmt::format("a reunião ficou na fila em {}; rode lumo-cap login e lumo-cap flush\n",
                      path_utf8(meeting_->folder())));
    }
    return;
  }
  err("enviando o restante (Ctrl+C deixa na fila para lumo-cap flush)...\n");
  const uint32_t interrupts = cancel_.interrupts();
  int64_t progress = svc_.clock.ticks_100ns();
  int64_t next_look = progress;
  uint64_t last_ok = upload_stats_->requests_ok.load();
  while (!uploader_->finished()) {
    if (new_meeting_began(next_look)) {
      err("\numa nova reunião começou: o restante desta fica na fila e é enviado pela próxima gravação\n");
      upload_abort_->raise(static_cast<uint64_t>(svc_.clock.ticks_100ns()));
      // A request in flight may take the client's whole time limit: not waited for. What it
      // was sending is still in the folder, under names that only ever change by renaming.
      if (!wait_finished(*uploader_, kLeftUploadWait)) return;
      break;
    }
    const uint64_t ok_now = upload_stats_->requests_ok.load();
    if (ok_now != last_ok) {
      last_ok = ok_now;
      progress = svc_.clock.ticks_100ns();
    }
    if (cancel_.interrupts() > interrupts || svc_.clock.ticks_100ns() - progress > kUploadStallTicks) {
      upload_abort_->raise(static_cast<uint64_t>(svc_.clock.ticks_100ns()));
      break;
    }
    if (!state_.requested()) {
      err(fmt::format("\r  fila: {} blocos  |  enviado: {}   ", count_pending(meeting_->folder()),
                      size_text(upload_stats_->bytes_sent.load())));
    }
    svc_.clock.sleep_for(500ms);
  }
  err("\n");
  // The abort flag wakes the uploader's waits, so this join is short; a request in flight is
  // bounded by the client's own time limit.
  uploader_->join();
  auto outcome = uploader_->take_outcome();
  UploadOutcome result = UploadOutcome::failed("pânico no enviador");
  if (outcome && !outcome->crashed() && outcome->result && outcome->result->ok()) result = outcome->result->value();
  report_outcome(result, meeting_->folder(), svc_.console);
}

namespace {

// A console whose standard output goes to standard error.
class ErrorsOnlyConsole final : public Console {
 public:
  explicit ErrorsOnlyConsole(Console& inner) : inner_(inner) {}

 protected:
  void write(ConsoleStream, std::string_view text) override { inner_.err(text); }

 private:
  Console& inner_;
};

}  // namespace

// Only after an automatic run whose meeting ended by itself: the tray starts the next run
// when this one exits, so an upload that outlasts the start of a new meeting would cost that
// meeting its beginning.
bool RecordingSession::new_meeting_began(int64_t& next_look) {
  if (!opt_.auto_mode || !meeting_over_ || cancel_.requested()) return false;
  const int64_t now = svc_.clock.ticks_100ns();
  if (now < next_look) return false;
  next_look = now + kMeetingLookEveryTicks;
  return choose_meeting(detect_meetings(svc_.desktop)).has_value();
}

// What earlier runs left queued (their final wait cut short by a new meeting, a dead network)
// goes out beside this recording, folder by folder under each folder's upload lock, so it
// never waits for a flush the tray runs only at its start. Stopped with the capture.
void RecordingSession::start_backlog_flush() {
  if (!opt_.auto_mode || !client_ || !meeting_) return;
  auto worker = Worker<Unit>::start(
      "fila anterior",
      [make_client = svc_.make_client, clock = &svc_.clock, console = &svc_.console, stop = stop_,
       queue = svc_.queue_dir(), login = svc_.login_identity, own = meeting_->folder()](std::stop_token) {
        // Standard output is the recording's own (its description); everything goes to errors.
        ErrorsOnlyConsole errors(*console);
        const FlushServices env{*clock, [] { return false; }, errors, false, stop.get(), login, own};
        (void)flush_queue(queue, make_client, [stop] { return stop->raised(); }, env);
        return Result<Unit>(Unit{});
      });
  if (worker.ok()) backlog_worker_ = std::move(*worker);
}

int RecordingSession::exit_status() {
  if (errors_.empty()) return 0;
  if (no_sound_) {
    err(fmt::format("Error: {}\n", kNoSoundText));
    return 1;
  }
  err(fmt::format("Error: falha em {} trilha(s)\n", errors_.size()));
  return 1;
}

}  // namespace lumo
