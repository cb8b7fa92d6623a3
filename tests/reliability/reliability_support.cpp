#include "tests/reliability/reliability_support.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>

#include "app/run_output.h"
#include "engine/format/text.h"
#include "engine/format/value.h"
#include "engine/io/file_system.h"
#include "engine/table/table.h"

namespace fs = std::filesystem;

namespace reliability {
namespace {

std::string ValueText(const engine::Value& v) {
  if (v.is_null) return "<null>";
  char number[64];
  std::snprintf(number, sizeof number, "%.17g", v.number);
  return std::to_string(v.integer) + "|" + number + "|" + v.text + (v.valid ? "" : "|invalid");
}

}  // namespace

engine::Result ReadContents(engine::FileSystem& fs, const std::string& folder,
                            const std::string& table, TableContents* out) {
  std::unique_ptr<engine::Table> t;
  ENGINE_RETURN_IF_ERROR(engine::Table::Open(fs, folder, table, false, {}, &t));
  TableContents contents;
  contents.fields = t->fields();
  std::unique_ptr<engine::RecordCursor> cursor;
  ENGINE_RETURN_IF_ERROR(t->NewCursor(&cursor));
  for (;;) {
    bool has = false;
    ENGINE_RETURN_IF_ERROR(cursor->Next(&has));
    if (!has) break;
    std::vector<std::string> record;
    for (int i = 0; i < static_cast<int>(contents.fields.size()); ++i) {
      engine::Value value;
      ENGINE_RETURN_IF_ERROR(t->ReadValue(cursor->record(), i, &value));
      record.push_back(ValueText(value));
    }
    contents.records.push_back(std::move(record));
  }
  std::sort(contents.records.begin(), contents.records.end());
  *out = std::move(contents);
  return engine::Result::Ok();
}

TableContents WithAddedField(TableContents contents, const engine::FieldDesc& field) {
  contents.fields.push_back(field);
  for (auto& record : contents.records) record.push_back("<null>");
  std::sort(contents.records.begin(), contents.records.end());
  return contents;
}

std::map<std::string, std::string> SnapshotFolder(const std::string& folder) {
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::directory_iterator(folder)) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    files[entry.path().filename().string()] =
        std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  return files;
}

std::vector<std::string> Leftovers(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) {
    const std::string name = entry.path().filename().string();
    const std::size_t dot = name.rfind('.');
    if (dot != std::string::npos && dot + 1 < name.size() && name[dot + 1] == '~')
      names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

const char* CrashName(CrashKind kind) {
  switch (kind) {
    case CrashKind::kExit:
      return "crash";
    case CrashKind::kPowerLoss:
      return "power loss";
    case CrashKind::kPowerLossRenamesKept:
      return "power loss, renames kept";
    case CrashKind::kPowerLossNewestCreationKept:
      return "power loss, newest creation kept";
    case CrashKind::kPowerLossTornWrites:
      return "power loss, writes torn";
  }
  return "";
}

void ArmCrash(testing_support::FaultyFileSystem& faulty, CrashKind kind, std::uint64_t nth) {
  if (kind == CrashKind::kExit) {
    faulty.ExitAt(testing_support::kFsMutating, nth);
  } else {
    using Loss = testing_support::FaultyFileSystem::PowerLoss;
    faulty.PowerLossAt(testing_support::kFsMutating, nth,
                       kind == CrashKind::kPowerLossRenamesKept          ? Loss::kRenamesKept
                       : kind == CrashKind::kPowerLossNewestCreationKept ? Loss::kNewestCreationKept
                       : kind == CrashKind::kPowerLossTornWrites         ? Loss::kTornWrites
                                                                         : Loss::kAllLost);
  }
}

}  // namespace reliability

namespace reliability {
namespace {

// Every regular file under `folder` (relative path -> bytes).
std::map<std::string, std::string> SnapshotTree(const std::string& folder) {
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    files[fs::relative(entry.path(), folder).string()] =
        std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  return files;
}

// For each table file of `folder`: whether it can be opened exclusively now.
std::map<std::string, bool> Lockable(const std::string& folder) {
  std::map<std::string, bool> lockable;
  for (const auto& entry : fs::directory_iterator(folder)) {
    const std::string name = entry.path().filename().string();
    if (name.size() < 4 || engine::AsciiLower(name.substr(name.size() - 3)) != ".db") continue;
    std::unique_ptr<engine::File> file;
    lockable[name] = engine::DefaultFileSystem()
                         .Open(entry.path().string(), engine::OpenMode::kReadWrite, &file)
                         .ok() &&
                     file->Lock(engine::LockKind::kExclusive).ok();
  }
  return lockable;
}

std::string Ending(const app::LineResult& line, const std::string& error) {
  return app::JsonOutcome(line, &error) + " ended: " + error;
}

}  // namespace

PlannedRun::PlannedRun(const std::string& folder, const std::string& log_path) {
  const auto before = SnapshotTree(folder);
  const auto lockable = Lockable(folder);
  const app::PlanReport report = app::PlanUpdate(folder, "", log_path);
  status_ = app::PlanExitStatus(report);
  for (const app::LineResult& line : report.lines)
    planned_.push_back(app::JsonOutcome(line, nullptr));
  if (report.ended) planned_.push_back(Ending(report.ended_line, report.error));
  // Held to a few kilobytes a file, the plan reads past what it holds at
  // nearly every table it rewrites and starts again: it must come to the
  // same outcomes, telling each line once, in order.
  std::vector<std::string> told;
  const app::PlanReport partial = app::PlanUpdate(
      folder, "", log_path,
      [&told](const app::LineResult& line) { told.push_back(app::JsonOutcome(line, nullptr)); },
      4096);
  std::vector<std::string> partial_outcomes;
  for (const app::LineResult& line : partial.lines)
    partial_outcomes.push_back(app::JsonOutcome(line, nullptr));
  EXPECT_EQ(told, partial_outcomes) << "lines told by the partly held plan";
  if (partial.ended) partial_outcomes.push_back(Ending(partial.ended_line, partial.error));
  EXPECT_EQ(partial_outcomes, planned_) << "the partly held plan decided otherwise";
  EXPECT_EQ(SnapshotTree(folder), before) << "the plan changed the folder";
  EXPECT_EQ(Lockable(folder), lockable) << "the plan left a lock behind";
}

app::RunOptions PlannedRun::Options(const std::string& log_path) {
  app::RunOptions options;
  options.log_path = log_path;
  options.on_line = [this](const app::LineResult& line) {
    done_.push_back(app::JsonOutcome(line, nullptr));
  };
  return options;
}

void PlannedRun::ExpectAgreement(const app::UpdateRun& run, const std::string* error) const {
  std::vector<std::string> done = done_;
  if (error != nullptr) done.push_back(Ending(run.current_line(), *error));
  EXPECT_EQ(planned_, done) << "the plan did not predict the run";
}

}  // namespace reliability
