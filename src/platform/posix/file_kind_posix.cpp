/*
 * Classifies a path with lstat, so a symbolic link counts as kOther rather than as its target, and
 * any lstat failure counts as kMissing.
 */
#include <sys/stat.h>

#include "platform/file_kind.h"

namespace lumo::platform {

FileKind file_kind_no_follow(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return FileKind::kMissing;
  if (S_ISREG(st.st_mode)) return FileKind::kRegular;
  if (S_ISDIR(st.st_mode)) return FileKind::kDirectory;
  return FileKind::kOther;
}

}  // namespace lumo::platform
