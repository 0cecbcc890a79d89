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

// H.264/MP4 blocks through FFmpeg's libraries, opened (dlopen) when the first encoder is made
// and kept for the life of the process. Fails, with the loader's reason, when a library or one
// of its functions is missing, and when they have no H.264 encoder.
Result<std::unique_ptr<VideoEncoder>> create_ffmpeg_video_encoder(const VideoSettings& settings,
                                                                  const std::filesystem::path& file);

// The file names the encoder opens: the sonames of the versions it was compiled against.
struct FfmpegLibraryNames {
  std::string avutil, swscale, avcodec, avformat;
};
FfmpegLibraryNames ffmpeg_library_names();
// Opens `names` and resolves every function the encoder uses, as the first encoder does;
// the error is the one that encoder would give.
Status check_ffmpeg_libraries(const FfmpegLibraryNames& names);

// Removes `folder` about two seconds from now, from a process of its own that outlives this one.
void remove_folder_later(const std::filesystem::path& folder);

// The instance lock of `name` as an flock on a file in `folder`; see InstallSystem.
std::unique_ptr<InstanceLock> take_file_instance_lock(const std::filesystem::path& folder, const std::string& name,
                                                      bool& already_held);

}  // namespace lumo::platform::posix
