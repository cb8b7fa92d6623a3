// How the terminal program shows the engine's progress reports
// (engine/progress.h) during a run: on a terminal, one line on the error
// stream that each report overwrites and that is wiped before anything else
// is printed; with --json, "progress" objects on standard output. Not on a
// plain error stream (a log file, a pipe): nothing then.
//
// Main thread only; the engine reports on the thread that runs the update.
#pragma once

#include <functional>
#include <ostream>
#include <string>

#include "app/update_run.h"
#include "engine/progress.h"

namespace app {

// Whether `err` is the process's error stream and that is a terminal.
bool IsTerminal(const std::ostream& err);

// "T.DB: rewriting, 180000 of 400000 records (45%)"; the steps read
// "rewriting", "sorting" (the records written in their new key order) and
// "indexing" (the file named is then the index's X file).
std::string ProgressText(const engine::ProgressReport& report);

// While alive, the engine's reports go to `err` (a terminal: `terminal`)
// or, with `json`, to `out` as {"kind":"progress", <the line's members>,
// "step","file","done","total"}; `line` gives the line being worked on.
class RunProgress {
 public:
  RunProgress(std::ostream& out, std::ostream& err, bool json, bool terminal,
              std::function<const LineResult&()> line);
  ~RunProgress();
  RunProgress(const RunProgress&) = delete;
  RunProgress& operator=(const RunProgress&) = delete;

  // Wipes the progress line off the terminal, if one is shown.
  void Clear();

 private:
  void Show(const engine::ProgressReport& report);

  std::ostream& out_;
  std::ostream& err_;
  bool json_;
  std::function<const LineResult&()> line_;
  bool shown_ = false;
};

}  // namespace app
