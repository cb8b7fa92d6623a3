// Helpers of the reliability tests: what a table holds (decoded, so that a
// rewrite that keeps the values but not the bytes compares equal), what a
// folder holds (bytes, for "nothing changed"), the files an operation must
// not leave behind, and running a piece of work in a forked child.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "app/plan.h"
#include "app/update_run.h"
#include "engine/format/field_type.h"
#include "engine/io/file_system.h"
#include "engine/result.h"
#include "testing/faulty_file_system.h"

namespace reliability {

// The field list and the records of a table, each record as one text per
// field ("<null>" for a blank one), records sorted.
struct TableContents {
  std::vector<engine::FieldDesc> fields;
  std::vector<std::vector<std::string>> records;
  bool operator==(const TableContents&) const = default;
};

// Opens `table` in `folder` shared (which also recovers an interrupted
// rewrite) and reads every record and blob.
engine::Result ReadContents(engine::FileSystem& fs, const std::string& folder,
                            const std::string& table, TableContents* out);

// `contents` with `field` appended and blank in every record.
TableContents WithAddedField(TableContents contents, const engine::FieldDesc& field);

// Every regular file of `folder` (name -> bytes).
std::map<std::string, std::string> SnapshotFolder(const std::string& folder);

// Names in `folder` of temporary files and journals ("~" in the extension).
std::vector<std::string> Leftovers(const std::string& folder);

// How a crash loop stops the process: _exit() (the kernel still writes out
// the page cache), a power cut (what was not synced is lost), or a power cut
// after which the unsynced renames made it to the disk but the unsynced
// creations and removals did not, or the newest unsynced creation did, or
// the unsynced writes reached the disk in part (torn).
enum class CrashKind {
  kExit,
  kPowerLoss,
  kPowerLossRenamesKept,
  kPowerLossNewestCreationKept,
  kPowerLossTornWrites
};
inline constexpr CrashKind kCrashKinds[] = {
    CrashKind::kExit, CrashKind::kPowerLoss, CrashKind::kPowerLossRenamesKept,
    CrashKind::kPowerLossNewestCreationKept, CrashKind::kPowerLossTornWrites};
const char* CrashName(CrashKind kind);
// Arms `faulty` to stop the process that way at the `nth` change of the disk.
void ArmCrash(testing_support::FaultyFileSystem& faulty, CrashKind kind, std::uint64_t nth);

using testing_support::RunInChild;

// The plan of an update run over a folder, made at construction, to be held
// against the run that follows it: the plan must change no byte under the
// folder, leave every table as free to lock as before, and predict each
// line's outcome as the run then has it.
class PlannedRun {
 public:
  // Plans now; `log_path` as the run will have it (empty: the working
  // directory's).
  explicit PlannedRun(const std::string& folder, const std::string& log_path = {});
  // The options for the run: they record its lines.
  app::RunOptions Options(const std::string& log_path = {});
  // After the run; `error` is what ended it (null when it completed).
  void ExpectAgreement(const app::UpdateRun& run, const std::string* error) const;
  // The prediction, one text per line (and the ending last).
  const std::vector<std::string>& planned() const { return planned_; }
  // The plan's exit status (app::PlanExitStatus).
  int status() const { return status_; }

 private:
  int status_ = 0;
  std::vector<std::string> planned_;
  std::vector<std::string> done_;
};

}  // namespace reliability
