#include "app/run_progress.h"

#include <algorithm>
#include <iostream>
#include <utility>

#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

#include "app/command_line.h"
#include "app/run_output.h"

namespace app {
namespace {

const char* StepName(engine::WorkKind kind) {
  switch (kind) {
    case engine::WorkKind::kRewrite:
      return "rewrite";
    case engine::WorkKind::kSort:
      return "sort";
    case engine::WorkKind::kIndex:
      return "index";
  }
  return "rewrite";
}

const char* StepWords(engine::WorkKind kind) {
  switch (kind) {
    case engine::WorkKind::kRewrite:
      return "rewriting";
    case engine::WorkKind::kSort:
      return "sorting";
    case engine::WorkKind::kIndex:
      return "indexing";
  }
  return "rewriting";
}

}  // namespace

bool IsTerminal(const std::ostream& err) {
#ifdef _WIN32
  return &err == &std::cerr && _isatty(2) != 0;
#else
  return &err == &std::cerr && ::isatty(STDERR_FILENO) != 0;
#endif
}

std::string ProgressText(const engine::ProgressReport& report) {
  const std::uint64_t percent =
      report.total == 0 ? 100 : std::min<std::uint64_t>(100, report.done * 100 / report.total);
  return report.name + ": " + StepWords(report.kind) + ", " + std::to_string(report.done) + " of " +
         std::to_string(report.total) + " records (" + std::to_string(percent) + "%)";
}

RunProgress::RunProgress(std::ostream& out, std::ostream& err, bool json, bool terminal,
                         std::function<const LineResult&()> line)
    : out_(out), err_(err), json_(json), line_(std::move(line)) {
  if (json || terminal)
    engine::SetProgressListener([this](const engine::ProgressReport& r) { Show(r); });
}

RunProgress::~RunProgress() {
  engine::SetProgressListener({});
  Clear();
}

void RunProgress::Clear() {
  if (!shown_) return;
  shown_ = false;
  err_ << "\r\x1b[K" << std::flush;
}

void RunProgress::Show(const engine::ProgressReport& report) {
  if (json_) {
    Json object = JsonLineObject("progress", line_());
    object["step"] = StepName(report.kind);
    object["file"] = JsonText(report.name);
    object["done"] = report.done;
    object["total"] = report.total;
    WriteJson(out_, object);
    return;
  }
  // Windows-1252 names as the terminal shows them.
  out_ << std::flush;
  err_ << "\rprogress: " << TerminalText(ProgressText(report)) << "\x1b[K" << std::flush;
  shown_ = true;
  if (report.done >= report.total) Clear();
}

}  // namespace app
