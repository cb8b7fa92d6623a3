#include "schema/text_file.h"

#include <cerrno>

#include "definitions/definition_file.h"
#include "definitions/errors.h"
#include "engine/io/file_system.h"
#include "engine/io/whole_file.h"

namespace schema {

std::vector<std::string> LoadTextLines(const std::string& path) {
  engine::FileSystem& fs = engine::DefaultFileSystem();
  if (fs.IsDir(path)) throw definitions::EFileError::CannotOpen(path, EISDIR);
  engine::WholeFileRead how;
  how.shared_lock = true;
  std::string text;
  const engine::Result r = engine::ReadWholeFile(fs, path, &text, how);
  if (r.code() == engine::Code::kFileBusy)
    throw definitions::EFileError::CannotOpen(path, "The file is being written by another process");
  if (r.code() == engine::Code::kUnknownFile)
    throw definitions::EFileError::CannotOpen(path, "Not a regular file");
  if (!r.ok()) {
    // The system's or the fault layer's own words: the message's last line.
    const std::string& message = r.message();
    const std::size_t eol = message.rfind('\n');
    throw definitions::EFileError::CannotOpen(
        path, eol == std::string::npos ? message : message.substr(eol + 1));
  }
  return definitions::SplitLines(text);
}

}  // namespace schema
