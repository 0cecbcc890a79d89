// The device token in the user's keyring through the Secret Service (libsecret), else in the
// key-file seal handed in as the fallback.
//
// The caller stores whatever protect() returns, so a blob says which seal made it:
//   "LS", version 1, a random 16-byte id: the secret is the keyring item of the schema
//        br.com.brivan.Lumo.Token with application=lumo and id=<the id in hex>;
//   "LP"...: the key-file seal's own blob, opened by the fallback.
// Credentials sealed before the keyring was available, or on a desktop without one, keep
// opening.
//
// libsecret's calls block on D-Bus (a keyring may be activated on demand, or hang), so each
// runs with a GCancellable that a timer cancels. Whether a keyring answers is asked once per
// object, on first use; without a session bus the fallback answers at once. A keyring whose
// default collection is missing or locked would have to prompt, so the token goes to the key
// file instead.

#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>

#include "platform/environment.h"
#include "platform/linux/native_parts.h"
#include "platform/linux/secret_library.h"
#include "platform/random.h"

namespace lumo::platform::native_linux {
namespace {

using namespace std::chrono_literals;

constexpr uint8_t kVersion = 1;
constexpr size_t kIdBytes = 16;
constexpr size_t kBlobBytes = 3 + kIdBytes;
constexpr const char* kApplication = "lumo";
// Connecting, and the keyring's activation by the bus, on the first use.
constexpr auto kProbeTimeout = 3s;
// Storing or reading one item; a locked item makes the keyring ask the user to unlock it.
constexpr auto kCallTimeout = 20s;

const SecretSchema* token_schema() {
  static const SecretSchema schema = [] {
    SecretSchema s{};
    s.name = "br.com.brivan.Lumo.Token";
    s.flags = SECRET_SCHEMA_NONE;
    s.attributes[0] = {"application", SECRET_SCHEMA_ATTRIBUTE_STRING};
    s.attributes[1] = {"id", SECRET_SCHEMA_ATTRIBUTE_STRING};
    return s;
  }();
  return &schema;
}

std::string hex(std::span<const uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (uint8_t b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0x0F]);
  }
  return out;
}

// A GError's text, freeing it.
std::string take_message(GError* error) {
  if (error == nullptr) return "erro desconhecido";
  std::string text = error->message;
  g_error_free(error);
  return text;
}

struct GObjectUnref {
  void operator()(gpointer p) const {
    if (p != nullptr) g_object_unref(p);
  }
};
template <typename T>
using GRef = std::unique_ptr<T, GObjectUnref>;

struct HashUnref {
  void operator()(GHashTable* t) const {
    if (t != nullptr) g_hash_table_unref(t);
  }
};
using Attributes = std::unique_ptr<GHashTable, HashUnref>;

Attributes token_attributes(const std::optional<std::string>& id) {
  Attributes a(g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free));
  g_hash_table_insert(a.get(), g_strdup("application"), g_strdup(kApplication));
  if (id) g_hash_table_insert(a.get(), g_strdup("id"), g_strdup(id->c_str()));
  return a;
}

// A cancellable that a timer cancels after `limit`, unless the call ended first.
class CallDeadline {
 public:
  explicit CallDeadline(std::chrono::milliseconds limit) : cancellable_(g_cancellable_new()) {
    timer_ = std::thread([this, limit] {
      std::unique_lock lock(mutex_);
      if (!done_cv_.wait_for(lock, limit, [this] { return done_; })) g_cancellable_cancel(cancellable_);
    });
  }
  ~CallDeadline() {
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    done_cv_.notify_all();
    timer_.join();
    g_object_unref(cancellable_);
  }
  CallDeadline(const CallDeadline&) = delete;
  CallDeadline& operator=(const CallDeadline&) = delete;

  GCancellable* get() const { return cancellable_; }
  // Why the call failed, freeing `error`: a timeout hides GLib's "Operation was cancelled".
  std::string failure(GError* error, std::string_view timeout_text) const {
    std::string text = take_message(error);
    return g_cancellable_is_cancelled(cancellable_) ? std::string(timeout_text) : text;
  }

 private:
  GCancellable* cancellable_;
  std::mutex mutex_;
  std::condition_variable done_cv_;
  bool done_ = false;
  std::thread timer_;
};

// Some session bus is reachable: named in the environment, or at the standard place under
// XDG_RUNTIME_DIR. Without either GLib would try to launch a bus of its own.
bool session_bus_present() {
  if (auto address = env_var("DBUS_SESSION_BUS_ADDRESS"); address && !address->empty()) return true;
  auto runtime = env_var("XDG_RUNTIME_DIR");
  if (!runtime || runtime->empty()) return false;
  struct stat st{};
  return ::stat((*runtime + "/bus").c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

class SecretServiceProtection final : public DataProtection {
 public:
  explicit SecretServiceProtection(std::unique_ptr<DataProtection> fallback)
      : fallback_(std::move(fallback)) {}

  ~SecretServiceProtection() override {
    service_.reset();
    bus_.reset();
    if (context_ != nullptr) g_main_context_unref(context_);
  }

  Result<Bytes> protect(std::span<const uint8_t> clear, std::string_view description) override {
    {
      std::lock_guard lock(mutex_);
      if (connect()) {
        ContextScope scope(context_);
        if (default_collection_open()) {
          if (auto blob = store(clear, description); blob.ok()) return blob;
        }
      }
    }
    return fallback_->protect(clear, description);
  }

  Result<Bytes> unprotect(std::span<const uint8_t> blob) override {
    if (blob.size() >= 2 && blob[0] == 'L' && blob[1] == 'P') return fallback_->unprotect(blob);
    if (blob.size() != kBlobBytes || blob[0] != 'L' || blob[1] != 'S' || blob[2] != kVersion)
      return Error("os dados protegidos estão danificados ou num formato desconhecido");
    const std::string id = hex(blob.subspan(3));
    std::lock_guard lock(mutex_);
    if (!connect())
      return make_error("o token está no chaveiro do sistema (Secret Service), que não respondeu: {}", unavailable_);
    ContextScope scope(context_);
    return lookup(id);
  }

 private:
  // libsecret's objects deliver their signals to the main context current when they were
  // made; this one keeps them away from any loop the rest of the process runs.
  class ContextScope {
   public:
    explicit ContextScope(GMainContext* context) : context_(context) { g_main_context_push_thread_default(context_); }
    ~ContextScope() {
      while (g_main_context_iteration(context_, FALSE)) {
      }
      g_main_context_pop_thread_default(context_);
    }
    ContextScope(const ContextScope&) = delete;
    ContextScope& operator=(const ContextScope&) = delete;

   private:
    GMainContext* context_;
  };

  // True once a Secret Service has answered; asked only once. libsecret is opened here, so a
  // process that never needs the keyring does not map it and GLib.
  bool connect() {
    if (probed_) return service_ != nullptr;
    probed_ = true;
    if (!session_bus_present()) {
      unavailable_ = "não há barramento de sessão D-Bus";
      return false;
    }
    if (auto loaded = load_secret(); !loaded.ok()) {
      unavailable_ = fmt::format("libsecret indisponível: {}", loaded.error());
      return false;
    }
    context_ = g_main_context_new();
    ContextScope scope(context_);
    CallDeadline deadline(kProbeTimeout);
    GError* error = nullptr;
    bus_.reset(g_bus_get_sync(G_BUS_TYPE_SESSION, deadline.get(), &error));
    if (!bus_) {
      unavailable_ = deadline.failure(error, "o barramento de sessão D-Bus não respondeu a tempo");
      return false;
    }
    // GLib ends the whole process when its shared session bus goes away; a recording must not.
    g_dbus_connection_set_exit_on_close(bus_.get(), FALSE);
    service_.reset(secret_service_open_sync(SECRET_TYPE_SERVICE, nullptr, SECRET_SERVICE_OPEN_SESSION,
                                            deadline.get(), &error));
    if (!service_) {
      unavailable_ = deadline.failure(error, "o chaveiro não respondeu a tempo");
      return false;
    }
    return true;
  }

  // The collection new items go to exists and is unlocked, so storing needs no prompt.
  bool default_collection_open() {
    CallDeadline deadline(kProbeTimeout);
    GError* error = nullptr;
    GRef<SecretCollection> collection(secret_collection_for_alias_sync(
        service_.get(), SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, deadline.get(), &error));
    if (error != nullptr) g_error_free(error);
    return collection && !secret_collection_get_locked(collection.get());
  }

  Result<Bytes> store(std::span<const uint8_t> clear, std::string_view description) {
    Bytes blob(kBlobBytes);
    blob[0] = 'L';
    blob[1] = 'S';
    blob[2] = kVersion;
    LUMO_TRY_STATUS(fill_random(blob.data() + 3, kIdBytes));
    const std::string id = hex(std::span<const uint8_t>(blob).subspan(3));

    const auto* text = reinterpret_cast<const gchar*>(clear.data());
    const char* content_type =
        g_utf8_validate(text, static_cast<gssize>(clear.size()), nullptr) ? "text/plain" : "application/octet-stream";
    SecretValue* value = secret_value_new(text, static_cast<gssize>(clear.size()), content_type);
    const std::string label(description.empty() ? std::string_view("Lumo") : description);
    const Attributes attributes = token_attributes(id);
    CallDeadline deadline(kCallTimeout);
    GError* error = nullptr;
    const bool stored = secret_service_store_sync(service_.get(), token_schema(), attributes.get(),
                                                  SECRET_COLLECTION_DEFAULT, label.c_str(), value, deadline.get(),
                                                  &error);
    secret_value_unref(value);
    if (!stored) return make_error("o chaveiro recusou o token: {}", deadline.failure(error, "não respondeu a tempo"));
    remove_others(id);
    return blob;
  }

  // Earlier logins' items: only the newest blob is kept by the caller.
  void remove_others(const std::string& keep_id) {
    CallDeadline deadline(kCallTimeout);
    const Attributes attributes = token_attributes(std::nullopt);
    GError* error = nullptr;
    GList* items = secret_service_search_sync(service_.get(), token_schema(), attributes.get(), SECRET_SEARCH_ALL,
                                              deadline.get(), &error);
    if (error != nullptr) g_error_free(error);
    for (GList* l = items; l != nullptr; l = l->next) {
      auto* item = static_cast<SecretItem*>(l->data);
      Attributes found(secret_item_get_attributes(item));
      const auto* id = found ? static_cast<const char*>(g_hash_table_lookup(found.get(), "id")) : nullptr;
      if (id != nullptr && keep_id == id) continue;
      GError* delete_error = nullptr;
      if (!secret_item_delete_sync(item, deadline.get(), &delete_error) && delete_error != nullptr)
        g_error_free(delete_error);
    }
    g_list_free_full(items, g_object_unref);
  }

  Result<Bytes> lookup(const std::string& id) {
    const Attributes attributes = token_attributes(id);
    CallDeadline deadline(kCallTimeout);
    GError* error = nullptr;
    SecretValue* value =
        secret_service_lookup_sync(service_.get(), token_schema(), attributes.get(), deadline.get(), &error);
    if (error != nullptr)
      return make_error("o chaveiro do sistema não entregou o token: {}",
                        deadline.failure(error, "não respondeu a tempo"));
    // A locked item comes back as nothing once the unlock prompt is dismissed or cannot be shown.
    if (value == nullptr) {
      if (item_listed(attributes.get()))
        return Error("o chaveiro do sistema está trancado; destranque-o para usar o token deste computador");
      return make_error("o token não está mais no chaveiro do sistema (item {})", id);
    }
    gsize length = 0;
    const gchar* secret = secret_value_get(value, &length);
    Bytes clear(reinterpret_cast<const uint8_t*>(secret), reinterpret_cast<const uint8_t*>(secret) + length);
    secret_value_unref(value);
    return clear;
  }

  bool item_listed(GHashTable* attributes) {
    CallDeadline deadline(kCallTimeout);
    GError* error = nullptr;
    GList* items = secret_service_search_sync(service_.get(), token_schema(), attributes, SECRET_SEARCH_ALL,
                                              deadline.get(), &error);
    if (error != nullptr) g_error_free(error);
    const bool listed = items != nullptr;
    g_list_free_full(items, g_object_unref);
    return listed;
  }

  const std::unique_ptr<DataProtection> fallback_;
  std::mutex mutex_;
  GMainContext* context_ = nullptr;  // made with the first connection
  bool probed_ = false;
  std::string unavailable_;  // why no keyring answered
  GRef<GDBusConnection> bus_;
  GRef<SecretService> service_;
};

}  // namespace

std::unique_ptr<DataProtection> make_secret_service_protection(std::unique_ptr<DataProtection> fallback) {
  return std::make_unique<SecretServiceProtection>(std::move(fallback));
}

}  // namespace lumo::platform::native_linux
