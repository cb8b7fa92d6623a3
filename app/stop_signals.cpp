#include "app/stop_signals.h"

#include <atomic>
#include <csignal>
#include <cstdio>

#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

#include "engine/progress.h"
#include "engine/result.h"
#include "schema/engine_interface.h"

namespace app {
namespace {

constexpr int kSignals[] = {SIGINT, SIGTERM};
using Handler = void (*)(int);
Handler previous[2] = {SIG_DFL, SIG_DFL};
std::atomic<int> received{0};
static_assert(std::atomic<int>::is_always_lock_free, "set from a signal handler");

void AskToStop(int number) {
  // The first signal asks; the next one ends the process as usual.
  std::signal(number, SIG_DFL);
  received.store(number, std::memory_order_relaxed);
  engine::RequestStop();
  static const char kSaid[] =
      "atualiza: stopping at the next safe point (a second signal stops at once)\n";
#ifdef _WIN32
  (void)_write(2, kSaid, sizeof kSaid - 1);
#else
  const ssize_t ignored = ::write(STDERR_FILENO, kSaid, sizeof kSaid - 1);
  (void)ignored;
#endif
}

}  // namespace

StopOnSignals::StopOnSignals() {
  received.store(0, std::memory_order_relaxed);
  engine::ClearStopRequest();
  for (int i = 0; i < 2; ++i) previous[i] = std::signal(kSignals[i], AskToStop);
}

StopOnSignals::~StopOnSignals() {
  for (int i = 0; i < 2; ++i)
    std::signal(kSignals[i], previous[i] == SIG_ERR ? SIG_DFL : previous[i]);
  engine::ClearStopRequest();
  received.store(0, std::memory_order_relaxed);
}

int StopOnSignals::signal() const { return received.load(std::memory_order_relaxed); }

bool IsInterruption(const std::exception& error) {
  const auto* engine_error = dynamic_cast<const schema::EDBEngineError*>(&error);
  return engine_error != nullptr && engine_error->code() == engine::Code::kInterrupted;
}

std::string InterruptedRunText(const LineResult& line) {
  if (line.line_number == 0) return "The run stopped before its first line; nothing was changed";
  return "The run stopped in line " + std::to_string(line.line_number) + ": table " +
         line.definition.table_name +
         " is as it was before that line, the lines before it are done, and no update log "
         "was written";
}

int InterruptedExitStatus(int signal) { return 128 + (signal > 0 ? signal : SIGINT); }

}  // namespace app
