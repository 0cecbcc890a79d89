#pragma once
// The Windows backend's facilities, one constructor or function each; make_win32_backend
// bundles them.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "core/error.h"
#include "platform/audio_endpoint.h"
#include "platform/audio_sessions.h"
#include "platform/consent_store.h"
#include "platform/data_protection.h"
#include "platform/install_system.h"
#include "platform/process_table.h"
#include "platform/tray_shell.h"
#include "platform/video_encoder.h"
#include "platform/window_capture.h"
#include "platform/window_list.h"

namespace lumo::platform::win32 {

// The tray's explicit AppUserModelID, also carried by its Start-menu shortcut: Windows
// attributes the tray's notifications to the shortcut with the same id ("Brivan Lumo").
inline constexpr wchar_t kAppUserModelId[] = L"Brivan.Lumo";

std::unique_ptr<ProcessTableSource> make_process_table();
std::unique_ptr<WindowSource> make_windows();
std::unique_ptr<ConsentStore> make_consent_store();
std::unique_ptr<AudioSessionSource> make_audio_sessions();
std::unique_ptr<WindowCaptureSource> make_window_capture();
std::unique_ptr<AudioEndpoints> make_audio_endpoints();
std::unique_ptr<DataProtection> make_dpapi_protection();
Result<std::unique_ptr<VideoEncoder>> create_mf_video_encoder(const VideoSettings& settings,
                                                              const std::filesystem::path& file);

// The REG_SZ value CurrentBuild under HKLM\SOFTWARE\Microsoft\Windows NT\CurrentVersion,
// read into a 256-byte buffer (RegGetValueW, RRF_RT_REG_SZ) and cut at the first NUL. An
// error when the value is missing, is not a string or does not fit the buffer.
Result<std::string> read_current_build();

// The install system's calls (InstallSystem documents each).
std::optional<std::filesystem::path> documents_folder();
std::unique_ptr<InstanceLock> take_instance_lock(const std::string& name, bool& already_held);
Status registry_set_string(const std::string& key, const std::string& name, const std::string& value);
Status registry_set_dword(const std::string& key, const std::string& name, uint32_t value);
Status registry_delete_value(const std::string& key, const std::string& name);
Status registry_delete_key(const std::string& key);
Status create_shortcut(const std::filesystem::path& link, const Shortcut& shortcut);
void schedule_folder_removal(const std::filesystem::path& folder);

// The shell's calls (DesktopShell documents each).
std::unique_ptr<TrayShell> make_tray_shell();
BoxAnswer message_box(BoxStyle style, const std::string& caption, const std::string& text);
void open_in_shell(const std::string& target);
void open_in_text_editor(const std::string& path);
bool tray_window_exists();
void post_close_request_to_tray_window();

}  // namespace lumo::platform::win32
