#pragma once
// The recording session of `record`: decides what to record, creates the meeting on the
// service, runs one capture worker per audio track, the frames thread and the uploader,
// shows the live status line, stops on cancellation / time limit / meeting end, joins its
// threads with time limits, writes the session description and waits for the upload.
//
// Ownership: the session owns the shared cells (stop flag, meters, counters, upload stats,
// abort flag) through shared_ptr and hands copies to its workers, so a worker that misses its
// join limit is left behind safely. Everything it touches outside the process comes in
// through SessionServices, filled by the engine's entry from its one services bundle; the
// facilities referenced there must outlive every worker, which in the engine means living for
// the whole process.
//
// Order: the meeting folder and its meeting.json (with the client's meeting id) are written
// before the service is asked to create the meeting, so a crash in between leaves a folder
// that flush finishes (the service takes a repeated create with the same client id as the
// same meeting). The folder is therefore always named after the client id. Neither the plan
// check nor the create holds up capture: both run on threads of their own while the tracks
// record; video blocks start once (and if) the plan allows them.
//
// Threads: run() is called once, on the command's thread, which is the only writer of the
// agent state file and the only one that prints the status line (checked in debug builds).

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "api/api_client.h"
#include "capture/capture_worker.h"
#include "core/cancellation.h"
#include "core/console.h"
#include "core/error.h"
#include "core/json.h"
#include "core/sequence_check.h"
#include "core/stop_flag.h"
#include "core/worker.h"
#include "detect/desktop.h"
#include "detect/meetings.h"
#include "frames/frame_loop.h"
#include "frames/window_choice.h"
#include "platform/clock.h"
#include "platform/local_time.h"
#include "platform/window_list.h"
#include "queue/upload_stats.h"
#include "queue/uploader.h"
#include "session/record_options.h"
#include "session/session_records.h"
#include "spool/agent_state.h"
#include "spool/meeting_file.h"

namespace lumo {

// The recording lock as a session holds it: dropping `hold` gives it back.
struct RecordingClaim {
  bool taken = false;
  bool waited = false;  // taken only after another run's capture ended
  std::shared_ptr<void> hold;
};

struct SessionServices {
  platform::Clock& clock;  // monotonic ticks, wall clock, every sleep of the session
  Desktop desktop;         // detection, the process table, window titles
  CaptureServices capture;
  SignedInClientFactory make_client;
  std::function<bool()> delete_config;
  std::function<std::filesystem::path()> queue_dir;
  std::function<platform::LocalTime()> local_time;
  std::function<Result<std::string>()> new_uuid;
  std::optional<std::filesystem::path> state_file;  // LUMO_STATE_FILE
  // The screen side: the frame loop's facilities. Without a window capture this build
  // records no frames, and the session behaves as with --no-frames.
  FrameLoopServices frames;
  Console& console;  // the final description on `out`; progress, warnings and errors on `err`
  // Called once a connected recording has something to record (a meeting began, or the
  // target was given), before anything is recorded: takes the per-user recording lock, which
  // the session holds until its capture has ended. An error ends the command; a claim not
  // taken ends it with status 0 (cancelled while waiting for the lock). Null: no lock.
  std::function<Result<RecordingClaim>()> claim_recording = {};
  // The width of the terminal the status line goes to; nothing when it goes to a file or a
  // pipe (the whole line, then).
  std::function<std::optional<size_t>()> status_columns = {};
  // The login the recording is made under ({"device_id", "account"}), kept in the meeting's
  // record so that a later upload under another login says so. Null or empty: not known.
  std::function<Json()> login_identity = {};
  // Stand-ins for the frames thread's two steps, the window choice and one run of the frame
  // loop (tests); empty: the frames module's own. Called on the frames thread.
  std::function<Result<WindowChoice>(const std::optional<std::string>& window_title,
                                     const std::optional<std::string>& exe)>
      choose_window = {};
  std::function<Result<FrameLoopCounts>(const FrameLoopInputs& inputs, std::shared_ptr<const StopFlag> stop)>
      run_frame_loop = {};
};

class RecordingSession {
 public:
  RecordingSession(RecordOptions options, SessionServices services, const Cancellation& cancel);
  ~RecordingSession();
  RecordingSession(const RecordingSession&) = delete;
  RecordingSession& operator=(const RecordingSession&) = delete;

  // The exit status once the session ran to its end (0: no track failed; 1: after "Error:
  // falha em N trilha(s)"), also 0 for an automatic run cancelled while waiting. An error
  // for every failure that ends the command; workers may then still be running, so the
  // caller ends the process without waiting for them.
  Result<int> run();

  // Where the session put things (for tests and the command's caller).
  const std::optional<std::filesystem::path>& local_folder() const { return local_folder_; }
  std::optional<std::filesystem::path> meeting_folder() const;

 private:
  struct Target {
    bool system = false;
    uint32_t pid = 0;
  };

  Status check_options_and_service();
  Result<bool> select_target();  // false: cancelled while waiting for a meeting
  // The target, then the recording lock; an automatic run that had to wait for the lock looks
  // for its meeting again. False: cancelled.
  Result<bool> select_and_claim();
  void start_backlog_flush();
  bool new_meeting_began(int64_t& next_look);
  Result<bool> wait_for_meeting();
  Status settle_local_folder();
  Result<std::filesystem::path> dated_folder(const std::filesystem::path& root);
  void probe_window(std::optional<std::string>& app, std::optional<std::string>& platform,
                    std::optional<std::string>& title);
  Status prepare_service_meeting();
  // Takes the create request's answer once it has come (waiting for it, bounded, when
  // `wait`), and then starts the uploader. Only a 401 is an error.
  Status settle_create(bool wait);
  Status start_capture_workers();
  Status start_frames_thread();
  Status start_uploader();
  void announce();
  Status main_loop();
  bool meeting_ended(int64_t& last_check, std::optional<int64_t>& released);
  void show_status();
  Status stop_and_join();
  // The run ends on an error while tracks record (the device refused): stops the capture and
  // frames threads and waits for them, so none outlives the services it reads through.
  void halt_workers();
  Status finalise();
  void wait_for_upload();
  int exit_status();

  void err(const std::string& text) const;
  std::string source_text() const;
  // The app track records the whole system: asked for, or no process-tree capture here.
  bool whole_system_audio() const;
  // This build records frames: a window capture, or a test's stand-in for the frame loop.
  bool frames_available() const;
  uint64_t elapsed_ms() const;

  RecordOptions opt_;
  SessionServices svc_;
  const Cancellation& cancel_;
  AgentStateFile state_;

  // Session values.
  std::shared_ptr<ApiClient> client_;
  bool keep_local_ = true;
  // Connected and no option turns video off: the plan check decides, whenever it answers.
  bool video_possible_ = false;
  Target target_;
  std::optional<MeetingDetection> detection_;
  std::optional<Json> detection_event_;
  std::optional<std::string> exe_name_;
  uint64_t started_unix_ = 0;
  std::string started_at_;
  std::optional<std::filesystem::path> local_folder_;
  std::shared_ptr<MeetingFile> meeting_;
  uint64_t t0_ = 0;
  int64_t recording_start_ = 0;

  // Shared cells.
  std::shared_ptr<StopFlag> stop_ = std::make_shared<StopFlag>();
  std::shared_ptr<std::atomic<uint32_t>> system_peak_ = std::make_shared<std::atomic<uint32_t>>(0);
  std::shared_ptr<std::atomic<uint32_t>> mic_peak_ = std::make_shared<std::atomic<uint32_t>>(0);
  std::shared_ptr<std::atomic<uint32_t>> system_blocks_ = std::make_shared<std::atomic<uint32_t>>(0);
  std::shared_ptr<std::atomic<uint32_t>> mic_blocks_ = std::make_shared<std::atomic<uint32_t>>(0);
  std::shared_ptr<std::atomic<uint32_t>> video_blocks_ = std::make_shared<std::atomic<uint32_t>>(0);
  std::shared_ptr<std::atomic<uint32_t>> video_written_ = std::make_shared<std::atomic<uint32_t>>(0);
  std::shared_ptr<std::atomic<VideoPlan>> video_plan_ = std::make_shared<std::atomic<VideoPlan>>(VideoPlan::kUnknown);
  std::shared_ptr<UploadStats> upload_stats_ = std::make_shared<UploadStats>();
  std::shared_ptr<StopFlag> upload_abort_ = std::make_shared<StopFlag>();
  // Raised once the meeting's record is finalised: the create waits no longer for a first file.
  std::shared_ptr<StopFlag> record_closed_ = std::make_shared<StopFlag>();

  // Threads. The plan check and the meeting create run beside the recording, so a slow or
  // hung service never delays capture; the uploader starts once the create has answered.
  std::unique_ptr<Worker<Unit>> plan_worker_;
  // Meetings earlier runs left in the queue, sent while an automatic run records.
  std::unique_ptr<Worker<Unit>> backlog_worker_;
  std::unique_ptr<Worker<ApiResult>> create_worker_;
  bool create_settled_ = true;
  bool create_abandoned_ = false;  // no answer in time: the folder is left for flush
  bool create_refused_ = false;    // the create was answered 401
  std::unique_ptr<Worker<CaptureSummary>> system_worker_;
  std::unique_ptr<Worker<CaptureSummary>> mic_worker_;
  std::unique_ptr<Worker<Json>> frames_worker_;
  std::unique_ptr<Worker<UploadOutcome>> uploader_;

  // The recording lock, held from the claim until the capture has ended.
  std::shared_ptr<void> recording_claim_;
  // The meeting ended by itself (its app released the microphone): a new one may follow at once.
  bool meeting_over_ = false;

  // Results of the joins.
  std::optional<Json> frames_result_;
  std::vector<std::pair<std::string, Result<CaptureSummary>>> track_results_;
  std::vector<std::string> errors_;
  // Every track ran to the end without one packet from its source: nothing was recorded.
  bool no_sound_ = false;
  uint32_t last_system_blocks_ = 0;
  uint32_t last_mic_blocks_ = 0;
  bool token_warned_ = false;
  SequenceCheck sequence_;
};

// The dated local folder of --out-root: "14-12-2026 10h05 teams".
std::string dated_folder_name(const platform::LocalTime& t, const std::string& app);

}  // namespace lumo
