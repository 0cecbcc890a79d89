#include "detect/mic_users.h"

#include <algorithm>

#include <fmt/format.h>

#include "core/lowercase.h"
#include "detect/audio_session_listing.h"
#include "detect/process_tree.h"

namespace lumo {

namespace {

constexpr std::string_view kNonPackaged = "NonPackaged";

bool in_use(const platform::ConsentEntry& e) {
  return e.last_used_start && e.last_used_stop && *e.last_used_start != 0 && *e.last_used_stop == 0;
}

void add_consent_users(const std::vector<platform::ConsentEntry>& entries, std::vector<MicUser>& users) {
  for (const auto& e : entries) {
    if (e.name == kNonPackaged || !in_use(e)) continue;
    auto cls = classify_app(e.name);
    users.push_back({e.name, std::move(cls.exe), cls.app});
  }
}

}  // namespace

std::vector<MicUser> mic_users(Desktop& desktop, std::optional<Error>* listing_error) {
  std::vector<MicUser> users;
  auto consent = desktop.consent.read_microphone();
  if (!consent.ok()) return users;
  add_consent_users(consent->packaged, users);
  add_consent_users(consent->non_packaged, users);

  auto sessions = audio_session_listing(desktop.sessions, platform::AudioFlow::kCapture);
  if (listing_error) *listing_error = sessions.ok() ? std::nullopt : std::optional<Error>(sessions.error());
  if (sessions.ok()) {
    auto snapshot = desktop.processes.snapshot();
    if (snapshot.ok()) {
      const ProcessTable table(*snapshot);
      for (const auto& s : *sessions) {
        if (s.state != kSessionPlaying || s.pid == desktop.self_pid) continue;
        const auto root = app_root(table, s.pid);
        if (!root) continue;
        const std::string exe = to_lower(root->name);
        std::string id = fmt::format("pid:{}:{}", root->pid, root->name);
        const bool known = std::any_of(users.begin(), users.end(),
                                       [&](const MicUser& u) { return u.exe == exe || u.id == id; });
        if (known) continue;
        users.push_back({std::move(id), exe, classify_app(root->name).app});
      }
    }
  }

  std::erase_if(users, [](const MicUser& u) { return to_lower(u.id).find("lumo-cap") != std::string::npos; });
  return users;
}

}  // namespace lumo
