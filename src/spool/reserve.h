#pragma once
// The reserve copy of an audio block: while a finished block waits for its encoder (which may
// wait for the CPU for many seconds), its samples are already on disk as a WAV entry in
// <track>/reserva/, written the moment the block ends. The uploader never lists that folder.
// Once the encoded block is in place its reserve copy is deleted; a recording that died in
// between leaves the copy, and the recovery of its folder puts it in place as the block.

#include <cstddef>
#include <filesystem>
#include <string_view>

#include "core/error.h"

namespace lumo::spool {

inline constexpr std::string_view kReserveFolder = "reserva";

// <track dir>/reserva
std::filesystem::path reserve_folder(const std::filesystem::path& track_dir);

// Commits `wav` with `side_json` as the reserve copy of block `stem` (the order of
// commit_entry: side file, data under a temporary name, rename).
Status reserve_block(const std::filesystem::path& track_dir, std::string_view stem, std::string_view side_json,
                     std::string_view wav);

// Deletes the reserve copy of block `stem`, when there is one; errors are ignored (a copy left
// behind is dropped by the recovery when its block exists).
void release_reserved_block(const std::filesystem::path& track_dir, std::string_view stem);

// For a recording that died: every reserve copy whose block is neither in its track folder nor
// among the sent ones becomes that block (side file, then data, each moved in one step); the
// copies whose block exists are deleted. Returns how many blocks were put in place. Links are
// not followed.
size_t restore_reserved_blocks(const std::filesystem::path& meeting_folder);

}  // namespace lumo::spool
