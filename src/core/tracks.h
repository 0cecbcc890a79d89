#pragma once
// The tracks of a recording as the meeting folder and the service name them, and the length
// of one block.

#include <chrono>
#include <cstdint>
#include <string_view>

namespace lumo {

inline constexpr std::string_view kSystemTrack = "system";
inline constexpr std::string_view kMicTrack = "mic";
inline constexpr std::string_view kVideoTrack = "video";
// The audio tracks, in the order every listing uses.
inline constexpr std::string_view kAudioTracks[] = {kSystemTrack, kMicTrack};

// Every track is cut into blocks of this length (the last one may be shorter).
inline constexpr std::chrono::milliseconds kBlockDuration{30'000};
inline constexpr uint64_t kBlockDurationMs = static_cast<uint64_t>(kBlockDuration.count());

}  // namespace lumo
