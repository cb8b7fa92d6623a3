#include "app/update_run.h"

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "app/backup.h"
#include "app/definition_processing.h"
#include "app/platform.h"
#include "app/secrets.h"
#include "app/texts.h"
#include "definitions/errors.h"
#include "engine/format/text.h"
#include "engine/io/file_system.h"
#include "engine/io/whole_file.h"
#include "engine/progress.h"
#include "schema/engine_interface.h"
#include "schema/messages.h"
#include "schema/text_file.h"

namespace app {
namespace {

// The absolute form of `path`, as the operator should see it in a message.
std::string FullPath(const std::string& path) {
  std::error_code error;
  const std::filesystem::path full = std::filesystem::absolute(path, error);
  return error ? path : full.lexically_normal().string();
}

// The system's or the fault layer's own words: the last line of an engine
// error ("No such file or directory").
std::string Reason(const engine::Result& r) {
  const std::string& message = r.message();
  const std::size_t eol = message.rfind('\n');
  return eol == std::string::npos ? message : message.substr(eol + 1);
}

// Removes the "<log>.<pid><suffix>" files (".tmp": the new log, ".check":
// the probe of its place) of processes that no longer run, a run killed
// while it wrote them, and of this one; those of live processes stay.
void RemoveDeadLogLeftovers(engine::FileSystem& fs, const std::string& folder,
                            const std::string& log_name, const std::string& suffix) {
  std::vector<std::string> names;
  if (!fs.ListDir(folder, &names).ok()) return;
  const std::string prefix = log_name + ".";
  for (const std::string& name : names) {
    if (name.size() <= prefix.size() + suffix.size() || name.rfind(prefix, 0) != 0 ||
        name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0)
      continue;
    const std::string digits =
        name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
    if (digits.size() > 9 || digits.find_first_not_of("0123456789") != std::string::npos) continue;
    if (!ProcessIsGone(std::stol(digits))) continue;
    const std::string leftover =
        (folder.empty() || folder.back() == '/' ? folder : folder + "/") + name;
    engine::FileAttributes entry;
    if (fs.GetAttributes(leftover, &entry).ok() &&
        entry.kind != engine::FileAttributes::Kind::kDirectory)
      (void)fs.Remove(leftover);
  }
}

// Forgets the session's passwords (overwriting them) however the run ends,
// and keeps core dumps off while the run may hold one.
class SessionPasswordsScope {
 public:
  SessionPasswordsScope() { schema::ClearSessionPasswords(); }
  ~SessionPasswordsScope() { schema::ClearSessionPasswords(); }
  SessionPasswordsScope(const SessionPasswordsScope&) = delete;
  SessionPasswordsScope& operator=(const SessionPasswordsScope&) = delete;

 private:
  CoreDumpsOff no_core_;
};

// Makes sure a log can be created at `path`: creates and removes a scratch
// file beside it through the engine's file layer (a plan's overlay only
// asks the system whether it could, and keeps the disk as it is). Throws
// EFileError "Cannot create file "FULL PATH". <reason>" as SaveLog would.
void CheckLogPlace(const std::string& path) {
  const std::string shown = FullPath(path);
  if (engine::DefaultFileSystem().IsDir(path))
    throw definitions::EFileError::CannotCreate(shown, EISDIR);
  engine::FileSystem& fs = engine::DefaultFileSystem();
  const std::size_t slash = path.rfind('/');
  RemoveDeadLogLeftovers(fs, slash == std::string::npos ? "." : path.substr(0, slash + 1),
                         path.substr(slash == std::string::npos ? 0 : slash + 1), ".check");
  const std::string scratch = path + "." + std::to_string(ThisProcessId()) + ".check";
  std::unique_ptr<engine::File> file;
  const engine::Result r = fs.Open(scratch, engine::OpenMode::kCreateNew, &file);
  if (!r.ok()) throw definitions::EFileError::CannotCreate(shown, Reason(r));
  file.reset();
  (void)fs.Remove(scratch);
}

// T + " - " + F + " - " + Y + " - " + S, nothing trimmed.
std::string StatusCaption(const definitions::FieldDefinition& definition) {
  constexpr std::string_view kBetween = " - ";
  std::string caption;
  caption.reserve(definition.table_name.size() + definition.field_name.size() +
                  definition.type_text.size() + definition.size_text.size() + 3 * kBetween.size());
  caption.append(definition.table_name).append(kBetween).append(definition.field_name);
  caption.append(kBetween).append(definition.type_text).append(kBetween);
  caption.append(definition.size_text);
  return caption;
}

}  // namespace

schema::TextFileLimits DefinitionFileLimits() {
  schema::TextFileLimits limits;
  limits.max_bytes = kMaxDefinitionFileBytes;
  return limits;
}

std::string DefinitionFilePath(const std::string& folder) {
  const std::string name = definitions::kDefinitionFileName;
  std::vector<std::string> entries;
  // A folder that cannot be listed leaves the name as it is: reading the
  // file then says what is wrong.
  if (!engine::DefaultFileSystem()
           .ListDirPrefix(folder.empty() ? "./" : folder, name, &entries)
           .ok())
    entries.clear();
  std::vector<std::string> found;
  for (const std::string& entry : entries)
    if (engine::EqualIgnoringCase(entry, name)) found.push_back(entry);
  if (found.empty()) return folder + name;
  std::sort(found.begin(), found.end());
  if (found.size() > 1)
    throw definitions::EFileError::CannotOpen(
        FullPath(folder + found[0]), "Another file differs from it only in letter case: \"" +
                                         FullPath(folder + found[1]) + "\". Keep one of the two");
  return folder + found[0];
}

UpdateRun::UpdateRun(schema::TTable& table, std::string database_folder)
    : UpdateRun(table, std::move(database_folder), RunOptions()) {}

UpdateRun::UpdateRun(schema::TTable& table, std::string database_folder, DefinitionStep step)
    : table_(table), database_folder_(std::move(database_folder)), step_(std::move(step)) {}

UpdateRun::UpdateRun(schema::TTable& table, std::string database_folder, RunOptions options)
    : table_(table), database_folder_(std::move(database_folder)), options_(std::move(options)) {}

void UpdateRun::Execute() {
  // Every run starts from an empty log, also after an earlier failed run.
  log_.clear();
  SessionPasswordsScope passwords;
  results_.clear();
  some_line_failed_ = false;
  current_ = LineResult();
  table_.SetDatabaseName(database_folder_);

  // The log goes to the current working directory, not the database folder.
  const std::string log_path =
      options_.log_path.empty() ? std::string("./") + kLogFileName : options_.log_path;
  const std::vector<std::string> lines = schema::LoadWindows1252Lines(
      DefinitionFilePath(database_folder_), nullptr, DefinitionFileLimits());
  CheckLogPlace(log_path);
  std::optional<FamilyBackup> backup;
  if (!options_.plan && !options_.backup_folder.empty())
    backup.emplace(options_.backup_folder, database_folder_);
  const std::size_t count = lines.size();
  const auto definition_lines = static_cast<std::size_t>(
      std::count_if(lines.begin(), lines.end(), definitions::IsDefinitionLine));
  log_.reserve(definition_lines);  // about one entry a line
  if (options_.keep_results) results_.reserve(definition_lines);
  HeldTables held;
  // However the run ends, captions held back are shown before the kept
  // tables are let go of.
  struct ShowHeldStatusFirst {
    ~ShowHeldStatusFirst() { schema::ShowHeldStatus(); }
  };
  const ShowHeldStatusFirst show_held_status;
  for (std::size_t i = 0; i < count; ++i) {
    if (!definitions::IsDefinitionLine(lines[i])) continue;
    current_ = LineResult();
    current_.line_number = static_cast<int>(i) + 1;
    current_.definition = definitions::ParseDefinition(lines[i]);
    // A stop requested during the line before ends the run here.
    if (engine::StopRequested())
      schema::Check(engine::InterruptedError("Stopped before this line."));
    schema::ShowStatus(StatusCaption(current_.definition));
    if (step_)
      step_(current_.definition, table_, log_);
    else
      ProcessDefinition(current_.definition, table_, log_, &current_.outcome,
                        backup ? &*backup : nullptr, &held);
    if (current_.outcome.failed || current_.outcome.script_missing) some_line_failed_ = true;
    if (!options_.keep_results) {
      if (options_.on_line) options_.on_line(current_);
    } else if (options_.on_line) {
      results_.push_back(current_);
      options_.on_line(current_);
    } else {
      results_.push_back(std::move(current_));
    }
  }
  current_ = LineResult();
  schema::ShowHeldStatus();
  held.ReleaseAll();

  if (options_.plan) return;
  SaveLog(log_path, log_);
  schema::ShowMessage(kClosingMessage);
}

bool UpdateRun::SomeLineFailed() const { return some_line_failed_; }

void SaveLog(const std::string& path, const std::vector<std::string>& entries) {
  std::size_t size = 0;
  for (const std::string& entry : entries) size += entry.size() + 2;
  std::string bytes;
  bytes.reserve(size);
  for (const std::string& entry : entries) bytes.append(entry).append("\r\n");

  // The new log is written beside the old one and renamed over it, so a
  // failure never leaves a partial log; the new file gets the mode any new
  // file of the user gets.
  engine::FileSystem& fs = engine::DefaultFileSystem();
  const std::string shown = FullPath(path);
  const std::size_t slash = path.rfind('/');
  const std::string folder = slash == std::string::npos ? "." : path.substr(0, slash + 1);
  const std::string temporary = path + "." + std::to_string(ThisProcessId()) + ".tmp";
  RemoveDeadLogLeftovers(fs, folder, path.substr(slash == std::string::npos ? 0 : slash + 1),
                         ".tmp");
  engine::ReplaceStep failed = engine::ReplaceStep::kNone;
  const engine::Result r = engine::ReplaceWholeFile(fs, path, temporary, bytes, &failed);
  if (r.ok()) return;
  if (failed == engine::ReplaceStep::kCreate || failed == engine::ReplaceStep::kRename)
    throw definitions::EFileError::CannotCreate(shown, Reason(r));
  throw definitions::EFileError::CannotWrite(shown, Reason(r));
}

}  // namespace app
