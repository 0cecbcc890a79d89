#pragma once
// The playback app: one page (/app/) that lists the meetings and plays one meeting, fed by
// JSON the service builds here from stored rows. Timing rules shared with the pages: a block
// without X-Lumo-Start-Ms starts at (n-1)*30 s, without X-Lumo-Duration-Ms lasts 30 s.

#include <string>
#include <vector>

#include "core/json.h"
#include "store.h"

namespace devsvc {

// A list row: {id, title, app, platform, started_at, duration_ms, tracks:{system,mic,video},
// frames, state} with state recording, finished, recovered or incomplete.
Json meeting_summary_json(const MeetingSummary& summary);

// A meeting's page: the summary's members plus tracks (blocks with start, duration, speech
// ratio and address), gaps per audio track ({start_ms, duration_ms}, neighbours merged), frame
// times, whether it was recovered, and the download addresses.
Json meeting_detail_json(const MeetingHead& head, const std::vector<BlockRow>& blocks,
                         const std::vector<FrameRow>& frames);

// The page itself (HTML, CSS and script in one answer).
const std::string& app_shell();

}  // namespace devsvc
