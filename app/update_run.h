// UpdateRun is one press of the button: it points the table component at
// the database folder, walks the field definition file line by line, shows
// each definition as the status caption, hands it to ProcessDefinition, and
// finally writes the update log and shows the closing message. It knows no
// widgets: captions and messages go through schema::ShowStatus and
// schema::ShowMessage, so the window and the terminal program drive the same
// run. UI thread only; the caller closes the window afterwards.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "app/definition_processing.h"
#include "definitions/definition_file.h"
#include "schema/text_file.h"

namespace schema {
class TTable;
}

namespace app {

// The work done for one definition line: ProcessDefinition in the program.
using DefinitionStep = std::function<void(const definitions::FieldDefinition& definition,
                                          schema::TTable& Table1, std::vector<std::string>& log)>;

// One definition line and what it did.
struct LineResult {
  int line_number = 0;  // 1-based, in the definition file
  definitions::FieldDefinition definition;
  LineOutcome outcome;
};

struct RunOptions {
  // Where the update log goes; the working directory's _LogTavrolin.txt
  // unless told.
  std::string log_path;
  // A plan: nothing is saved and no closing message is shown, and the log's
  // place is checked without creating anything in it. The caller has the
  // engine work on a simulated disk.
  bool plan = false;
  // When set (and not a plan), each table family is kept in a new folder
  // of this run in this place before the run first replaces it
  // (app/backup.h). A place that cannot be created, written or used ends
  // the run before any table is touched.
  std::string backup_folder;
  // Told about every line once it is done (not about the line an error
  // ends the run in: see UpdateRun::current_line()).
  std::function<void(const LineResult&)> on_line;
  // Whether results() keeps every line (a plan reads them); a run that only
  // needs SomeLineFailed and on_line leaves them out.
  bool keep_results = true;
};

class UpdateRun {
 public:
  // `database_folder` ends in "/" (the program's own folder). `table` is the
  // window's Table1 and outlives the run. Each definition goes to
  // ProcessDefinition, or to `step` when one is given (its lines then
  // report no outcome).
  UpdateRun(schema::TTable& table, std::string database_folder);
  UpdateRun(schema::TTable& table, std::string database_folder, DefinitionStep step);
  UpdateRun(schema::TTable& table, std::string database_folder, RunOptions options);
  UpdateRun(const UpdateRun&) = delete;
  UpdateRun& operator=(const UpdateRun&) = delete;

  // Runs to the closing message. Throws whatever definition processing does
  // not handle (EFileError for an unreadable or ambiguous definition file or
  // a log file that cannot be created, EConvertError, EDatabaseError,
  // EDBEngineError): the rest of the file is then not processed and no log
  // is written. The log's place is checked before the first definition: a
  // log that could not be written ends the run before any table is touched.
  // The passwords of encrypted tables are asked for through
  // schema::RequestPassword and kept in the session until the run ends.
  // A stop requested through engine::RequestStop ends the run at the next
  // safe point with EDBEngineError kInterrupted: in the middle of a table's
  // rewrite (its scratch files removed, the table as it was) or before the
  // next line; the lines before are done, and no log is written.
  void Execute();

  // The update log so far, one entry per processed definition.
  const std::vector<std::string>& log() const { return log_; }
  // Every line done so far, in file order (none without
  // RunOptions::keep_results).
  const std::vector<LineResult>& results() const { return results_; }
  // The line being worked on (shown as the status caption); after Execute
  // threw, the line it ended in, as far as it got (line_number 0 when the
  // error came before the first line or after the last).
  const LineResult& current_line() const { return current_; }
  // Whether some line failed or found no table script.
  bool SomeLineFailed() const;

 private:
  schema::TTable& table_;
  std::string database_folder_;
  DefinitionStep step_;
  RunOptions options_;
  std::vector<std::string> log_;
  std::vector<LineResult> results_;
  bool some_line_failed_ = false;
  LineResult current_;
};

// The path of the definition file in `folder` (ending in "/"): the entry
// named definitions::kDefinitionFileName whatever the case of its letters,
// or that name when there is none (reading it then fails as a missing
// file). Throws EFileError naming both when two entries differ only in case.
std::string DefinitionFilePath(const std::string& folder);

// How the definition file is read: at most kMaxDefinitionFileBytes (many
// times what the lines of the largest database take), so that a wrong or
// damaged file is refused with a clear error instead of filling memory.
inline constexpr std::uint64_t kMaxDefinitionFileBytes = 16u << 20;
schema::TextFileLimits DefinitionFileLimits();

// Writes `entries`, each followed by CR LF, to `path` byte for byte,
// replacing any file there only once the new one is complete and synced
// (through the engine's file layer, as "<path>.<pid>.tmp" first). Removes
// such unfinished logs of processes that are no longer running. Throws
// EFileError "Cannot create file "FULL PATH". <reason>" (or "Cannot write
// file") and leaves an existing file untouched.
void SaveLog(const std::string& path, const std::vector<std::string>& entries);

}  // namespace app
