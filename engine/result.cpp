#include "engine/result.h"

#include <cstdio>

namespace engine {

std::string_view CodeText(Code code) {
  switch (code) {
    case Code::kOk:
      return "";
    case Code::kNoSuchTable:
      return "Table does not exist.";
    case Code::kNoSuchFile:
      return "File does not exist.";
    case Code::kUnknownFile:
      return "Cannot open file.";
    case Code::kFileBusy:
      return "Table is busy.";
    case Code::kFileLocked:
      return "File is locked.";
    case Code::kNeedExclusive:
      return "Table cannot be opened for exclusive use.";
    case Code::kKeyViolation:
      return "Key violation.";
    case Code::kIndexOutOfDate:
      return "Index is out of date.";
    case Code::kValFileInvalid:
      return ".VAL file is out of date.";
    case Code::kValFileCorrupt:
      return "Corrupt or missing .VAL file.";
    case Code::kHeaderCorrupt:
      return "Corrupt table/index header.";
    case Code::kFileCorrupt:
      return "Corrupt file - other than header.";
    case Code::kMemoCorrupt:
      return "Corrupt Memo/BLOB file.";
    case Code::kIndexCorrupt:
      return "Corrupt index.";
    case Code::kLockFileCorrupt:
      return "Corrupt lock file.";
    case Code::kBlobFileMissing:
      return "BLOB file is missing.";
    case Code::kFieldNotFound:
      return "Field not found in table.";
    case Code::kInvalidFieldName:
      return "Invalid field name.";
    case Code::kInvalidFieldType:
      return "Invalid field type.";
    case Code::kInvalidFieldDesc:
      return "Invalid field descriptor.";
    case Code::kInvalidFieldXform:
      return "Invalid field transformation.";
    case Code::kNameNotUnique:
      return "Name not unique in this context.";
    case Code::kInvalidRestructOp:
      return "invalid restructure operation.";
    case Code::kRecordTooBig:
      return "Record size is too big for table.";
    case Code::kFieldLimit:
      return "Too many fields in Table Create.";
    case Code::kIndexLimit:
      return "Too many indexes on table.";
    case Code::kPasswordRequired:
      return "Insufficient table rights for operation. Password required.";
    case Code::kInvalidPassword:
      return "Invalid password given.";
    case Code::kNoDiskSpace:
      return "Insufficient disk space.";
    case Code::kWriteError:
      return "Write failure.";
    case Code::kReadError:
      return "Read failure.";
    case Code::kFileNoAccess:
      return "Cannot access file.";
    case Code::kDirNoAccess:
      return "Cannot access directory.";
    case Code::kTableOpen:
      return "Table is open.";
    case Code::kTableReadOnly:
      return "Table is read only.";
    case Code::kNotSupported:
      return "Capability not supported.";
    case Code::kInvalidKeyword:
      return "Invalid use of keyword.";
    case Code::kIndexExists:
      return "Index already exists.";
    case Code::kNoSuchIndex:
      return "Index does not exist.";
    case Code::kNotIndexed:
      return "Table is not indexed.";
    case Code::kTableExists:
      return "Table already exists.";
    case Code::kInvalidParameter:
      return "Invalid parameter.";
    case Code::kSqlSyntax:
      return "Invalid SQL syntax.";
    case Code::kInterrupted:
      return "Operation interrupted.";
  }
  return "Unknown engine error.";
}

Result Result::Error(Code code, std::string_view detail) {
  std::string message(CodeText(code));
  if (!detail.empty()) {
    message += '\n';
    message += detail;
  }
  return Result(code, std::move(message));
}

Result Result::Error(Code code, std::string_view detail1, std::string_view detail2) {
  Result r = Error(code, detail1);
  if (!detail2.empty()) {
    r.message_ += '\n';
    r.message_ += detail2;
  }
  return r;
}

Result Result::Corrupt(Code code, std::string_view path, std::uint64_t offset,
                       std::string_view what) {
  char where[32];
  std::snprintf(where, sizeof where, "0x%llX", static_cast<unsigned long long>(offset));
  std::string detail =
      "File: " + std::string(path) + "\nOffset: " + where + ": " + std::string(what);
  return Error(code, detail);
}

}  // namespace engine
