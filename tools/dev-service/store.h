#pragma once
// Where the dev service keeps what it received: devices, pairings, meetings, their blocks and
// frames. The handlers talk only to this interface, so another database can replace the
// embedded one without touching them.
//
// Contract of every implementation:
// - thread-safe: any request thread may call any member at any time;
// - a put_block/put_frame is one transaction: when it returns ok the blob and its row are both
//   durable against the process being killed; when it fails or the process dies first, nothing
//   of it is ever served (a blob is only reachable through its row);
// - the cost of one upload does not depend on how many blocks the meeting already has;
// - secrets (device tokens, poll secrets) are handed in already hashed.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/json.h"

namespace devsvc {

using lumo::Json;
using lumo::Result;
using lumo::Status;

struct DeviceRow {
  std::string id;
  std::string name;
  std::string os;
  std::string token_hash;
  bool revoked = false;
};

struct PairingRow {
  std::string code;
  std::string pair_id;
  std::string poll_secret_hash;
  std::string state;  // pending, approved, delivered, expired
  Json start;         // device_name, os, version as the engine sent them
  Json override;      // members merged into the approval answer
  std::string device_id;
};

// A meeting without its blocks and frames.
struct MeetingHead {
  std::string id;
  std::string url;
  std::string device_id;
  std::string created_at;
  Json create;  // the create body as received
  int64_t create_count = 1;
  Json finish;  // null until finished
  int64_t finish_count = 0;
  std::string finished_at;
};

// Header values are kept as the text received (null when the header was absent).
struct BlockRow {
  std::string track;  // system, mic, video
  uint64_t n = 0;
  std::string file;   // NNNNNN.<ext> under <meeting>/<track>/
  uint64_t bytes = 0;
  std::string content_type;
  Json start_ms;
  Json duration_ms;
  Json speech_ratio;
};

struct FrameRow {
  uint64_t ms = 0;
  std::string file;  // NNNNNNNN.jpg under <meeting>/frames/
  uint64_t bytes = 0;
  std::string content_type;
  Json w;
  Json h;
  Json changed;
};

// The waveform peaks of one audio block as computed from its blob `file` of `bytes` bytes in
// bins of `bin_ms`: a block uploaded again (another row) makes them stale.
struct PeakRow {
  std::string track;
  uint64_t n = 0;
  std::string file;
  uint64_t bytes = 0;
  int bin_ms = 0;
  std::vector<uint8_t> peaks;
};

// What the meeting list shows of one meeting.
struct MeetingSummary {
  MeetingHead head;
  int64_t blocks_system = 0;
  int64_t blocks_mic = 0;
  int64_t blocks_video = 0;
  int64_t frames = 0;
  double end_ms = 0;  // the latest end of a block, or the latest frame
};

class Store {
 public:
  virtual ~Store() = default;

  virtual Result<std::vector<DeviceRow>> devices() = 0;
  virtual Status put_device(const DeviceRow& device) = 0;
  virtual Result<std::vector<PairingRow>> pairings() = 0;
  virtual Status put_pairing(const PairingRow& pairing) = 0;

  // Creates `fresh`, unless the same device already created a meeting with the same non-empty
  // `client_meeting_id`: then that meeting's create_count goes up by one and it is answered.
  virtual Result<MeetingHead> create_meeting(const MeetingHead& fresh, const std::string& client_meeting_id) = 0;
  virtual Result<std::optional<MeetingHead>> meeting(const std::string& id) = 0;
  virtual Result<MeetingHead> finish_meeting(const std::string& id, const Json& finish, const std::string& at) = 0;

  // Stores `bytes` as the block's (or frame's) blob and its row, replacing an earlier upload
  // of the same number.
  virtual Status put_block(const std::string& meeting_id, const BlockRow& block, const std::string& bytes) = 0;
  virtual Status put_frame(const std::string& meeting_id, const FrameRow& frame, const std::string& bytes) = 0;

  virtual Result<std::vector<BlockRow>> blocks(const std::string& meeting_id) = 0;
  virtual Result<std::vector<FrameRow>> frames(const std::string& meeting_id) = 0;
  // Every meeting in creation order (oldest first), or a page of the newest first.
  virtual Result<std::vector<MeetingHead>> meetings() = 0;
  virtual Result<std::vector<MeetingSummary>> newest_meetings(int64_t offset, int64_t limit) = 0;
  virtual Result<int64_t> meeting_count() = 0;

  // The blob of a stored block or frame (`kind` is a track or "frames"), or nullopt when no
  // row names it.
  virtual Result<std::optional<std::filesystem::path>> blob(const std::string& meeting_id, const std::string& kind,
                                                            const std::string& file) = 0;

  // Peaks kept for the blocks of one track. Uploading a block again drops its peaks.
  virtual Result<std::vector<PeakRow>> peaks(const std::string& meeting_id, const std::string& track) = 0;
  // Keeps `rows` in one transaction, each only while its block's row still names the same
  // file and size (a block re-sent meanwhile keeps no stale peaks).
  virtual Status put_peaks(const std::string& meeting_id, const std::vector<PeakRow>& rows) = 0;

  // Sign-in sessions by the hash of their cookie, with their end (seconds since the epoch).
  virtual Status put_session(const std::string& cookie_hash, int64_t expires_at_s) = 0;
  // The session's end, or nullopt when none was kept under that hash.
  virtual Result<std::optional<int64_t>> session_expiry(const std::string& cookie_hash) = 0;
  // Forgets the sessions that ended at or before `now_s`.
  virtual Status drop_sessions_ended_by(int64_t now_s) = 0;
};

// The embedded store: rows in <dir>/dev-service.sqlite3, blobs under <dir>/meetings/. A folder
// written by an earlier version (meetings/<id>/record.json) is imported on first open.
Result<std::unique_ptr<Store>> open_sqlite_store(const std::filesystem::path& dir);

// The record /control/meetings answers for one meeting, from its head, blocks and frames.
Json meeting_record(const MeetingHead& head, const std::vector<BlockRow>& blocks, const std::vector<FrameRow>& frames);

}  // namespace devsvc
