// Preloaded (LD_PRELOAD) into a program under test, so that the test meets
// the work at known points instead of racing it: the first pass over table
// HOLD_TABLE that reads it from start to end stops twice on its way, on the
// thread doing the work, while the program's other threads go on (the
// window paints, a signal is taken).
//
//   AM_HOLD_TABLE  the table's .DB file name ("BIG.DB"), any folder
//   AM_HOLD_DIR    the folder through which the test and the work meet
//
// The first read at or past a quarter of the file writes HOLD_DIR/held-1
// and waits for HOLD_DIR/go-1; the first at or past its half then writes
// held-2 and waits for go-2. Nothing holds afterwards, and without both
// variables nothing holds at all. A wait gives up after two minutes, so
// that a test that went wrong ends on its own checks, not in a hang.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

namespace {

using PreadFn = ssize_t (*)(int, void*, size_t, off_t);

std::atomic<int> holds_done{0};

bool Exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// Whether descriptor `fd` is the held table's .DB file.
bool IsHeldTable(int fd, const char* table) {
  char link[64];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  char target[4096];
  const ssize_t n = ::readlink(link, target, sizeof target - 1);
  if (n <= 0) return false;
  target[n] = '\0';
  const char* name = std::strrchr(target, '/');
  return name != nullptr && std::strcmp(name + 1, table) == 0;
}

void Hold(const char* dir, int which) {
  const std::string held = std::string(dir) + "/held-" + std::to_string(which);
  const std::string go = std::string(dir) + "/go-" + std::to_string(which);
  const int fd = ::open(held.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd >= 0) ::close(fd);
  const timespec tick{0, 10 * 1000 * 1000};
  for (int waited = 0; waited < 12000 && !Exists(go); ++waited) ::nanosleep(&tick, nullptr);
}

void MaybeHold(int fd, off_t offset) {
  const int done = holds_done.load();
  if (done >= 2) return;
  const char* table = std::getenv("AM_HOLD_TABLE");
  const char* dir = std::getenv("AM_HOLD_DIR");
  if (table == nullptr || dir == nullptr || !IsHeldTable(fd, table)) return;
  struct stat st;
  if (::fstat(fd, &st) != 0 || st.st_size <= 0) return;
  const off_t mark = done == 0 ? st.st_size / 4 : st.st_size / 2;
  if (offset < mark) return;
  int expected = done;
  if (!holds_done.compare_exchange_strong(expected, done + 1)) return;
  Hold(dir, done + 1);
}

PreadFn Next(const char* name) { return reinterpret_cast<PreadFn>(::dlsym(RTLD_NEXT, name)); }

}  // namespace

extern "C" {

ssize_t pread(int fd, void* buffer, size_t count, off_t offset) {
  static const PreadFn next = Next("pread");
  const int saved = errno;
  MaybeHold(fd, offset);
  errno = saved;
  return next(fd, buffer, count, offset);
}

ssize_t pread64(int fd, void* buffer, size_t count, off_t offset) {
  static const PreadFn next = Next("pread64");
  const int saved = errno;
  MaybeHold(fd, offset);
  errno = saved;
  return next(fd, buffer, count, offset);
}

}  // extern "C"
