#include "app/stop_signals.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>

#include "engine/progress.h"
#include "engine/result.h"
#include "schema/engine_interface.h"

namespace app {
namespace {

constexpr int kSignals[] = {SIGINT, SIGTERM};
struct sigaction previous[2];
std::atomic<int> received{0};

void AskToStop(int number) {
  // The first signal asks; the handler is reset (SA_RESETHAND), so the
  // next one ends the process.
  received.store(number, std::memory_order_relaxed);
  engine::RequestStop();
  static const char kSaid[] =
      "atualiza: stopping at the next safe point (a second signal stops at once)\n";
  const ssize_t ignored = ::write(STDERR_FILENO, kSaid, sizeof kSaid - 1);
  (void)ignored;
}

}  // namespace

StopOnSignals::StopOnSignals() {
  received.store(0, std::memory_order_relaxed);
  engine::ClearStopRequest();
  struct sigaction action {};
  action.sa_handler = AskToStop;
  sigemptyset(&action.sa_mask);
  for (int s : kSignals) sigaddset(&action.sa_mask, s);
  action.sa_flags = SA_RESTART | SA_RESETHAND;
  for (int i = 0; i < 2; ++i) ::sigaction(kSignals[i], &action, &previous[i]);
}

StopOnSignals::~StopOnSignals() {
  for (int i = 0; i < 2; ++i) ::sigaction(kSignals[i], &previous[i], nullptr);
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
