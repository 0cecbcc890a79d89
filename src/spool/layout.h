#pragma once
// The names and lengths of a meeting folder of the upload queue, each defined once. The folder
// is written by the recording (audio, video and frame writers) and read back by the uploader
// and flush; both sides take every name from here, so they cannot drift apart.
//
//   <queue>/<name>/meeting.json        the record
//   <queue>/<name>/<track>/NNNNNN.<ext> + NNNNNN.json     blocks (track: system, mic, video)
//   <queue>/<name>/frames/NNNNNNNN.jpg + NNNNNNNN.json    frames (ms since the start)
//   <queue>/<name>/enviados/...         accepted, kept until the meeting is finished
//   <queue>/<name>/envio.lock           held by whoever uploads the folder
//   <stem>.recusado                     refused for good
//   <queue>/.apagar/<name>/             a finished folder on its way out

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/tracks.h"

namespace lumo::spool {

// One block of every track covers this much of the recording; block n starts at (n - 1) × it.
// The length and the track names are core's (tracks.h), which the capture side shares.
inline constexpr uint64_t kBlockLengthMs = kBlockDurationMs;

// The track folders, in the order every listing uses, then the frames folder.
inline constexpr std::string_view kBlockFolders[] = {kSystemTrack, kMicTrack, kVideoTrack};
inline constexpr std::string_view kVideoFolder = kVideoTrack;
inline constexpr std::string_view kFramesFolder = "frames";
// Accepted files wait here (kSentFolder/<track>, kSentFolder/frames) until the meeting ends.
inline constexpr std::string_view kSentFolder = "enviados";
// Held by whoever uploads the folder, for the whole upload.
inline constexpr std::string_view kUploadLockName = "envio.lock";
// In the queue directory: finished meeting folders on their way out.
inline constexpr std::string_view kRemovedFolder = ".apagar";

// A data file's side file: the same stem with this extension.
inline constexpr std::string_view kSideExtension = "json";
// Appended to a data file's name while it is being written; never uploaded.
inline constexpr std::string_view kPartSuffix = ".part";
// A data file refused for good takes this extension instead of its own.
inline constexpr std::string_view kRefusedExtension = ".recusado";

inline constexpr std::string_view kAudioOggExtension = "ogg";
inline constexpr std::string_view kAudioWavExtension = "wav";
inline constexpr std::string_view kVideoExtension = "mp4";
inline constexpr std::string_view kFrameExtension = "jpg";

// The side file of a data file: the same stem with kSideExtension.
std::filesystem::path side_path_for(const std::filesystem::path& data_path);

// "NNNNNN": a block number zero-padded to six digits (more when needed).
std::string block_stem(uint64_t n);
// "NNNNNNNN": a frame's milliseconds zero-padded to eight digits (more when needed).
std::string frame_stem(uint64_t ms);

// Where a block of `n` starts in the recording; saturates instead of wrapping, so an absurd
// block number sorts last.
uint64_t block_start_ms(uint64_t n);

// The type a data file is sent as when its side file does not say (missing, damaged): from
// its extension (".wav", ".mp4", ".jpg"; anything else is an Ogg Opus block).
std::string_view content_type_for_extension(const std::filesystem::path& extension);

}  // namespace lumo::spool
