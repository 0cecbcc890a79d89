// The screen-cast portal over libdbus on a private connection of the capture's own. Nothing
// here dispatches: every message read is popped from the connection's queue and matched by
// hand (a reply by its serial, a Response by its path), so one thread drives it all with short
// reads that look at the stop and the time limit in between.
#include "platform/linux/screencast_portal.h"

#include <unistd.h>

#include <atomic>
#include <cstring>
#include <deque>
#include <filesystem>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "platform/environment.h"
#include "platform/linux/dbus_library.h"
#include "platform/linux/screencast_parts.h"

namespace lumo::platform::native_linux {

namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

constexpr const char* kPortalName = "org.freedesktop.portal.Desktop";
constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";
constexpr const char* kScreenCast = "org.freedesktop.portal.ScreenCast";
constexpr const char* kRequest = "org.freedesktop.portal.Request";
constexpr const char* kSession = "org.freedesktop.portal.Session";
// Each blocking read lasts at most this long, so a stop or a passed deadline is noticed within
// about 100 ms.
constexpr int kReadSliceMs = 100;
// Restore tokens came with version 4 of the interface.
constexpr uint32_t kPersistSinceVersion = 4;
// The portal's persist_mode value for keeping the permission until the user revokes it.
constexpr uint32_t kPersistUntilRevoked = 2;

// A step that fails ends the opening with its error.
#define LUMO_TRY_PORTAL(expr) \
  if (auto lumo_e = (expr)) return lumo_e

// Atomic, so sessions opened from different threads still get distinct tokens.
std::atomic<uint32_t> g_token_counter{0};

// The pid plus a counter keeps handle tokens unique across the process. Only letters, digits and
// underscores are used, so the token is a valid object path element.
std::string new_token() { return fmt::format("lumo_{}_{}", getpid(), ++g_token_counter); }

PortalError failure(PortalFailure kind, std::string text) { return PortalError{kind, std::move(text)}; }

struct MessageUnref {
  void operator()(DBusMessage* m) const {
    if (m) dbus_message_unref(m);
  }
};
using Message = std::unique_ptr<DBusMessage, MessageUnref>;

// a{sv} options with string, unsigned and boolean values.
class Options {
 public:
  // Entries keep their insertion order. Adding the same key twice appends it twice.
  Options& text(const char* key, std::string value) {
    entries_.push_back({key, 's', std::move(value), 0});
    return *this;
  }
  Options& u32(const char* key, uint32_t value) {
    entries_.push_back({key, 'u', {}, value});
    return *this;
  }
  Options& flag(const char* key, bool value) {
    entries_.push_back({key, 'b', {}, value ? 1u : 0u});
    return *this;
  }

  // Writes one a{sv} array at the iterator's position. Each value goes in a variant whose
  // signature is the entry's one type letter.
  void append(DBusMessageIter* it) const {
    DBusMessageIter array;
    dbus_message_iter_open_container(it, DBUS_TYPE_ARRAY, "{sv}", &array);
    for (const auto& e : entries_) {
      DBusMessageIter entry, variant;
      dbus_message_iter_open_container(&array, DBUS_TYPE_DICT_ENTRY, nullptr, &entry);
      const char* key = e.key;
      dbus_message_iter_append_basic(&entry, DBUS_TYPE_STRING, &key);
      // The type letter plus a terminator, for example "u".
      const char signature[2] = {e.type, 0};
      dbus_message_iter_open_container(&entry, DBUS_TYPE_VARIANT, signature, &variant);
      if (e.type == 's') {
        const char* v = e.text.c_str();
        dbus_message_iter_append_basic(&variant, DBUS_TYPE_STRING, &v);
      } else if (e.type == 'u') {
        const dbus_uint32_t v = e.number;
        dbus_message_iter_append_basic(&variant, DBUS_TYPE_UINT32, &v);
      } else {
        // A nonzero number becomes TRUE; flag stores only 0 or 1.
        const dbus_bool_t v = e.number;
        dbus_message_iter_append_basic(&variant, DBUS_TYPE_BOOLEAN, &v);
      }
      dbus_message_iter_close_container(&entry, &variant);
      dbus_message_iter_close_container(&array, &entry);
    }
    dbus_message_iter_close_container(it, &array);
  }

 private:
  struct Entry {
    const char* key;
    char type;
    std::string text;
    uint32_t number;
  };
  std::vector<Entry> entries_;
};

// The value of `key` in the a{sv} at `dict` (an iterator on the array), positioned inside its
// variant; nullopt when absent.
std::optional<DBusMessageIter> find_entry(DBusMessageIter dict, std::string_view key) {
  if (dbus_message_iter_get_arg_type(&dict) != DBUS_TYPE_ARRAY) return std::nullopt;
  DBusMessageIter entries;
  dbus_message_iter_recurse(&dict, &entries);
  while (dbus_message_iter_get_arg_type(&entries) == DBUS_TYPE_DICT_ENTRY) {
    DBusMessageIter entry;
    dbus_message_iter_recurse(&entries, &entry);
    const char* name = nullptr;
    if (dbus_message_iter_get_arg_type(&entry) == DBUS_TYPE_STRING) {
      dbus_message_iter_get_basic(&entry, &name);
      if (name && key == name && dbus_message_iter_next(&entry) &&
          dbus_message_iter_get_arg_type(&entry) == DBUS_TYPE_VARIANT) {
        DBusMessageIter value;
        dbus_message_iter_recurse(&entry, &value);
        return value;
      }
    }
    dbus_message_iter_next(&entries);
  }
  return std::nullopt;
}

// Accepts both a string and an object path, so a handle is found whichever of the two types the
// portal sends.
std::optional<std::string> text_entry(const DBusMessageIter& dict, std::string_view key) {
  auto v = find_entry(dict, key);
  if (!v) return std::nullopt;
  const int type = dbus_message_iter_get_arg_type(&*v);
  if (type != DBUS_TYPE_STRING && type != DBUS_TYPE_OBJECT_PATH) return std::nullopt;
  const char* s = nullptr;
  dbus_message_iter_get_basic(&*v, &s);
  return s ? std::optional<std::string>(s) : std::nullopt;
}

// The first stream's node id in Start's `streams` (a(ua{sv})).
std::optional<uint32_t> first_stream_node(const DBusMessageIter& dict) {
  auto v = find_entry(dict, "streams");
  if (!v || dbus_message_iter_get_arg_type(&*v) != DBUS_TYPE_ARRAY) return std::nullopt;
  DBusMessageIter streams;
  dbus_message_iter_recurse(&*v, &streams);
  if (dbus_message_iter_get_arg_type(&streams) != DBUS_TYPE_STRUCT) return std::nullopt;
  DBusMessageIter stream;
  dbus_message_iter_recurse(&streams, &stream);
  if (dbus_message_iter_get_arg_type(&stream) != DBUS_TYPE_UINT32) return std::nullopt;
  dbus_uint32_t node = 0;
  dbus_message_iter_get_basic(&stream, &node);
  return node;
}

// Owns a private connection, so closing it in the destructor affects no other user of the session
// bus.
class Bus {
 public:
  ~Bus() {
    if (conn_) {
      dbus_connection_close(conn_);
      dbus_connection_unref(conn_);
    }
  }

  std::optional<PortalError> connect() {
    // Without an address libdbus would also try to start a bus of its own for an X display
    // (autolaunch): only a session's bus is of use here.
    const auto address = env_var("DBUS_SESSION_BUS_ADDRESS");
    const auto runtime = env_var("XDG_RUNTIME_DIR");
    std::error_code ec;
    // Fails early only when there is neither an address nor a "bus" socket under XDG_RUNTIME_DIR.
    // With either one, libdbus is left to connect.
    if ((!address || address->empty()) &&
        (!runtime || runtime->empty() || !std::filesystem::exists(std::filesystem::path(*runtime) / "bus", ec)))
      return failure(PortalFailure::kAbsent, "sem barramento de sessão D-Bus (DBUS_SESSION_BUS_ADDRESS não definido)");
    DBusError err;
    dbus_error_init(&err);
    conn_ = dbus_bus_get_private(DBUS_BUS_SESSION, &err);
    if (!conn_) {
      std::string why = dbus_error_is_set(&err) && err.message ? err.message : "motivo desconhecido";
      dbus_error_free(&err);
      return failure(PortalFailure::kAbsent, fmt::format("sem barramento de sessão D-Bus ({})", why));
    }
    // By default libdbus exits the process when a bus connection drops. Here a loss only makes the
    // pending call fail.
    dbus_connection_set_exit_on_disconnect(conn_, false);
    const char* unique = dbus_bus_get_unique_name(conn_);
    unique_ = unique ? unique : "";
    return std::nullopt;
  }

  const std::string& unique_name() const { return unique_; }

  Message method(const char* path, const char* interface, const char* member) const {
    return Message(dbus_message_new_method_call(kPortalName, path, interface, member));
  }

  // Sends `msg` and waits for its reply; an error reply becomes an error naming it. Signals
  // read meanwhile are kept for wait_response.
  struct Reply {
    Message message;
    std::optional<PortalError> error;
  };
  // Matches the reply by the serial the send assigned. Other replies and signals popped meanwhile
  // are dropped, except Response signals, which a later wait_response may need.
  Reply call(Message msg, milliseconds limit, const std::stop_token& stop, const char* what) {
    if (!msg) return {nullptr, failure(PortalFailure::kFailed, "sem memória para a mensagem D-Bus")};
    dbus_uint32_t serial = 0;
    if (!dbus_connection_send(conn_, msg.get(), &serial))
      return {nullptr, failure(PortalFailure::kFailed, fmt::format("{}: conexão D-Bus perdida", what))};
    const auto deadline = steady_clock::now() + limit;
    for (;;) {
      // Drains everything already queued before reading more, so a reply that arrived earlier is
      // found without waiting.
      while (Message m{dbus_connection_pop_message(conn_)}) {
        const int type = dbus_message_get_type(m.get());
        if ((type == DBUS_MESSAGE_TYPE_METHOD_RETURN || type == DBUS_MESSAGE_TYPE_ERROR) &&
            dbus_message_get_reply_serial(m.get()) == serial)
          return reply_of(std::move(m), what);
        if (dbus_message_is_signal(m.get(), kRequest, "Response")) inbox_.push_back(std::move(m));
      }
      if (auto e = keep_reading(deadline, limit, stop, what)) return {nullptr, std::move(e)};
    }
  }

  // One short read, unless the stop came, the time is up or the connection is gone.
  std::optional<PortalError> keep_reading(steady_clock::time_point deadline, milliseconds limit,
                                          const std::stop_token& stop, const char* what) {
    // Stop is checked first, so a stop reports kStopped even when the deadline has also passed.
    if (stop.stop_requested()) return failure(PortalFailure::kStopped, "parada pedida");
    if (steady_clock::now() >= deadline)
      return failure(PortalFailure::kFailed, fmt::format("{}: o portal não respondeu em {} s", what, limit.count() / 1000));
    // A false return from read_write means the connection is closed. The read itself blocks for at
    // most kReadSliceMs.
    if (!dbus_connection_read_write(conn_, kReadSliceMs) || !dbus_connection_get_is_connected(conn_))
      return failure(PortalFailure::kFailed, fmt::format("{}: conexão D-Bus perdida", what));
    return std::nullopt;
  }

  // A method return passes through unchanged. An error reply becomes text made of the caller's
  // label, the error name and its first string argument when present.
  static Reply reply_of(Message reply, const char* what) {
    if (dbus_message_get_type(reply.get()) != DBUS_MESSAGE_TYPE_ERROR) return {std::move(reply), std::nullopt};
    const char* name = dbus_message_get_error_name(reply.get());
    std::string detail;
    DBusMessageIter it;
    if (dbus_message_iter_init(reply.get(), &it) && dbus_message_iter_get_arg_type(&it) == DBUS_TYPE_STRING) {
      const char* s = nullptr;
      dbus_message_iter_get_basic(&it, &s);
      if (s) detail = s;
    }
    return {nullptr, failure(PortalFailure::kFailed,
                             fmt::format("{}: {}{}{}", what, name ? name : "erro", detail.empty() ? "" : ": ", detail))};
  }

  // The match rule is limited to the portal, Response and this one path, so signals for other
  // requests are not delivered.
  void watch_request(const std::string& path) {
    const std::string rule = fmt::format("type='signal',sender='{}',interface='{}',member='Response',path='{}'",
                                         kPortalName, kRequest, path);
    // Without an error the rule is sent without waiting; the bus applies it before any later
    // call of ours, so the answer to that call cannot be missed.
    dbus_bus_add_match(conn_, rule.c_str(), nullptr);
  }

  // The Response on `path` (or on `other_path`, which an older portal may use instead).
  struct Response {
    // A nonzero default, so a Response that never came is never mistaken for accepted.
    uint32_t code = 2;
    Message message;  // holds the results
    std::optional<PortalError> error;
  };
  // Stored signals come first: call may already have moved the Response into inbox_ before the
  // reply arrived.
  Response wait_response(const std::string& path, const std::string& other_path, milliseconds limit,
                         const std::stop_token& stop, const char* what) {
    const auto deadline = steady_clock::now() + limit;
    auto ours = [&](DBusMessage* m) {
      if (!dbus_message_is_signal(m, kRequest, "Response")) return false;
      const char* p = dbus_message_get_path(m);
      return p && (path == p || other_path == p);
    };
    for (;;) {
      while (Message m{dbus_connection_pop_message(conn_)}) inbox_.push_back(std::move(m));
      // Erasing invalidates the iterator, but the loop returns right after, so it is never used
      // again.
      for (auto it = inbox_.begin(); it != inbox_.end(); ++it) {
        if (!ours(it->get())) continue;
        Message m = std::move(*it);
        inbox_.erase(it);
        DBusMessageIter args;
        if (!dbus_message_iter_init(m.get(), &args) || dbus_message_iter_get_arg_type(&args) != DBUS_TYPE_UINT32)
          return {2, nullptr, failure(PortalFailure::kFailed, fmt::format("{}: resposta malformada", what))};
        dbus_uint32_t code = 2;
        dbus_message_iter_get_basic(&args, &code);
        return {code, std::move(m), std::nullopt};
      }
      // Once the scan is done, signals for other paths are dropped, since only one request is ever
      // awaited at a time.
      inbox_.clear();  // nothing else is waited for
      if (auto e = keep_reading(deadline, limit, stop, what)) {
        // The portal may still show its dialog: closing the request withdraws it.
        close_object(other_path.empty() ? path : other_path, kRequest);
        return {2, nullptr, std::move(e)};
      }
    }
  }

  // Watches the session's Closed signal from now on.
  void watch_session(const std::string& handle) {
    const std::string rule =
        fmt::format("type='signal',sender='{}',interface='{}',member='Closed',path='{}'", kPortalName, kSession, handle);
    dbus_bus_add_match(conn_, rule.c_str(), nullptr);
  }

  // Reads without waiting; true once the session's Closed came or the connection is gone.
  bool session_closed(const std::string& handle) {
    if (closed_) return true;
    if (!dbus_connection_read_write(conn_, 0) || !dbus_connection_get_is_connected(conn_)) return closed_ = true;
    while (Message m{dbus_connection_pop_message(conn_)}) {
      const char* p = dbus_message_get_path(m.get());
      if (dbus_message_is_signal(m.get(), kSession, "Closed") && p && handle == p) closed_ = true;
    }
    return closed_;
  }

  // Close() on a request or session, without waiting for its reply.
  void close_object(const std::string& path, const char* interface) {
    if (path.empty() || !conn_ || !dbus_connection_get_is_connected(conn_)) return;
    Message m = method(path.c_str(), interface, "Close");
    if (!m) return;
    dbus_message_set_no_reply(m.get(), true);
    dbus_connection_send(conn_, m.get(), nullptr);
    dbus_connection_flush(conn_);
  }

 private:
  DBusConnection* conn_ = nullptr;
  std::string unique_;
  // Filled by call and drained by wait_response.
  std::deque<Message> inbox_;  // Response signals read before they were waited for
  bool closed_ = false;
};

// The results (a{sv}) after the response code.
std::optional<DBusMessageIter> results_of(DBusMessage* m) {
  DBusMessageIter it;
  if (!dbus_message_iter_init(m, &it) || !dbus_message_iter_next(&it)) return std::nullopt;
  if (dbus_message_iter_get_arg_type(&it) != DBUS_TYPE_ARRAY) return std::nullopt;
  return it;
}

class PortalSession final : public ScreenCastSession {
 public:
  explicit PortalSession(std::unique_ptr<Bus> bus) : bus_(std::move(bus)) {}
  // Closes the descriptor only if nobody took it. close_object does nothing while handle_ is still
  // empty, when no session was created.
  ~PortalSession() override {
    if (fd_ >= 0) close(fd_);
    bus_->close_object(handle_, kSession);
  }

  // The first call hands the descriptor over. Any later call gets -1.
  int take_pipewire_fd() override { return std::exchange(fd_, -1); }
  uint32_t node_id() const override { return node_; }
  const std::string& restore_token() const override { return token_; }
  bool closed() override { return bus_->session_closed(handle_); }

  // The order is required: the properties give the source types and version that SelectSources
  // uses, CreateSession gives the handle every later call carries, and OpenPipeWireRemote is only
  // valid after Start.
  std::optional<PortalError> open(const std::optional<std::string>& offered, const PortalLimits& limits,
                                  const std::stop_token& stop) {
    LUMO_TRY_PORTAL(read_properties(limits, stop));
    LUMO_TRY_PORTAL(create_session(limits, stop));
    LUMO_TRY_PORTAL(select_sources(offered, limits, stop));
    LUMO_TRY_PORTAL(start(limits, stop));
    return open_remote(limits, stop);
  }

 private:
  // `error` is set only when the call fails. A reply that is not a uint32 in a variant gives
  // nullopt with no error.
  std::optional<uint32_t> property(const char* name, const PortalLimits& limits, const std::stop_token& stop,
                                   std::optional<PortalError>& error) {
    Message m = bus_->method(kPortalPath, "org.freedesktop.DBus.Properties", "Get");
    if (!m) return std::nullopt;
    DBusMessageIter it;
    dbus_message_iter_init_append(m.get(), &it);
    const char* iface = kScreenCast;
    dbus_message_iter_append_basic(&it, DBUS_TYPE_STRING, &iface);
    dbus_message_iter_append_basic(&it, DBUS_TYPE_STRING, &name);
    auto reply = bus_->call(std::move(m), limits.call, stop, "o portal de captura de tela");
    if (reply.error) {
      error = std::move(reply.error);
      return std::nullopt;
    }
    DBusMessageIter r;
    if (!dbus_message_iter_init(reply.message.get(), &r) || dbus_message_iter_get_arg_type(&r) != DBUS_TYPE_VARIANT)
      return std::nullopt;
    DBusMessageIter v;
    dbus_message_iter_recurse(&r, &v);
    if (dbus_message_iter_get_arg_type(&v) != DBUS_TYPE_UINT32) return std::nullopt;
    dbus_uint32_t value = 0;
    dbus_message_iter_get_basic(&v, &value);
    return value;
  }

  // A failure reading the source types counts as no portal. A failure reading the version is
  // ignored unless it was a stop, and version 0 then leaves out the persist options.
  std::optional<PortalError> read_properties(const PortalLimits& limits, const std::stop_token& stop) {
    std::optional<PortalError> error;
    const auto available = property("AvailableSourceTypes", limits, stop, error);
    if (error) {
      // No portal on the bus, or one without screen casting (no back end for this desktop).
      if (error->kind == PortalFailure::kFailed) error->kind = PortalFailure::kAbsent;
      return error;
    }
    // A missing value counts as 0, which offers neither type and so reports kAbsent.
    const auto types = choose_source_types(available.value_or(0));
    if (!types)
      return failure(PortalFailure::kAbsent, "o portal de captura de tela não oferece janelas nem telas");
    types_ = *types;
    version_ = property("version", limits, stop, error).value_or(0);
    if (error && error->kind == PortalFailure::kStopped) return error;
    return std::nullopt;
  }

  // One call that answers through a request: the Response's code and results.
  struct Answer {
    Message message;
    DBusMessageIter results;
  };
  // The match is registered before the call, so the Response cannot arrive unseen. If the reply
  // names a different request path, that path is watched too and accepted alongside the predicted
  // one.
  std::variant<Answer, PortalError> request(Message m, const std::string& token, const Options& options,
                                           milliseconds wait, const PortalLimits& limits,
                                           const std::stop_token& stop, const char* what) {
    if (!m) return failure(PortalFailure::kFailed, fmt::format("{}: sem memória para a mensagem D-Bus", what));
    const std::string expected = portal_request_path(bus_->unique_name(), token);
    bus_->watch_request(expected);
    DBusMessageIter it;
    dbus_message_iter_init_append(m.get(), &it);
    options.append(&it);
    auto reply = bus_->call(std::move(m), limits.call, stop, what);
    if (reply.error) return *reply.error;
    std::string given;
    DBusMessageIter r;
    if (dbus_message_iter_init(reply.message.get(), &r) &&
        dbus_message_iter_get_arg_type(&r) == DBUS_TYPE_OBJECT_PATH) {
      const char* p = nullptr;
      dbus_message_iter_get_basic(&r, &p);
      // `given` stays empty when the paths agree, so wait_response then matches only `expected`.
      if (p && expected != p) {
        given = p;
        bus_->watch_request(given);
      }
    }
    auto response = bus_->wait_response(expected, given, wait, stop, what);
    if (response.error) return *response.error;
    // Any nonzero code is kRefused: 1 reads as cancelled, anything else as ended without sharing.
    if (response.code != 0)
      return failure(PortalFailure::kRefused, fmt::format("{}: {}", what, portal_response_text(response.code)));
    auto results = results_of(response.message.get());
    if (!results) return failure(PortalFailure::kFailed, fmt::format("{}: resposta sem resultados", what));
    return Answer{std::move(response.message), *results};
  }

  // The session handle is the first argument. A null message passes through, and call then reports
  // it as out of memory.
  Message session_call(const char* member) {
    Message m = bus_->method(kPortalPath, kScreenCast, member);
    if (m) {
      DBusMessageIter it;
      dbus_message_iter_init_append(m.get(), &it);
      const char* h = handle_.c_str();
      dbus_message_iter_append_basic(&it, DBUS_TYPE_OBJECT_PATH, &h);
    }
    return m;
  }

  // Two tokens: handle_token names the request, and session_handle_token names the session object
  // the portal creates.
  std::optional<PortalError> create_session(const PortalLimits& limits, const std::stop_token& stop) {
    const std::string token = new_token();
    Options o;
    o.text("handle_token", token).text("session_handle_token", new_token());
    auto got = request(bus_->method(kPortalPath, kScreenCast, "CreateSession"), token, o, limits.call, limits, stop,
                       "CreateSession");
    if (auto* e = std::get_if<PortalError>(&got)) return *e;
    auto session = text_entry(std::get<Answer>(got).results, "session_handle");
    if (!session) return failure(PortalFailure::kFailed, "CreateSession: o portal não deu a sessão");
    handle_ = *session;
    bus_->watch_session(handle_);
    return std::nullopt;
  }

  // multiple=false asks for a single source. The persist mode and offered token are sent only from
  // version 4. The Response's results are not used.
  std::optional<PortalError> select_sources(const std::optional<std::string>& offered, const PortalLimits& limits,
                                            const std::stop_token& stop) {
    const std::string token = new_token();
    Options o;
    o.text("handle_token", token).u32("types", types_).flag("multiple", false);
    if (version_ >= kPersistSinceVersion) {
      o.u32("persist_mode", kPersistUntilRevoked);
      if (offered) o.text("restore_token", *offered);
    }
    auto got = request(session_call("SelectSources"), token, o, limits.call, limits, stop, "SelectSources");
    if (auto* e = std::get_if<PortalError>(&got)) return *e;
    return std::nullopt;
  }

  // The empty string is the parent window argument, sent before the options.
  std::optional<PortalError> start(const PortalLimits& limits, const std::stop_token& stop) {
    const std::string token = new_token();
    Options o;
    o.text("handle_token", token);
    Message m = session_call("Start");
    if (m) {
      DBusMessageIter it;
      dbus_message_iter_init_append(m.get(), &it);
      const char* parent = "";
      dbus_message_iter_append_basic(&it, DBUS_TYPE_STRING, &parent);
    }
    // The user's choice in the dialog: the long wait.
    auto got = request(std::move(m), token, o, limits.choice, limits, stop, "Start");
    if (auto* e = std::get_if<PortalError>(&got)) return *e;
    const auto& results = std::get<Answer>(got).results;
    const auto node = first_stream_node(results);
    // An accepted Start without a stream is still treated as a refusal.
    if (!node) return failure(PortalFailure::kRefused, "Start: o portal não compartilhou nenhuma janela");
    node_ = *node;
    // Empty when the portal returned no token, which restore_token reports to the caller.
    token_ = text_entry(results, "restore_token").value_or("");
    return std::nullopt;
  }

  // An ordinary method call, not a request: the descriptor comes in the direct reply, and an empty
  // options dictionary is sent.
  std::optional<PortalError> open_remote(const PortalLimits& limits, const std::stop_token& stop) {
    Message m = session_call("OpenPipeWireRemote");
    if (m) {
      DBusMessageIter it;
      dbus_message_iter_init_append(m.get(), &it);
      Options().append(&it);
    }
    auto reply = bus_->call(std::move(m), limits.call, stop, "OpenPipeWireRemote");
    if (reply.error) return reply.error;
    DBusMessageIter r;
    if (!dbus_message_iter_init(reply.message.get(), &r) || dbus_message_iter_get_arg_type(&r) != DBUS_TYPE_UNIX_FD)
      return failure(PortalFailure::kFailed, "OpenPipeWireRemote: o portal não deu a conexão do PipeWire");
    int fd = -1;
    dbus_message_iter_get_basic(&r, &fd);  // a duplicate of the message's, ours to close
    if (fd < 0) return failure(PortalFailure::kFailed, "OpenPipeWireRemote: descritor inválido");
    fd_ = fd;
    return std::nullopt;
  }

  std::unique_ptr<Bus> bus_;
  // Overwritten by read_properties before any call uses it.
  uint32_t types_ = kSourceMonitor;
  uint32_t version_ = 0;
  std::string handle_;
  uint32_t node_ = 0;
  std::string token_;
  int fd_ = -1;
};

}  // namespace

// libdbus is loaded before any Bus exists. On every failure path the unique_ptrs are dropped,
// which closes the connection and, once a handle exists, the portal session.
PortalOpening open_screencast(const std::optional<std::string>& restore_token, const PortalLimits& limits,
                              std::stop_token stop) {
  if (auto loaded = load_dbus(); !loaded.ok())
    return {nullptr, failure(PortalFailure::kAbsent, loaded.error().to_string_alternate())};
  auto bus = std::make_unique<Bus>();
  if (auto e = bus->connect()) return {nullptr, std::move(e)};
  auto session = std::make_unique<PortalSession>(std::move(bus));
  if (auto e = session->open(restore_token, limits, stop)) return {nullptr, std::move(e)};
  return {std::move(session), std::nullopt};
}

}  // namespace lumo::platform::native_linux
