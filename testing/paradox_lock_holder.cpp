// paradox_lock_holder FILE OFFSET LENGTH
//
// Takes a lock as a Paradox program takes one in its lock files, for tests:
// opens FILE for reading and writing through the engine's file system
// (creating it empty when it is missing, as a Paradox program creates the
// lock file of a folder it enters), writes nothing, and takes an exclusive
// byte-range lock on LENGTH bytes from OFFSET (LENGTH 0: every byte from
// OFFSET on).
//
// Prints "held" and keeps the lock until its standard input ends, then
// exits 0. When somebody else holds a conflicting lock it prints
// "busy: MESSAGE" and exits 2; any other failure prints "error: MESSAGE"
// and exits 1.
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "engine/io/file_system.h"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: paradox_lock_holder FILE OFFSET LENGTH\n");
    return 1;
  }
  const std::string path = argv[1];
  const std::uint64_t offset = std::strtoull(argv[2], nullptr, 0);
  const std::uint64_t length = std::strtoull(argv[3], nullptr, 0);
  engine::FileSystem& fs = engine::DefaultFileSystem();
  std::unique_ptr<engine::File> file;
  engine::Result r = fs.Open(path, engine::OpenMode::kReadWrite, &file);
  if (r.code() == engine::Code::kNoSuchFile) r = fs.Open(path, engine::OpenMode::kCreateNew, &file);
  if (r.ok()) r = file->LockRange(offset, length, engine::LockKind::kExclusive);
  if (!r.ok()) {
    const bool busy = r.code() == engine::Code::kFileBusy;
    std::printf("%s: %s\n", busy ? "busy" : "error", r.message().c_str());
    std::fflush(stdout);
    return busy ? 2 : 1;
  }
  std::printf("held\n");
  std::fflush(stdout);
  while (std::getchar() != EOF) {
  }
  (void)file->Unlock();
  return 0;
}
