#include "engine/progress.h"

#include <atomic>
#include <utility>

namespace engine {
namespace {

std::atomic<bool> stop_requested{false};
static_assert(std::atomic<bool>::is_always_lock_free, "the stop request is set from signals");

ProgressListener& Listener() {
  static ProgressListener listener;
  return listener;
}

std::chrono::milliseconds report_interval{250};

}  // namespace

void SetProgressListener(ProgressListener listener) { Listener() = std::move(listener); }
void SetProgressInterval(std::chrono::milliseconds interval) { report_interval = interval; }

void RequestStop() { stop_requested.store(true, std::memory_order_relaxed); }
bool StopRequested() { return stop_requested.load(std::memory_order_relaxed); }
void ClearStopRequest() { stop_requested.store(false, std::memory_order_relaxed); }

Result InterruptedError(const std::string& what) { return Result::Error(Code::kInterrupted, what); }

ProgressMeter::ProgressMeter(WorkKind kind, std::string name, std::uint64_t total)
    : last_report_(std::chrono::steady_clock::now()) {
  report_.kind = kind;
  report_.name = std::move(name);
  report_.total = total;
}

Result ProgressMeter::Look() {
  next_look_ = done_ + kLookEvery;
  if (StopRequested())
    return InterruptedError("Stopped after " + std::to_string(done_) + " of " +
                            std::to_string(report_.total) + " records of " + report_.name + ".");
  if (!Listener()) return Result::Ok();
  const auto now = std::chrono::steady_clock::now();
  if (now - last_report_ < report_interval) return Result::Ok();
  last_report_ = now;
  Report();
  return Result::Ok();
}

void ProgressMeter::Finish() {
  if (finished_) return;
  finished_ = true;
  // Work that never reported (it was quick) stays quiet at its end too.
  if (reported_) Report();
}

void ProgressMeter::Report() {
  const ProgressListener& listener = Listener();
  if (!listener) return;
  reported_ = true;
  report_.done = done_;
  listener(report_);
}

}  // namespace engine
