#pragma once
// Facilities that the native Linux desktop and the simulated one share: they are Linux's own
// either way.

#include <filesystem>
#include <memory>
#include <string>

#include "platform/data_protection.h"
#include "platform/install_system.h"
#include "platform/video_encoder.h"

namespace lumo::platform::posix {

// Authenticated encryption under a per-user key file (docs in data_protection_posix.cpp).
std::unique_ptr<DataProtection> make_key_file_protection();

// H.264/MP4 blocks through FFmpeg's libraries. Fails when they have no H.264 encoder.
Result<std::unique_ptr<VideoEncoder>> create_ffmpeg_video_encoder(const VideoSettings& settings,
                                                                  const std::filesystem::path& file);

// Removes `folder` about two seconds from now, from a process of its own that outlives this one.
void remove_folder_later(const std::filesystem::path& folder);

// The instance lock of `name` as an flock on a file in `folder`; see InstallSystem.
std::unique_ptr<InstanceLock> take_file_instance_lock(const std::filesystem::path& folder, const std::string& name,
                                                      bool& already_held);

}  // namespace lumo::platform::posix
