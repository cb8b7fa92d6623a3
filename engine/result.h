// Result is what every engine function returns: a code and, when the code is
// not kOk, the engine's message text. The codes are the engine's numeric error
// codes (category * 256 + number); the texts are the engine's English texts,
// optionally followed by context lines ("\nTable: ...", "\nFile: ...").
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace engine {

enum class Code : std::uint16_t {
  kOk = 0,
  kNoSuchTable = 0x2728,        // "Table does not exist."
  kNoSuchFile = 0x2704,         // "File does not exist."
  kUnknownFile = 0x2708,        // "Cannot open file."
  kFileBusy = 0x2803,           // "Table is busy."
  kFileLocked = 0x2805,         // "File is locked."
  kNeedExclusive = 0x280D,      // "Table cannot be opened for exclusive use."
  kKeyViolation = 0x2601,       // "Key violation."
  kIndexOutOfDate = 0x2F02,     // "Index is out of date."
  kValFileInvalid = 0x2F04,     // ".VAL file is out of date."
  kValFileCorrupt = 0x2308,     // "Corrupt or missing .VAL file."
  kHeaderCorrupt = 0x2301,      // "Corrupt table/index header."
  kFileCorrupt = 0x2302,        // "Corrupt file - other than header."
  kMemoCorrupt = 0x2303,        // "Corrupt Memo/BLOB file."
  kIndexCorrupt = 0x2305,       // "Corrupt index."
  kLockFileCorrupt = 0x2306,    // "Corrupt lock file."
  kBlobFileMissing = 0x220A,    // "BLOB file is missing."
  kFieldNotFound = 0x2E48,      // "Field not found in table."
  kInvalidFieldName = 0x2736,   // "Invalid field name."
  kInvalidFieldType = 0x2710,   // "Invalid field type."
  kInvalidFieldDesc = 0x2711,   // "Invalid field descriptor."
  kInvalidFieldXform = 0x2712,  // "Invalid field transformation."
  kNameNotUnique = 0x2719,      // "Name not unique in this context."
  kInvalidRestructOp = 0x271C,  // "invalid restructure operation."
  kRecordTooBig = 0x2505,       // "Record size is too big for table."
  kFieldLimit = 0x2514,         // "Too many fields in Table Create."
  kIndexLimit = 0x250F,         // "Too many indexes on table."
  kPasswordRequired = 0x2902,   // "Insufficient table rights for operation. Password required."
  kInvalidPassword = 0x271F,    // "Invalid password given."
  kNoDiskSpace = 0x2503,        // "Insufficient disk space."
  kWriteError = 0x2402,         // "Write failure."
  kReadError = 0x2401,          // "Read failure."
  kFileNoAccess = 0x2405,       // "Cannot access file."
  kDirNoAccess = 0x2403,        // "Cannot access directory."
  kTableOpen = 0x272F,          // "Table is open."
  kTableReadOnly = 0x2A0B,      // "Table is read only."
  kNotSupported = 0x3001,       // "Capability not supported."
  kInvalidKeyword = 0x2A12,     // "Invalid use of keyword."
  kIndexExists = 0x272B,        // "Index already exists."
  kNoSuchIndex = 0x270D,        // "Index does not exist."
  kNotIndexed = 0x2A05,         // "Table is not indexed."
  kTableExists = 0x3304,        // "Table already exists."
  kInvalidParameter = 0x2502,   // "Invalid parameter." (bad argument to an engine call)
  kSqlSyntax = 0x2E05,          // SQL syntax errors; the message says where and what
  kInterrupted = 0x3F01,  // "Operation interrupted." (a stop was requested; engine/progress.h)
};

// The engine's own text for `code` (the first line of a Result's message).
std::string_view CodeText(Code code);

class [[nodiscard]] Result {
 public:
  Result() = default;  // kOk
  static Result Ok() { return Result(); }
  // An error with the code's text followed by `detail` lines (each detail is
  // appended as "\n" + detail when not empty).
  static Result Error(Code code, std::string_view detail = {});
  static Result Error(Code code, std::string_view detail1, std::string_view detail2);
  // A corrupt-file error: the code's text, then "File: " + path, then
  // "Offset: 0x..." and what is wrong.
  static Result Corrupt(Code code, std::string_view path, std::uint64_t offset,
                        std::string_view what);

  bool ok() const { return code_ == Code::kOk; }
  Code code() const { return code_; }
  const std::string& message() const { return message_; }

 private:
  Result(Code code, std::string message) : code_(code), message_(std::move(message)) {}
  Code code_ = Code::kOk;
  std::string message_;
};

// Returns from the enclosing function when `expr` is not ok.
#define ENGINE_RETURN_IF_ERROR(expr)                 \
  do {                                               \
    ::engine::Result engine_result_ = (expr);        \
    if (!engine_result_.ok()) return engine_result_; \
  } while (0)

}  // namespace engine
