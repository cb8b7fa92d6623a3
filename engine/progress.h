// Progress of the engine's long work, and the request to stop it.
//
// A rewrite, the sort of a key change and a secondary index build count the
// records they have done through a ProgressMeter. The meter tells the
// process-wide listener (if one is set) how far the work got, at most about
// four times a second and once more when it is complete, and it is the safe
// point at which the work stops when a stop was requested (RequestStop, for
// instance from a signal handler): Advance then fails with kInterrupted, and
// the work's own failure path removes what it had written, so the files are
// as they were before it began.
//
// The work that replaces a table family (family_journal.h) has no safe
// point: once begun it runs to its end, so a stopped rewrite leaves the old
// family or the new one, never a mix.
//
// Threads: the listener is called on the thread that does the work; it is
// set and cleared while no work runs. RequestStop and StopRequested may be
// called from any thread and from a signal handler.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "engine/result.h"

namespace engine {

enum class WorkKind {
  kRewrite,  // records converted into the new table
  kSort,     // records of a key change written in their new order
  kIndex,    // records taken into a secondary index
};

struct ProgressReport {
  WorkKind kind = WorkKind::kRewrite;
  std::string name;  // the table's .DB file, or the index's X file (no folder)
  std::uint64_t done = 0;
  std::uint64_t total = 0;  // the records the work has in all (done may pass
                            // it in a damaged table that holds more)
};

using ProgressListener = std::function<void(const ProgressReport&)>;

// Sets the listener that meters report to; an empty one stops the reports.
void SetProgressListener(ProgressListener listener);
// The least time between two reports of a meter: 250 ms unless set (tests
// set zero: a report every few thousand records).
void SetProgressInterval(std::chrono::milliseconds interval);

// Asks the work under way, and any begun later, to stop at its next safe
// point, until ClearStopRequest. Async-signal-safe.
void RequestStop();
bool StopRequested();
void ClearStopRequest();

// kInterrupted, naming what was stopped.
Result InterruptedError(const std::string& what);

// Counts one piece of work. Cheap enough to call for every record: the
// clock and the stop request are looked at only every few thousand.
class ProgressMeter {
 public:
  ProgressMeter(WorkKind kind, std::string name, std::uint64_t total);
  ProgressMeter(const ProgressMeter&) = delete;
  ProgressMeter& operator=(const ProgressMeter&) = delete;

  // Counts `records` more done, as that many calls of Advance() one by
  // one would (the looks fall on the same counts); kInterrupted when a stop
  // was requested.
  Result Advance(std::uint64_t records = 1) {
    while (records >= next_look_ - done_) {
      records -= next_look_ - done_;
      done_ = next_look_;
      ENGINE_RETURN_IF_ERROR(Look());
    }
    done_ += records;
    return Result::Ok();
  }
  // Tells the listener the work is complete (done = the count so far).
  void Finish();

 private:
  static constexpr std::uint64_t kLookEvery = 4096;
  Result Look();
  void Report();

  ProgressReport report_;
  std::uint64_t done_ = 0;
  std::uint64_t next_look_ = kLookEvery;
  std::chrono::steady_clock::time_point last_report_;
  bool reported_ = false;
  bool finished_ = false;
};

}  // namespace engine
