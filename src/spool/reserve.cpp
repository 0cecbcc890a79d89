/*
 * Keeps a WAV reserve copy of each finished audio block in its track's reserve folder and, after a
 * recording died, turns the surviving copies into pending blocks. reserve_block creates the folder
 * and leaves the write to commit_entry. release_reserved_block deletes the WAV and its side file.
 * restore_reserved_blocks walks the system and mic tracks. For each track it collects stems first,
 * then moves each side file and then its WAV into the track folder. It deletes any copy whose
 * block already exists, pending or sent.
 */
#include "spool/reserve.h"

#include <string>
#include <system_error>
#include <vector>

#include "core/paths.h"
#include "platform/file_kind.h"
#include "spool/entry.h"
#include "spool/layout.h"
#include "spool/settle.h"

namespace lumo::spool {

namespace fs = std::filesystem;

namespace {

// "<stem>.<ext>"
std::string file_name(std::string_view stem, std::string_view ext) {
  // With an empty stem this gives just the extension, for example ".wav", which the restore uses
  // to match reserve entries.
  std::string name(stem);
  name += '.';
  name += ext;
  return name;
}

// A block of `stem` already in `folder`, in any of the audio forms.
bool block_in(const fs::path& folder, const std::string& stem) {
  std::error_code ec;
  // A block counts as present in either form: a reserve "12.wav" and an encoded "12.ogg" both mean
  // block 12 exists. An error from exists counts as absent.
  for (std::string_view ext : {kAudioOggExtension, kAudioWavExtension}) {
    if (fs::exists(folder / file_name(stem, ext), ec)) return true;
  }
  return false;
}

}  // namespace

fs::path reserve_folder(const fs::path& track_dir) { return track_dir / fs::path(std::string(kReserveFolder)); }

Status reserve_block(const fs::path& track_dir, std::string_view stem, std::string_view side_json,
                     std::string_view wav) {
  const fs::path dir = reserve_folder(track_dir);
  std::error_code ec;
  // Succeeds without error when the folder already exists; only a real failure stops before
  // commit_entry.
  fs::create_directories(dir, ec);
  if (ec) return make_error("{}: {}", path_utf8(dir), ec.message());
  return commit_entry(dir, stem, side_json, wav, kAudioWavExtension);
}

void release_reserved_block(const fs::path& track_dir, std::string_view stem) {
  const fs::path dir = reserve_folder(track_dir);
  std::error_code ec;
  // Both removals run even when the first fails, and neither error is reported.
  fs::remove(dir / file_name(stem, kAudioWavExtension), ec);
  fs::remove(dir / file_name(stem, kSideExtension), ec);
}

size_t restore_reserved_blocks(const fs::path& meeting) {
  size_t restored = 0;
  for (std::string_view track : {kSystemTrack, kMicTrack}) {
    const fs::path track_dir = meeting / fs::path(std::string(track));
    const fs::path dir = reserve_folder(track_dir);
    // A track or reserve folder that is a link, or not a folder, is left untouched.
    if (platform::file_kind_no_follow(track_dir) != platform::FileKind::kDirectory ||
        platform::file_kind_no_follow(dir) != platform::FileKind::kDirectory) {
      continue;
    }
    // Stems are gathered before any rename, so the iterator never walks a folder that is being
    // changed under it.
    std::vector<std::string> stems;
    std::error_code ec;
    // An error opening or advancing ends the scan; the stems already collected are still handled.
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      const fs::path& p = it->path();
      if (p.extension() == fs::path(file_name("", kAudioWavExtension)) &&
          platform::file_kind_no_follow(p) == platform::FileKind::kRegular) {
        stems.push_back(p.stem().string());
      }
    }
    for (const std::string& stem : stems) {
      const fs::path wav = dir / file_name(stem, kAudioWavExtension);
      const fs::path side = dir / file_name(stem, kSideExtension);
      if (block_in(track_dir, stem) || block_in(sent_track_folder(meeting, track), stem) ||
          platform::file_kind_no_follow(side) != platform::FileKind::kRegular) {
        release_reserved_block(track_dir, stem);
        continue;
      }
      std::error_code move_ec;
      // The side file moves first, so a crash between the two renames leaves a side file without
      // data, which the listing ignores.
      fs::rename(side, track_dir / side.filename(), move_ec);
      // When the side file cannot move, both files stay in the reserve folder.
      if (move_ec) continue;
      fs::rename(wav, track_dir / wav.filename(), move_ec);
      // Counted only when both moves succeed.
      if (!move_ec) ++restored;
    }
    std::error_code rm_ec;
    // Removing a non-empty folder fails, so copies left behind keep the folder.
    fs::remove(dir, rm_ec);  // only when empty
  }
  return restored;
}

}  // namespace lumo::spool
