// The terminal program's answer to Ctrl-C and to a polite kill.
//
// While a StopOnSignals lives, SIGINT and SIGTERM no longer end the process:
// the first one asks the engine's work to stop at its next safe point
// (engine::RequestStop; see engine/progress.h and UpdateRun::Execute) and
// says so on the error stream. The work then ends with EDBEngineError
// kInterrupted after removing its scratch files, every table being as it
// was before its line or as the line made it. A second signal ends the
// process at once, as without a StopOnSignals (a table being rewritten is
// then left with its scratch files, which the next open of the table
// removes, or with its journal, which that open completes).
//
// Main thread only, one at a time. The destructor puts the previous
// handlers back and clears the stop request.
#pragma once

#include <exception>
#include <string>

#include "app/update_run.h"

namespace app {

class StopOnSignals {
 public:
  StopOnSignals();
  ~StopOnSignals();
  StopOnSignals(const StopOnSignals&) = delete;
  StopOnSignals& operator=(const StopOnSignals&) = delete;

  // The signal that asked for the stop, 0 when none came.
  int signal() const;
};

// Whether `error` is the end of work stopped on request.
bool IsInterruption(const std::exception& error);

// What a run stopped in `line` (its current line) leaves, for the operator:
// that line's table is as it was, the lines before are done, no log.
std::string InterruptedRunText(const LineResult& line);

// The exit status of a program stopped by `signal`: 128 + its number, as
// the shell reports a program the signal ended (130 for SIGINT).
int InterruptedExitStatus(int signal);

}  // namespace app
