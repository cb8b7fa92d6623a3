// What the POSIX pieces of the file seam (the file layer, the background
// closer) share: the mapping of an errno to the engine's codes, and the
// release of a whole-file open-file-description lock.
#pragma once

#include <string>

#include "engine/result.h"

namespace engine {

// kNoDiskSpace, kFileNoAccess or kNoSuchFile when `err` says so, else
// `fallback`; "File: <path>" and the system's text as context.
Result ErrnoResult(int err, Code fallback, const std::string& path);

// Drops the open-file-description lock `fd` holds; false (errno set) when
// the call fails.
bool UnlockWholeFile(int fd);

}  // namespace engine
