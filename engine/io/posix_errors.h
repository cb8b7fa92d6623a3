// What the POSIX pieces of the file seam (the file layer, the background
// closer) share: the mapping of an errno to the engine's codes, the
// release of a whole-file open-file-description lock, and the process's id
// without a system call.
#pragma once

#include <sys/types.h>

#include <string>

#include "engine/result.h"

namespace engine {

// kNoDiskSpace, kFileNoAccess or kNoSuchFile when `err` says so, else
// `fallback`; "File: <path>" and the system's text as context.
Result ErrnoResult(int err, Code fallback, const std::string& path);

// Drops the open-file-description lock `fd` holds; false (errno set) when
// the call fails.
bool UnlockWholeFile(int fd);

// The calling process's id, as getpid() gives it: read once and read again
// in the child after each fork(), so that the pieces that must tell a
// forked child from its parent ask on every call for nothing.
pid_t CurrentProcessId();

}  // namespace engine
