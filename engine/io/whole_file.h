// Whole files through the FileSystem seam, for the small files read or
// written in one piece (the definition file, the table scripts, the
// password file, the update log, the family journal, the .VAL): reading all
// of a file, writing a new one, and replacing one through a temporary file
// and a rename, so that what the fault layer and the plan's overlay do to
// the seam reaches them too.
#pragma once

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "engine/io/file_system.h"

namespace engine {

struct WholeFileRead {
  // A file longer than this is refused without being read, as
  // Result::Corrupt(too_large_code, path, 0, too_large_what).
  std::uint64_t max_bytes = std::numeric_limits<std::uint64_t>::max();
  Code too_large_code = Code::kFileCorrupt;
  std::string too_large_what = "file too large";
  // Holds a shared lock on the file while reading it: a writer's lock makes
  // the read fail with kFileBusy at once; a file system without locks is
  // read without one.
  bool shared_lock = false;
};

// Reads all of file `path` into *bytes. Fails as FileSystem::Open and
// File::ReadAt do (kNoSuchFile, kUnknownFile for what is not a regular
// file, kReadError ...), or as `how` says; *bytes is then unspecified.
Result ReadWholeFile(FileSystem& fs, const std::string& path, std::string* bytes,
                     const WholeFileRead& how = {});
Result ReadWholeFile(FileSystem& fs, const std::string& path, std::vector<std::uint8_t>* bytes,
                     const WholeFileRead& how = {});

// What WriteNewFile does with the file it made when writing or syncing it
// fails: leave it (a journal, whose reader decides what a part of one
// means) or remove it.
enum class FailedNewFile { kLeave, kRemove };

// Creates file `path` (OpenMode::kCreateNew: it must not exist) holding
// `bytes` and syncs it. On failure after the creation the file is left at
// `path` or removed, as `failed` says; a file in the way is never touched.
Result WriteNewFile(FileSystem& fs, const std::string& path, std::string_view bytes,
                    FailedNewFile failed = FailedNewFile::kLeave);

// The step of ReplaceWholeFile that failed.
enum class ReplaceStep { kNone, kCreate, kWrite, kRename, kSyncFolder };

// Replaces `path` with a file holding `bytes`, or creates it: writes and
// syncs the new file `temporary` (kCreateNew, which makes it private), gives
// it the mode any new file of the user gets (FileSystem::NewFileMode),
// renames it over `path` and syncs the folder, so `path` holds the old contents or the new ones,
// never a part. On failure before the rename the temporary file is
// removed and `path` is untouched; *failed (when not null) tells the step.
Result ReplaceWholeFile(FileSystem& fs, const std::string& path, const std::string& temporary,
                        const std::string& bytes, ReplaceStep* failed = nullptr);

}  // namespace engine
