#include "tests/reliability/reliability_support.h"

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>

#include "engine/format/value.h"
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

int RunInChild(const std::function<int()>& work) {
  std::fflush(nullptr);
  const pid_t child = fork();
  if (child < 0) return -2;
  if (child == 0) _exit(work());
  int status = 0;
  if (waitpid(child, &status, 0) != child) return -2;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

const char* CrashName(CrashKind kind) {
  switch (kind) {
    case CrashKind::kExit:
      return "crash";
    case CrashKind::kPowerLoss:
      return "power loss";
    case CrashKind::kPowerLossRenamesKept:
      return "power loss, renames kept";
  }
  return "";
}

void ArmCrash(testing_support::FaultyFileSystem& faulty, CrashKind kind, std::uint64_t nth) {
  if (kind == CrashKind::kExit) {
    faulty.ExitAt(testing_support::kFsMutating, nth);
  } else {
    faulty.PowerLossAt(testing_support::kFsMutating, nth,
                       kind == CrashKind::kPowerLossRenamesKept);
  }
}

}  // namespace reliability
