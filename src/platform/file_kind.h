#pragma once
// File kinds as the file system records them, without following links: the queue holds only
// what the engine itself wrote, so a symbolic link, a junction or any other reparse point
// found there is never read through, uploaded, moved or deleted through.

#include <filesystem>

namespace lumo::platform {

enum class FileKind {
  kMissing = 0,  // nothing there, or it cannot be examined
  kRegular,      // a plain file
  kDirectory,    // a real folder
  kOther,        // a link, junction, reparse point, device, pipe, socket ...
};

// What `path` itself is; its last component is never followed. Any thread.
FileKind file_kind_no_follow(const std::filesystem::path& path);

}  // namespace lumo::platform
