#include "engine/io/posix_errors.h"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

namespace engine {

Result ErrnoResult(int err, Code fallback, const std::string& path) {
  Code code = fallback;
  switch (err) {
    case ENOSPC:
    case EDQUOT:
      code = Code::kNoDiskSpace;
      break;
    case EACCES:
    case EPERM:
    case EROFS:
      code = Code::kFileNoAccess;
      break;
    case ENOENT:
    case ENOTDIR:
      code = Code::kNoSuchFile;
      break;
    default:
      break;
  }
  return Result::Error(code, "File: " + path, std::strerror(err));
}

bool UnlockWholeFile(int fd) {
  struct flock fl;
  std::memset(&fl, 0, sizeof fl);
  fl.l_type = F_UNLCK;
  fl.l_whence = SEEK_SET;
  return ::fcntl(fd, F_OFD_SETLK, &fl) == 0;
}

namespace {

std::atomic<pid_t> cached_pid{0};

void ForgetPidInChild() { cached_pid.store(::getpid(), std::memory_order_relaxed); }

}  // namespace

pid_t CurrentProcessId() {
  static const bool registered = [] {
    cached_pid.store(::getpid(), std::memory_order_relaxed);
    return ::pthread_atfork(nullptr, nullptr, ForgetPidInChild) == 0;
  }();
  if (!registered) return ::getpid();
  return cached_pid.load(std::memory_order_relaxed);
}

}  // namespace engine
