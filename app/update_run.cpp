#include "app/update_run.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <optional>
#include <system_error>

#include "app/backup.h"
#include "app/definition_processing.h"
#include "app/texts.h"
#include "definitions/errors.h"
#include "schema/engine_interface.h"
#include "schema/messages.h"

namespace app {
namespace {

// The absolute form of `path`, as the operator should see it in a message.
std::string FullPath(const std::string& path) {
  std::error_code error;
  const std::filesystem::path full = std::filesystem::absolute(path, error);
  return error ? path : full.lexically_normal().string();
}

bool WriteAll(int fd, const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

UpdateRun::UpdateRun(schema::TTable& table, std::string database_folder)
    : UpdateRun(table, std::move(database_folder), RunOptions()) {}

UpdateRun::UpdateRun(schema::TTable& table, std::string database_folder, DefinitionStep step)
    : table_(table), database_folder_(std::move(database_folder)), step_(std::move(step)) {}

UpdateRun::UpdateRun(schema::TTable& table, std::string database_folder, RunOptions options)
    : table_(table), database_folder_(std::move(database_folder)), options_(std::move(options)) {}

void UpdateRun::Execute() {
  // Every run starts from an empty log, also after an earlier failed run.
  log_.clear();
  results_.clear();
  current_ = LineResult();
  table_.SetDatabaseName(database_folder_);
  schema::SetProgramFolder(database_folder_);
  schema::SetDefaultFolder(database_folder_);

  // The log goes to the current working directory, not the database folder.
  const std::string log_path =
      options_.log_path.empty() ? std::string("./") + kLogFileName : options_.log_path;
  const std::vector<std::string> lines =
      definitions::LoadLines(database_folder_ + definitions::kDefinitionFileName);
  CheckLogPlace(log_path, !options_.plan);
  std::optional<FamilyBackup> backup;
  if (!options_.plan && !options_.backup_folder.empty()) backup.emplace(options_.backup_folder);
  const std::size_t count = lines.size();
  for (std::size_t i = 0; i < count; ++i) {
    if (!definitions::IsDefinitionLine(lines[i])) continue;
    current_ = LineResult();
    current_.line_number = static_cast<int>(i) + 1;
    current_.definition = definitions::ParseDefinition(lines[i]);
    schema::ShowStatus(StatusCaption(current_.definition));
    if (step_)
      step_(current_.definition, table_, log_);
    else
      ProcessDefinition(current_.definition, table_, log_, &current_.outcome,
                        backup ? &*backup : nullptr);
    results_.push_back(current_);
    if (options_.on_line) options_.on_line(current_);
  }
  current_ = LineResult();

  if (options_.plan) return;
  SaveLog(log_path, log_);
  schema::ShowMessage(kClosingMessage);
}

bool UpdateRun::SomeLineFailed() const {
  for (const LineResult& r : results_)
    if (r.outcome.failed || r.outcome.script_missing) return true;
  return false;
}

void CheckLogPlace(const std::string& path, bool create) {
  const std::string shown = FullPath(path);
  struct stat st;
  if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
    throw definitions::EFileError::CannotCreate(shown, EISDIR);
  if (!create) {
    const std::string folder = std::filesystem::path(shown).parent_path().string();
    if (::access(folder.empty() ? "." : folder.c_str(), W_OK | X_OK) != 0)
      throw definitions::EFileError::CannotCreate(shown, errno);
    return;
  }
  const std::string scratch = path + "." + std::to_string(::getpid()) + ".check";
  const int fd = ::open(scratch.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) throw definitions::EFileError::CannotCreate(shown, errno);
  ::close(fd);
  ::unlink(scratch.c_str());
}

std::string StatusCaption(const definitions::FieldDefinition& definition) {
  return definition.table_name + " - " + definition.field_name + " - " + definition.type_text +
         " - " + definition.size_text;
}

void SaveLog(const std::string& path, const std::vector<std::string>& entries) {
  std::string bytes;
  for (const std::string& entry : entries) bytes += entry + "\r\n";

  // The new log is written beside the old one and renamed over it, so a
  // failure never leaves a partial log.
  const std::string shown = FullPath(path);
  const std::string temporary = path + "." + std::to_string(::getpid()) + ".tmp";
  ::unlink(temporary.c_str());  // a leftover of an interrupted run
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) throw definitions::EFileError::CannotCreate(shown, errno);
  if (!WriteAll(fd, bytes) || ::fsync(fd) != 0) {
    const int error = errno;
    ::close(fd);
    ::unlink(temporary.c_str());
    throw definitions::EFileError::CannotWrite(shown, error);
  }
  if (::close(fd) != 0) {
    const int error = errno;
    ::unlink(temporary.c_str());
    throw definitions::EFileError::CannotWrite(shown, error);
  }
  if (::rename(temporary.c_str(), path.c_str()) != 0) {
    const int error = errno;
    ::unlink(temporary.c_str());
    throw definitions::EFileError::CannotCreate(shown, error);
  }
}

std::string ErrorDisplayText(std::string_view message) {
  std::string text(message);
  if (!text.empty() && static_cast<unsigned char>(text.back()) > '.') text += '.';
  return text;
}

}  // namespace app
