#pragma once
// Shared libraries opened at run time (POSIX backends; the Windows build links its libraries
// statically and opens system DLLs itself). Libraries only some paths need (the native
// desktop's sound, window and keyring libraries, libcurl, FFmpeg) are opened by the first
// call that needs them instead of at start, so a command that needs none of them maps none,
// and a machine without one still runs everything else. Each user keeps a table of the
// functions it calls, resolved once per process (platform/linux/*_library.h,
// cloud/curl_library.h).

#include "core/error.h"

namespace lumo::platform {

// Opens `soname` for the life of the process, its symbols kept local to it; on failure, the
// loader's reason (which names the file).
Result<void*> open_shared_library(const char* soname);

// The address of `name` in `library` or in a library it depends on; on failure an error
// naming both ("<soname> não exporta <name>").
Result<void*> find_symbol(void* library, const char* soname, const char* name);

}  // namespace lumo::platform
