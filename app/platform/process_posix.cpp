#include <signal.h>
#include <unistd.h>

#include <cerrno>

#include "app/platform.h"

namespace app {

long ThisProcessId() { return static_cast<long>(::getpid()); }

bool ProcessIsGone(long pid) {
  if (pid == ThisProcessId()) return true;
  return ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH;
}

}  // namespace app
