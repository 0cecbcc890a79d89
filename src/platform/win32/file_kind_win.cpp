#include <windows.h>

#include "platform/file_kind.h"

namespace lumo::platform {

FileKind file_kind_no_follow(const std::filesystem::path& path) {
  // GetFileAttributesW reports the entry itself: a symbolic link, junction or any other
  // reparse point carries FILE_ATTRIBUTE_REPARSE_POINT, whatever it points at.
  const DWORD attributes = GetFileAttributesW(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return FileKind::kMissing;
  if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) return FileKind::kOther;
  if (attributes & FILE_ATTRIBUTE_DEVICE) return FileKind::kOther;
  if (attributes & FILE_ATTRIBUTE_DIRECTORY) return FileKind::kDirectory;
  return FileKind::kRegular;
}

}  // namespace lumo::platform
