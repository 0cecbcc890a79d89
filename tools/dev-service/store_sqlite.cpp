// The embedded store: one SQLite connection behind a mutex, blobs as files.
//
// A blob is written under <dir>/tmp first (outside the lock, so uploads write in parallel),
// then renamed into place and its row inserted inside one transaction. Killed before the
// commit, the row is not there and the file is unreachable: blobs are served only through
// their rows. WAL with synchronous=NORMAL survives the process being killed at any point.

#include <sqlite3.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>

#include "store.h"

namespace devsvc {
namespace fs = std::filesystem;
using lumo::make_error;

namespace {

constexpr const char* kSchema = R"SQL(
CREATE TABLE IF NOT EXISTS devices(
  id TEXT PRIMARY KEY, name TEXT NOT NULL, os TEXT NOT NULL, token_hash TEXT NOT NULL,
  revoked INTEGER NOT NULL DEFAULT 0);
CREATE TABLE IF NOT EXISTS pairings(
  pair_id TEXT PRIMARY KEY, seq INTEGER NOT NULL, code TEXT NOT NULL, poll_secret_hash TEXT NOT NULL,
  state TEXT NOT NULL, start TEXT NOT NULL, override TEXT NOT NULL, device_id TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS meetings(
  seq INTEGER PRIMARY KEY AUTOINCREMENT, id TEXT NOT NULL UNIQUE, url TEXT NOT NULL,
  device_id TEXT NOT NULL, client_meeting_id TEXT, created_at TEXT NOT NULL, create_body TEXT NOT NULL,
  create_count INTEGER NOT NULL, finish_body TEXT, finish_count INTEGER NOT NULL DEFAULT 0, finished_at TEXT);
CREATE UNIQUE INDEX IF NOT EXISTS meetings_client ON meetings(device_id, client_meeting_id)
  WHERE client_meeting_id IS NOT NULL;
CREATE TABLE IF NOT EXISTS blocks(
  meeting_id TEXT NOT NULL, track TEXT NOT NULL, n INTEGER NOT NULL, file TEXT NOT NULL, bytes INTEGER NOT NULL,
  content_type TEXT NOT NULL, start_ms TEXT, duration_ms TEXT, speech_ratio TEXT,
  PRIMARY KEY(meeting_id, track, n)) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS frames(
  meeting_id TEXT NOT NULL, ms INTEGER NOT NULL, file TEXT NOT NULL, bytes INTEGER NOT NULL,
  content_type TEXT NOT NULL, w TEXT, h TEXT, changed TEXT,
  PRIMARY KEY(meeting_id, ms)) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS peaks(
  meeting_id TEXT NOT NULL, track TEXT NOT NULL, n INTEGER NOT NULL, file TEXT NOT NULL, bytes INTEGER NOT NULL,
  bin_ms INTEGER NOT NULL, peaks BLOB NOT NULL,
  PRIMARY KEY(meeting_id, track, n)) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS sessions(
  cookie_hash TEXT PRIMARY KEY, expires_at INTEGER NOT NULL) WITHOUT ROWID;
)SQL";

// Header values and JSON bodies are kept as JSON text; SQL NULL is JSON null.
std::optional<std::string> json_column(const Json& v) {
  // Null becomes SQL NULL and anything else becomes compact JSON text, so a string header keeps
  // its quotes in the column.
  if (v.is_null()) return std::nullopt;
  return lumo::json_compact(v);
}

// A NULL column and text that fails to parse both read back as JSON null; malformed stored text is
// never an error.
Json parse_column(const unsigned char* text) {
  if (!text) return nullptr;
  auto parsed = lumo::json_parse(reinterpret_cast<const char*>(text));
  return parsed.ok() ? std::move(parsed).value() : Json(nullptr);
}

// A NULL column reads as an empty string, so NULL and '' look the same to callers; finished_at
// relies on this.
std::string text_column(sqlite3_stmt* st, int i) {
  const unsigned char* t = sqlite3_column_text(st, i);
  return t ? reinterpret_cast<const char*>(t) : "";
}

// Owns one prepared statement and finalizes it on scope exit, so no early return leaks it. If
// preparing fails, st_ stays null and rc_ records why. Only newest_meetings checks prepared();
// everywhere else only step's result is checked.
class Statement {
 public:
  Statement(sqlite3* db, const char* sql) { rc_ = sqlite3_prepare_v2(db, sql, -1, &st_, nullptr); }
  ~Statement() { sqlite3_finalize(st_); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  bool prepared() const { return rc_ == SQLITE_OK; }
  Statement& bind(int i, const std::string& v) {
    // SQLITE_TRANSIENT makes SQLite copy the bytes, so temporaries such as json_compact results
    // may die before step. The explicit length keeps embedded NULs.
    sqlite3_bind_text(st_, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
    return *this;
  }
  // nullopt binds SQL NULL, which is how optional text columns stay empty.
  Statement& bind(int i, const std::optional<std::string>& v) {
    if (v) return bind(i, *v);
    sqlite3_bind_null(st_, i);
    return *this;
  }
  Statement& bind(int i, int64_t v) {
    sqlite3_bind_int64(st_, i, v);
    return *this;
  }
  // SQLITE_ROW or SQLITE_DONE on success.
  int step() { return sqlite3_step(st_); }
  sqlite3_stmt* get() { return st_; }

 private:
  sqlite3_stmt* st_ = nullptr;
  int rc_ = SQLITE_ERROR;
};

// Indexes 0..8 must follow kHeadColumns exactly; newest_meetings appends its counts after them,
// starting at index 9.
MeetingHead read_head(sqlite3_stmt* st) {
  // Columns: id, url, device_id, created_at, create_body, create_count, finish_body, finish_count, finished_at.
  MeetingHead h;
  h.id = text_column(st, 0);
  h.url = text_column(st, 1);
  h.device_id = text_column(st, 2);
  h.created_at = text_column(st, 3);
  h.create = parse_column(sqlite3_column_text(st, 4));
  h.create_count = sqlite3_column_int64(st, 5);
  h.finish = parse_column(sqlite3_column_text(st, 6));
  h.finish_count = sqlite3_column_int64(st, 7);
  h.finished_at = text_column(st, 8);
  return h;
}

constexpr const char* kHeadColumns =
    "id, url, device_id, created_at, create_body, create_count, finish_body, finish_count, finished_at";

// The stream is closed before its state is tested, so a failed final flush also counts as failure.
bool write_whole(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) return false;
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  out.close();
  return static_cast<bool>(out);
}

// The connection is opened without SQLite's own mutex, so each public member takes mu_ first. The
// *_locked helpers expect the caller to hold it already.
class SqliteStore final : public Store {
 public:
  explicit SqliteStore(fs::path dir) : dir_(std::move(dir)) {}
  ~SqliteStore() override {
    if (db_) sqlite3_close(db_);
  }

  // Runs unlocked, before the store is handed to any other thread.
  Status open() {
    std::error_code ec;
    fs::create_directories(dir_ / "tmp", ec);
    if (ec) return make_error("não consegui criar {}: {}", dir_.string(), ec.message());
    // Temporary blobs of uploads that never committed.
    for (fs::directory_iterator it(dir_ / "tmp", ec); !ec && it != fs::directory_iterator(); it.increment(ec))
      fs::remove(it->path(), ec);
    const fs::path db_path = dir_ / "dev-service.sqlite3";
    // Import only into a database file that did not exist. If exists() itself fails it returns
    // false, so that case also counts as fresh.
    const bool fresh = !fs::exists(db_path, ec);
    if (sqlite3_open_v2(db_path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                        nullptr) != SQLITE_OK)
      return make_error("não consegui abrir {}: {}", db_path.string(), db_ ? sqlite3_errmsg(db_) : "sem memória");
    // Waits up to 5000 ms for a lock held by another connection before a statement fails as busy.
    sqlite3_busy_timeout(db_, 5000);
    // Journal settings come before the schema so the tables are created under WAL.
    LUMO_TRY_STATUS(exec("PRAGMA journal_mode=WAL"));
    LUMO_TRY_STATUS(exec("PRAGMA synchronous=NORMAL"));
    LUMO_TRY_STATUS(exec(kSchema));
    if (fresh) LUMO_TRY_STATUS(import_records());
    return lumo::ok_status();
  }

  Result<std::vector<DeviceRow>> devices() override {
    std::lock_guard<std::mutex> lock(mu_);
    // Upserts update rows in place, so rowid order stays the order devices were first added.
    Statement st(db_, "SELECT id, name, os, token_hash, revoked FROM devices ORDER BY rowid");
    std::vector<DeviceRow> out;
    int rc;
    while ((rc = st.step()) == SQLITE_ROW) {
      out.push_back(DeviceRow{text_column(st.get(), 0), text_column(st.get(), 1), text_column(st.get(), 2),
                              text_column(st.get(), 3), sqlite3_column_int(st.get(), 4) != 0});
    }
    // The loop ends on DONE or on an error; anything other than DONE means the list is incomplete.
    if (rc != SQLITE_DONE) return failure("ler os dispositivos");
    return out;
  }

  Status put_device(const DeviceRow& d) override {
    std::lock_guard<std::mutex> lock(mu_);
    Statement st(db_,
                 "INSERT INTO devices(id, name, os, token_hash, revoked) VALUES(?1, ?2, ?3, ?4, ?5) "
                 "ON CONFLICT(id) DO UPDATE SET name=?2, os=?3, token_hash=?4, revoked=?5");
    // The bool is stored as 0 or 1 and read back as nonzero.
    st.bind(1, d.id).bind(2, d.name).bind(3, d.os).bind(4, d.token_hash).bind(5, int64_t{d.revoked});
    if (st.step() != SQLITE_DONE) return failure("gravar o dispositivo");
    return lumo::ok_status();
  }

  Result<std::vector<PairingRow>> pairings() override {
    std::lock_guard<std::mutex> lock(mu_);
    Statement st(db_,
                 "SELECT code, pair_id, poll_secret_hash, state, start, override, device_id FROM pairings ORDER BY seq");
    std::vector<PairingRow> out;
    int rc;
    while ((rc = st.step()) == SQLITE_ROW) {
      PairingRow p;
      p.code = text_column(st.get(), 0);
      p.pair_id = text_column(st.get(), 1);
      p.poll_secret_hash = text_column(st.get(), 2);
      p.state = text_column(st.get(), 3);
      p.start = parse_column(sqlite3_column_text(st.get(), 4));
      p.override = parse_column(sqlite3_column_text(st.get(), 5));
      p.device_id = text_column(st.get(), 6);
      out.push_back(std::move(p));
    }
    if (rc != SQLITE_DONE) return failure("ler os pareamentos");
    return out;
  }

  Status put_pairing(const PairingRow& p) override {
    std::lock_guard<std::mutex> lock(mu_);
    // seq is computed only for a new pair_id. On conflict only state, override and device_id
    // change, so code, poll_secret_hash, start and the original seq stay from the first insert.
    Statement st(db_,
                 "INSERT INTO pairings(pair_id, seq, code, poll_secret_hash, state, start, override, device_id) "
                 "VALUES(?1, (SELECT COALESCE(MAX(seq), 0) + 1 FROM pairings), ?2, ?3, ?4, ?5, ?6, ?7) "
                 "ON CONFLICT(pair_id) DO UPDATE SET state=?4, override=?6, device_id=?7");
    st.bind(1, p.pair_id).bind(2, p.code).bind(3, p.poll_secret_hash).bind(4, p.state);
    st.bind(5, lumo::json_compact(p.start)).bind(6, lumo::json_compact(p.override)).bind(7, p.device_id);
    if (st.step() != SQLITE_DONE) return failure("gravar o pareamento");
    return lumo::ok_status();
  }

  Result<MeetingHead> create_meeting(const MeetingHead& fresh, const std::string& client_meeting_id) override {
    std::lock_guard<std::mutex> lock(mu_);
    // IMMEDIATE takes the write lock before the lookup, so the lookup and the insert or count bump
    // happen as one step. If the commit fails, its error replaces the result.
    LUMO_TRY_STATUS(exec("BEGIN IMMEDIATE"));
    auto done = create_locked(fresh, client_meeting_id);
    LUMO_TRY_STATUS(end_transaction(done.ok()));
    return done;
  }

  Result<std::optional<MeetingHead>> meeting(const std::string& id) override {
    std::lock_guard<std::mutex> lock(mu_);
    return head_locked(id);
  }

  Result<MeetingHead> finish_meeting(const std::string& id, const Json& finish, const std::string& at) override {
    std::lock_guard<std::mutex> lock(mu_);
    // An unknown id updates no row yet still returns DONE; the lookup below then turns that case
    // into an error.
    Statement st(db_,
                 "UPDATE meetings SET finish_body=?2, finish_count=finish_count+1, finished_at=?3 WHERE id=?1");
    st.bind(1, id).bind(2, lumo::json_compact(finish)).bind(3, at);
    if (st.step() != SQLITE_DONE) return failure("gravar o fim da reunião");
    LUMO_TRY(auto head, head_locked(id));
    if (!head) return make_error("reunião {} desconhecida", id);
    return *head;
  }

  Status put_block(const std::string& meeting_id, const BlockRow& b, const std::string& bytes) override {
    // Dropping the block's peaks in the same transaction as the new row means the new blob is
    // never paired with peaks computed from an earlier upload.
    return put_blob(meeting_id, b.track, b.file, bytes, [&](sqlite3* db) {
      Statement st(db,
                   "INSERT OR REPLACE INTO blocks(meeting_id, track, n, file, bytes, content_type, start_ms, "
                   "duration_ms, speech_ratio) VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)");
      st.bind(1, meeting_id).bind(2, b.track).bind(3, static_cast<int64_t>(b.n)).bind(4, b.file);
      st.bind(5, static_cast<int64_t>(b.bytes)).bind(6, b.content_type).bind(7, json_column(b.start_ms));
      st.bind(8, json_column(b.duration_ms)).bind(9, json_column(b.speech_ratio));
      if (st.step() != SQLITE_DONE) return false;
      Statement stale(db, "DELETE FROM peaks WHERE meeting_id=?1 AND track=?2 AND n=?3");
      stale.bind(1, meeting_id).bind(2, b.track).bind(3, static_cast<int64_t>(b.n));
      return stale.step() == SQLITE_DONE;
    });
  }

  Status put_frame(const std::string& meeting_id, const FrameRow& f, const std::string& bytes) override {
    // Frames use the fixed kind "frames", so their blobs live under <meeting>/frames/.
    return put_blob(meeting_id, "frames", f.file, bytes, [&](sqlite3* db) {
      Statement st(db,
                   "INSERT OR REPLACE INTO frames(meeting_id, ms, file, bytes, content_type, w, h, changed) "
                   "VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)");
      st.bind(1, meeting_id).bind(2, static_cast<int64_t>(f.ms)).bind(3, f.file).bind(4, static_cast<int64_t>(f.bytes));
      st.bind(5, f.content_type).bind(6, json_column(f.w)).bind(7, json_column(f.h)).bind(8, json_column(f.changed));
      return st.step() == SQLITE_DONE;
    });
  }

  Result<std::vector<BlockRow>> blocks(const std::string& meeting_id) override {
    std::lock_guard<std::mutex> lock(mu_);
    Statement st(db_,
                 "SELECT track, n, file, bytes, content_type, start_ms, duration_ms, speech_ratio FROM blocks "
                 "WHERE meeting_id=?1 ORDER BY track, n");
    st.bind(1, meeting_id);
    std::vector<BlockRow> out;
    int rc;
    while ((rc = st.step()) == SQLITE_ROW) {
      BlockRow b;
      b.track = text_column(st.get(), 0);
      b.n = static_cast<uint64_t>(sqlite3_column_int64(st.get(), 1));
      b.file = text_column(st.get(), 2);
      b.bytes = static_cast<uint64_t>(sqlite3_column_int64(st.get(), 3));
      b.content_type = text_column(st.get(), 4);
      b.start_ms = parse_column(sqlite3_column_text(st.get(), 5));
      b.duration_ms = parse_column(sqlite3_column_text(st.get(), 6));
      b.speech_ratio = parse_column(sqlite3_column_text(st.get(), 7));
      out.push_back(std::move(b));
    }
    if (rc != SQLITE_DONE) return failure("ler os blocos");
    return out;
  }

  Result<std::vector<FrameRow>> frames(const std::string& meeting_id) override {
    std::lock_guard<std::mutex> lock(mu_);
    Statement st(db_,
                 "SELECT ms, file, bytes, content_type, w, h, changed FROM frames WHERE meeting_id=?1 ORDER BY ms");
    st.bind(1, meeting_id);
    std::vector<FrameRow> out;
    int rc;
    while ((rc = st.step()) == SQLITE_ROW) {
      FrameRow f;
      f.ms = static_cast<uint64_t>(sqlite3_column_int64(st.get(), 0));
      f.file = text_column(st.get(), 1);
      f.bytes = static_cast<uint64_t>(sqlite3_column_int64(st.get(), 2));
      f.content_type = text_column(st.get(), 3);
      f.w = parse_column(sqlite3_column_text(st.get(), 4));
      f.h = parse_column(sqlite3_column_text(st.get(), 5));
      f.changed = parse_column(sqlite3_column_text(st.get(), 6));
      out.push_back(std::move(f));
    }
    if (rc != SQLITE_DONE) return failure("ler os quadros");
    return out;
  }

  Result<std::vector<MeetingHead>> meetings() override {
    std::lock_guard<std::mutex> lock(mu_);
    Statement st(db_, fmt::format("SELECT {} FROM meetings ORDER BY seq", kHeadColumns).c_str());
    std::vector<MeetingHead> out;
    int rc;
    while ((rc = st.step()) == SQLITE_ROW) out.push_back(read_head(st.get()));
    if (rc != SQLITE_DONE) return failure("ler as reuniões");
    return out;
  }

  // For each block the end is start_ms plus duration_ms; a missing start is taken as (n-1)*30000
  // and a missing duration as 30000. For example, block 3 sent without either header ends at
  // 2*30000 + 30000 = 90000 ms. json_extract reads the stored JSON text, so "1500" and 1500 both
  // cast to 1500.0.
  Result<std::vector<MeetingSummary>> newest_meetings(int64_t offset, int64_t limit) override {
    std::lock_guard<std::mutex> lock(mu_);
    // The block and frame sums come from the primary-key indexes, one range per meeting.
    Statement st(db_, fmt::format(
                          "SELECT {}, "
                          "(SELECT COUNT(*) FROM blocks b WHERE b.meeting_id=m.id AND b.track='system'), "
                          "(SELECT COUNT(*) FROM blocks b WHERE b.meeting_id=m.id AND b.track='mic'), "
                          "(SELECT COUNT(*) FROM blocks b WHERE b.meeting_id=m.id AND b.track='video'), "
                          "(SELECT COUNT(*) FROM frames f WHERE f.meeting_id=m.id), "
                          "(SELECT MAX(COALESCE(CAST(json_extract(b.start_ms, '$') AS REAL), (b.n - 1) * 30000.0) + "
                          "COALESCE(CAST(json_extract(b.duration_ms, '$') AS REAL), 30000.0)) FROM blocks b "
                          "WHERE b.meeting_id=m.id), "
                          "(SELECT MAX(ms) FROM frames f WHERE f.meeting_id=m.id) "
                          "FROM meetings m ORDER BY seq DESC LIMIT ?1 OFFSET ?2",
                          kHeadColumns)
                          .c_str());
    if (!st.prepared()) return failure("preparar a lista de reuniões");
    // LIMIT is ?1 and OFFSET is ?2, the reverse of the argument order.
    st.bind(1, limit).bind(2, offset);
    std::vector<MeetingSummary> out;
    int rc;
    while ((rc = st.step()) == SQLITE_ROW) {
      MeetingSummary s;
      s.head = read_head(st.get());
      s.blocks_system = sqlite3_column_int64(st.get(), 9);
      s.blocks_mic = sqlite3_column_int64(st.get(), 10);
      s.blocks_video = sqlite3_column_int64(st.get(), 11);
      s.frames = sqlite3_column_int64(st.get(), 12);
      // A meeting with no blocks or frames gets NULL from MAX, which reads as 0.0, so end_ms is 0.
      s.end_ms = std::max(sqlite3_column_double(st.get(), 13), sqlite3_column_double(st.get(), 14));
      out.push_back(std::move(s));
    }
    if (rc != SQLITE_DONE) return failure("ler a lista de reuniões");
    return out;
  }

  Result<int64_t> meeting_count() override {
    std::lock_guard<std::mutex> lock(mu_);
    Statement st(db_, "SELECT COUNT(*) FROM meetings");
    if (st.step() != SQLITE_ROW) return failure("contar as reuniões");
    return sqlite3_column_int64(st.get(), 0);
  }

  Result<std::optional<fs::path>> blob(const std::string& meeting_id, const std::string& kind,
                                       const std::string& file) override {
    std::lock_guard<std::mutex> lock(mu_);
    // A frame row is matched by file alone; a block row must also match the track given in kind.
    const bool frame = kind == "frames";
    Statement st(db_, frame ? "SELECT 1 FROM frames WHERE meeting_id=?1 AND file=?3"
                            : "SELECT 1 FROM blocks WHERE meeting_id=?1 AND track=?2 AND file=?3");
    st.bind(1, meeting_id).bind(2, kind).bind(3, file);
    const int rc = st.step();
    // No matching row gives nullopt, and the path is built only after a row names the file.
    if (rc == SQLITE_DONE) return std::optional<fs::path>();
    if (rc != SQLITE_ROW) return failure("procurar o arquivo");
    return std::optional<fs::path>(dir_ / "meetings" / meeting_id / kind / file);
  }

  Result<std::vector<PeakRow>> peaks(const std::string& meeting_id, const std::string& track) override {
    std::lock_guard<std::mutex> lock(mu_);
    Statement st(db_, "SELECT n, file, bytes, bin_ms, peaks FROM peaks WHERE meeting_id=?1 AND track=?2 ORDER BY n");
    st.bind(1, meeting_id).bind(2, track);
    std::vector<PeakRow> out;
    int rc;
    while ((rc = st.step()) == SQLITE_ROW) {
      PeakRow p;
      p.track = track;
      p.n = static_cast<uint64_t>(sqlite3_column_int64(st.get(), 0));
      p.file = text_column(st.get(), 1);
      p.bytes = static_cast<uint64_t>(sqlite3_column_int64(st.get(), 2));
      p.bin_ms = sqlite3_column_int(st.get(), 3);
      const auto* data = static_cast<const uint8_t*>(sqlite3_column_blob(st.get(), 4));
      p.peaks.assign(data, data + sqlite3_column_bytes(st.get(), 4));
      out.push_back(std::move(p));
    }
    if (rc != SQLITE_DONE) return failure("ler os picos");
    return out;
  }

  Status put_peaks(const std::string& meeting_id, const std::vector<PeakRow>& rows) override {
    // With no rows there is nothing to write, so no transaction is opened.
    if (rows.empty()) return lumo::ok_status();
    std::lock_guard<std::mutex> lock(mu_);
    LUMO_TRY_STATUS(exec("BEGIN IMMEDIATE"));
    bool written = true;
    for (const PeakRow& p : rows) {
      // INSERT ... SELECT FROM blocks writes nothing when the block's current file or byte count
      // differs. Such a row is skipped silently and is not an error.
      Statement st(db_,
                   "INSERT OR REPLACE INTO peaks(meeting_id, track, n, file, bytes, bin_ms, peaks) "
                   "SELECT ?1, ?2, ?3, ?4, ?5, ?6, ?7 FROM blocks "
                   "WHERE meeting_id=?1 AND track=?2 AND n=?3 AND file=?4 AND bytes=?5");
      st.bind(1, meeting_id).bind(2, p.track).bind(3, static_cast<int64_t>(p.n)).bind(4, p.file);
      st.bind(5, static_cast<int64_t>(p.bytes)).bind(6, int64_t{p.bin_ms});
      // Empty peaks are bound as a zero-length non-null pointer, giving an empty blob; a null
      // pointer would bind NULL and break the column's NOT NULL.
      sqlite3_bind_blob(st.get(), 7, p.peaks.empty() ? "" : static_cast<const void*>(p.peaks.data()),
                        static_cast<int>(p.peaks.size()), SQLITE_TRANSIENT);
      if (st.step() != SQLITE_DONE) {
        written = false;
        break;
      }
    }
    if (!written) {
      // The error text is taken before ROLLBACK, which would replace the connection's last
      // message.
      lumo::Error e = failure("gravar os picos");
      (void)exec("ROLLBACK");
      return e;
    }
    return end_transaction(true);
  }

  Status put_session(const std::string& cookie_hash, int64_t expires_at_s) override {
    std::lock_guard<std::mutex> lock(mu_);
    // A repeated cookie hash replaces the earlier end.
    Statement st(db_, "INSERT OR REPLACE INTO sessions(cookie_hash, expires_at) VALUES(?1, ?2)");
    st.bind(1, cookie_hash).bind(2, expires_at_s);
    if (st.step() != SQLITE_DONE) return failure("gravar a sessão");
    return lumo::ok_status();
  }

  Result<std::optional<int64_t>> session_expiry(const std::string& cookie_hash) override {
    std::lock_guard<std::mutex> lock(mu_);
    Statement st(db_, "SELECT expires_at FROM sessions WHERE cookie_hash=?1");
    st.bind(1, cookie_hash);
    const int rc = st.step();
    if (rc == SQLITE_DONE) return std::optional<int64_t>();
    if (rc != SQLITE_ROW) return failure("ler a sessão");
    return std::optional<int64_t>(sqlite3_column_int64(st.get(), 0));
  }

  Status drop_sessions_ended_by(int64_t now_s) override {
    std::lock_guard<std::mutex> lock(mu_);
    // Removes ends equal to now too, matching signed_in, which accepts only ends after now.
    Statement st(db_, "DELETE FROM sessions WHERE expires_at<=?1");
    st.bind(1, now_s);
    if (st.step() != SQLITE_DONE) return failure("apagar as sessões vencidas");
    return lumo::ok_status();
  }

 private:
  // Reads the connection's last error, so it must be called before any other statement runs on it.
  lumo::Error failure(const char* what) const { return make_error("não consegui {}: {}", what, sqlite3_errmsg(db_)); }

  Status exec(const char* sql) {
    char* message = nullptr;
    // sqlite3_exec runs every statement in the string, which the multi-statement kSchema relies
    // on.
    if (sqlite3_exec(db_, sql, nullptr, nullptr, &message) != SQLITE_OK) {
      lumo::Error e = make_error("SQLite: {}", message ? message : sqlite3_errmsg(db_));
      sqlite3_free(message);
      return e;
    }
    return lumo::ok_status();
  }

  // A failed COMMIT is followed by ROLLBACK so the connection is not left inside a transaction;
  // the commit's error is what gets returned.
  Status end_transaction(bool commit) {
    if (commit) {
      auto done = exec("COMMIT");
      if (done.ok()) return done;
      (void)exec("ROLLBACK");
      return done;
    }
    return exec("ROLLBACK");
  }

  Result<std::optional<MeetingHead>> head_locked(const std::string& id) {
    Statement st(db_, fmt::format("SELECT {} FROM meetings WHERE id=?1", kHeadColumns).c_str());
    st.bind(1, id);
    const int rc = st.step();
    if (rc == SQLITE_DONE) return std::optional<MeetingHead>();
    if (rc != SQLITE_ROW) return failure("ler a reunião");
    return std::optional<MeetingHead>(read_head(st.get()));
  }

  // With a non-empty client_meeting_id, an earlier meeting of the same device is returned with
  // create_count raised by one, and the fields of fresh are ignored. Otherwise fresh is inserted
  // as given, with its own create_count. A repeated id fails the UNIQUE constraint and returns an
  // error.
  Result<MeetingHead> create_locked(const MeetingHead& fresh, const std::string& client_meeting_id) {
    if (!client_meeting_id.empty()) {
      Statement find(db_, fmt::format("SELECT {} FROM meetings WHERE device_id=?1 AND client_meeting_id=?2",
                                      kHeadColumns)
                              .c_str());
      find.bind(1, fresh.device_id).bind(2, client_meeting_id);
      const int rc = find.step();
      if (rc == SQLITE_ROW) {
        MeetingHead known = read_head(find.get());
        Statement bump(db_, "UPDATE meetings SET create_count=create_count+1 WHERE id=?1");
        bump.bind(1, known.id);
        if (bump.step() != SQLITE_DONE) return failure("contar a criação repetida");
        ++known.create_count;
        return known;
      }
      if (rc != SQLITE_DONE) return failure("procurar a reunião");
    }
    Statement st(db_,
                 "INSERT INTO meetings(id, url, device_id, client_meeting_id, created_at, create_body, create_count, "
                 "finish_body, finish_count, finished_at) VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)");
    st.bind(1, fresh.id).bind(2, fresh.url).bind(3, fresh.device_id);
    // An empty client id is stored as NULL so the partial unique index skips it.
    st.bind(4, client_meeting_id.empty() ? std::optional<std::string>() : client_meeting_id);
    st.bind(5, fresh.created_at).bind(6, lumo::json_compact(fresh.create)).bind(7, fresh.create_count);
    st.bind(8, json_column(fresh.finish)).bind(9, fresh.finish_count);
    // An empty finished_at is stored as NULL; text_column turns it back into "".
    st.bind(10, fresh.finished_at.empty() ? std::optional<std::string>() : fresh.finished_at);
    if (st.step() != SQLITE_DONE) return failure("criar a reunião");
    return fresh;
  }

  template <typename InsertRow>
  Status put_blob(const std::string& meeting_id, const std::string& kind, const std::string& file,
                  const std::string& bytes, InsertRow insert_row) {
    // The counter is shared by every store in the process and starts at a random value, so each
    // upload gets its own temporary name.
    static std::atomic<uint64_t> counter{std::random_device{}()};
    const fs::path tmp = dir_ / "tmp" / fmt::format("{:016x}.part", counter.fetch_add(1));
    // The file is written before mu_ is taken, so large uploads do not hold up other requests; a
    // partial temporary file is removed.
    if (!write_whole(tmp, bytes)) {
      std::error_code ec;
      fs::remove(tmp, ec);
      return make_error("não consegui gravar {}", tmp.string());
    }
    const fs::path target = dir_ / "meetings" / meeting_id / kind / file;
    std::lock_guard<std::mutex> lock(mu_);
    std::error_code ec;
    // A failed directory creation is not reported here; it shows up as the rename failing.
    fs::create_directories(target.parent_path(), ec);
    auto begun = exec("BEGIN IMMEDIATE");
    // If the transaction cannot start, for example because the database stays busy past the
    // timeout, the temporary blob is removed.
    if (!begun.ok()) {
      fs::remove(tmp, ec);
      return begun;
    }
    // The row goes in first; the rename is the last step before the commit, so a failed
    // rename rolls the row back and a commit never names a file that is not in place.
    if (!insert_row(db_)) {
      lumo::Error e = failure("gravar a linha do arquivo");
      (void)exec("ROLLBACK");
      fs::remove(tmp, ec);
      return e;
    }
    // Renaming over an existing target replaces the earlier blob of the same name.
    fs::rename(tmp, target, ec);
    if (ec) {
      (void)exec("ROLLBACK");
      fs::remove(tmp, ec);
      return make_error("não consegui pôr {} no lugar: {}", target.string(), ec.message());
    }
    // If the commit fails, end_transaction rolls the row back and returns that error.
    return end_transaction(true);
  }

  // Meetings of a storage folder from before the database: meetings/<id>/record.json.
  Status import_records() {
    std::error_code ec;
    std::vector<std::pair<std::string, Json>> found;
    // A folder without a readable record.json, or whose record is not an object with a meeting_id,
    // is skipped.
    for (fs::directory_iterator it(dir_ / "meetings", ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
      std::ifstream in(it->path() / "record.json", std::ios::binary);
      if (!in) continue;
      std::ostringstream text;
      text << in.rdbuf();
      auto parsed = lumo::json_parse(text.str());
      if (!parsed.ok() || !parsed->is_object() || !lumo::json_string(*parsed, "meeting_id")) continue;
      found.emplace_back(lumo::json_string(*parsed, "created_at").value_or(""), std::move(parsed).value());
    }
    if (found.empty()) return lumo::ok_status();
    // Sorting by created_at text makes seq follow creation order. Records with no created_at sort
    // first as "".
    std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::lock_guard<std::mutex> lock(mu_);
    LUMO_TRY_STATUS(exec("BEGIN IMMEDIATE"));
    auto done = import_locked(found);
    // Everything is imported in one transaction, so a failure leaves no partial import. The
    // import's own error takes precedence over the commit's.
    auto ended = end_transaction(done.ok());
    return done.ok() ? ended : done;
  }

  Status import_locked(const std::vector<std::pair<std::string, Json>>& found) {
    for (const auto& [when, r] : found) {
      MeetingHead h;
      h.id = *lumo::json_string(r, "meeting_id");
      h.url = lumo::json_string(r, "url").value_or("");
      h.device_id = lumo::json_string(r, "device_id").value_or("");
      h.created_at = when;
      h.create = r.value("create", Json::object());
      h.create_count = lumo::json_int(r, "create_count").value_or(1);
      h.finish = r.value("finish", Json(nullptr));
      h.finish_count = lumo::json_int(r, "finish_count").value_or(0);
      h.finished_at = lumo::json_string(r, "finished_at").value_or("");
      // The record's create body supplies client_meeting_id, so the import follows the same
      // find-or-insert path as a live create.
      LUMO_TRY(auto made, create_locked(h, lumo::json_string(h.create, "client_meeting_id").value_or("")));
      (void)made;
      const Json chunks = r.value("chunks", Json::object());
      // chunks maps track to block number to block fields; a value that is not an object is passed
      // over through the is_object tests.
      for (auto t = chunks.begin(); chunks.is_object() && t != chunks.end(); ++t) {
        for (auto b = t.value().begin(); t.value().is_object() && b != t.value().end(); ++b) {
          Statement st(db_,
                       "INSERT OR REPLACE INTO blocks(meeting_id, track, n, file, bytes, content_type, start_ms, "
                       "duration_ms, speech_ratio) VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)");
          const Json& v = b.value();
          st.bind(1, h.id).bind(2, t.key()).bind(3, static_cast<int64_t>(std::stoll(b.key())));
          st.bind(4, lumo::json_string(v, "file").value_or("")).bind(5, lumo::json_int(v, "bytes").value_or(0));
          st.bind(6, lumo::json_string(v, "content_type").value_or(""));
          st.bind(7, json_column(v.value("start_ms", Json(nullptr))));
          st.bind(8, json_column(v.value("duration_ms", Json(nullptr))));
          st.bind(9, json_column(v.value("speech_ratio", Json(nullptr))));
          if (st.step() != SQLITE_DONE) return failure("importar um bloco");
        }
      }
      const Json frames = r.value("frames", Json::object());
      for (auto f = frames.begin(); frames.is_object() && f != frames.end(); ++f) {
        Statement st(db_,
                     "INSERT OR REPLACE INTO frames(meeting_id, ms, file, bytes, content_type, w, h, changed) "
                     "VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)");
        const Json& v = f.value();
        // Frame keys are the frame's millisecond position written as decimal text.
        st.bind(1, h.id).bind(2, static_cast<int64_t>(std::stoll(f.key())));
        st.bind(3, lumo::json_string(v, "file").value_or("")).bind(4, lumo::json_int(v, "bytes").value_or(0));
        st.bind(5, lumo::json_string(v, "content_type").value_or(""));
        st.bind(6, json_column(v.value("w", Json(nullptr)))).bind(7, json_column(v.value("h", Json(nullptr))));
        st.bind(8, json_column(v.value("changed", Json(nullptr))));
        if (st.step() != SQLITE_DONE) return failure("importar um quadro");
      }
    }
    return lumo::ok_status();
  }

  fs::path dir_;
  std::mutex mu_;
  sqlite3* db_ = nullptr;
};

}  // namespace

Result<std::unique_ptr<Store>> open_sqlite_store(const fs::path& dir) {
  auto store = std::make_unique<SqliteStore>(dir);
  // If open fails, the store is destroyed here and its destructor closes any connection opened so
  // far.
  LUMO_TRY_STATUS(store->open());
  return std::unique_ptr<Store>(std::move(store));
}

// Builds the same layout that import_records reads: chunks[track][n] and frames[ms], with numbers
// as decimal string keys. For example, block 4 of track "mic" lands at chunks["mic"]["4"].
Json meeting_record(const MeetingHead& head, const std::vector<BlockRow>& blocks, const std::vector<FrameRow>& frames) {
  Json chunks = Json::object();
  for (const BlockRow& b : blocks) {
    chunks[b.track][std::to_string(b.n)] = Json{{"file", b.file},
                                                {"bytes", b.bytes},
                                                {"content_type", b.content_type},
                                                {"start_ms", b.start_ms},
                                                {"duration_ms", b.duration_ms},
                                                {"speech_ratio", b.speech_ratio}};
  }
  Json frame_list = Json::object();
  for (const FrameRow& f : frames) {
    frame_list[std::to_string(f.ms)] = Json{{"file", f.file},         {"bytes", f.bytes}, {"content_type", f.content_type},
                                            {"w", f.w},               {"h", f.h},         {"changed", f.changed}};
  }
  Json record{{"meeting_id", head.id},
              {"url", head.url},
              {"create", head.create},
              {"created_at", head.created_at},
              {"device_id", head.device_id},
              {"chunks", chunks},
              {"frames", frame_list},
              {"finish", head.finish},
              {"finish_count", head.finish_count},
              {"create_count", head.create_count}};
  // finished_at is present only for a finished meeting, since an unfinished one reads back as "".
  if (!head.finished_at.empty()) record["finished_at"] = head.finished_at;
  return record;
}

}  // namespace devsvc
