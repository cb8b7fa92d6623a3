// The backup on Windows, with the same layout and promises as the POSIX
// form (backup.cpp), made with the system's own calls on UTF-16 paths.
//
// Windows has no calls relative to an open folder, so the folders are held
// in place instead: the backup place, this run's folder and each table
// folder are opened as soon as they are checked or made, without
// FILE_SHARE_DELETE, and stay open while they are used. Nobody can rename,
// remove or replace a folder held that way, so a path through them reaches
// what was checked or made. The place may not be a reparse point (a
// symbolic link or a junction), every folder and file made in it is new
// (CreateDirectoryW and CREATE_NEW fail on anything already there, a link
// too), and a handle that turns out to be a reparse point is refused; so no
// link is followed and nothing that was there is written or removed.
//
// A family file is opened without FILE_SHARE_DELETE as well, so that its
// name cannot be swapped while it is kept: a hard link (CreateHardLinkW) is
// made to that name and checked to be the same file; where the volume
// refuses links (FAT, another volume, some shares) the open file is copied
// and the copy flushed (FlushFileBuffers). The manifest is written under a
// scratch name, flushed and moved to MANIFEST.txt with
// MOVEFILE_WRITE_THROUGH, which returns once the move is on the disk; NTFS
// logs changes of a folder in order, so the folders and links made before it
// are on the disk with it. A table folder with a MANIFEST.txt is therefore
// whole. The run folder that kept nothing is removed through its own handle
// (a delete disposition, which the system refuses for a folder that is not
// empty).
#include <windows.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "app/backup.h"
#include "app/backup_layout.h"
#include "app/sha256.h"
#include "definitions/errors.h"
#include "engine/format/text.h"
#include "engine/io/file_system.h"
#include "engine/io/windows_text.h"
#include "engine/table/family.h"
#include "schema/engine_interface.h"

namespace app {
namespace {

namespace fs = std::filesystem;
using engine::BaseName;

using engine::Narrow;
using engine::SystemText;

// The program's paths are Windows-1252; the system's are UTF-16.
std::wstring Wide(const std::string& path) { return engine::WidePath(path); }

constexpr const char* kManifestScratch = "MANIFEST.~new";

std::string LastError() { return SystemText(GetLastError()); }

class Handle {
 public:
  explicit Handle(HANDLE handle = INVALID_HANDLE_VALUE) : handle_(handle) {}
  ~Handle() {
    if (ok()) CloseHandle(handle_);
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  bool ok() const { return handle_ != INVALID_HANDLE_VALUE && handle_ != nullptr; }
  HANDLE get() const { return handle_; }
  HANDLE release() {
    HANDLE handle = handle_;
    handle_ = INVALID_HANDLE_VALUE;
    return handle;
  }

 private:
  HANDLE handle_;
};

// What a handle is: a reparse point (as opened, not followed), a folder or
// a file; kind kOther when the system does not say.
struct Facts {
  enum class Kind { kOther, kLink, kFolder, kFile } kind = Kind::kOther;
  DWORD volume = 0;
  DWORD index_high = 0;
  DWORD index_low = 0;
};

Facts FactsOf(HANDLE handle) {
  Facts facts;
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(handle, &info)) return facts;
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0)
    facts.kind = Facts::Kind::kLink;
  else if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
    facts.kind = Facts::Kind::kFolder;
  else
    facts.kind = Facts::Kind::kFile;
  facts.volume = info.dwVolumeSerialNumber;
  facts.index_high = info.nFileIndexHigh;
  facts.index_low = info.nFileIndexLow;
  return facts;
}

bool SameFile(const Facts& a, const Facts& b) {
  return a.kind != Facts::Kind::kOther && b.kind != Facts::Kind::kOther && a.volume == b.volume &&
         a.index_high == b.index_high && a.index_low == b.index_low;
}

// Opens the folder `path` to be held: others may read and write in it but
// neither rename nor remove it. The entry itself, a link is not followed.
// `extra` adds access (DELETE, for this run's own folder).
HANDLE HoldFolder(const std::wstring& path, DWORD extra = 0) {
  return CreateFileW(path.c_str(), FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES | SYNCHRONIZE | extra,
                     FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                     FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
}

// The identity of what `path` leads to (links followed), for comparisons.
bool IdentityOf(const std::wstring& path, Facts* facts) {
  Handle h(CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES,
                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                       OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!h.ok()) return false;
  *facts = FactsOf(h.get());
  return facts->kind != Facts::Kind::kOther;
}

void WriteAll(HANDLE file, const char* data, std::size_t size, const std::string& path) {
  while (size > 0) {
    const DWORD piece = static_cast<DWORD>(std::min<std::size_t>(size, 1u << 30));
    DWORD put = 0;
    if (!WriteFile(file, data, piece, &put, nullptr) || put == 0)
      throw definitions::EFileError::CannotWrite(path, LastError());
    data += put;
    size -= put;
  }
}

// Creates the file `path`, which must not exist yet (a link there counts),
// writes `text` and flushes it.
void WriteNewFile(const std::wstring& path, const std::string& text, const std::string& shown) {
  Handle file(CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                          FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!file.ok()) throw definitions::EFileError::CannotCreate(shown, LastError());
  WriteAll(file.get(), text.data(), text.size(), shown);
  if (!FlushFileBuffers(file.get())) throw definitions::EFileError::CannotWrite(shown, LastError());
}

// The first bytes (at most `limit`) of the regular file `path`; empty when
// it is anything else (a link is not followed).
std::string ReadStart(const std::wstring& path, std::size_t limit) {
  Handle file(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                          OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!file.ok() || FactsOf(file.get()).kind != Facts::Kind::kFile) return {};
  std::string bytes(limit, '\0');
  DWORD got = 0;
  if (!ReadFile(file.get(), bytes.data(), static_cast<DWORD>(limit), &got, nullptr)) got = 0;
  bytes.resize(got);
  return bytes;
}

// A table folder of an earlier version's backup: a real folder holding a
// MANIFEST.txt that begins with the header this program writes.
bool IsOldTableBackup(const std::wstring& path) {
  Handle dir(HoldFolder(path));
  return dir.ok() && FactsOf(dir.get()).kind == Facts::Kind::kFolder &&
         IsManifest(ReadStart(path + L"\\" + Wide(kManifestName), 64));
}

// The names in the folder `dir` (without "." and "..").
std::vector<std::wstring> Names(const std::wstring& dir, const std::string& shown) {
  std::vector<std::wstring> names;
  WIN32_FIND_DATAW found;
  HANDLE find = FindFirstFileExW((dir + L"\\*").c_str(), FindExInfoBasic, &found,
                                 FindExSearchNameMatch, nullptr, 0);
  if (find == INVALID_HANDLE_VALUE) {
    if (GetLastError() == ERROR_FILE_NOT_FOUND) return names;
    throw Refused(shown, LastError());
  }
  do {
    const std::wstring name = found.cFileName;
    if (name != L"." && name != L"..") names.push_back(name);
  } while (FindNextFileW(find, &found));
  const DWORD error = GetLastError();
  FindClose(find);
  if (error != ERROR_NO_MORE_FILES) throw Refused(shown, SystemText(error));
  return names;
}

// The path the system reached through `path`, links resolved, without the
// "\\?\" it begins with; empty when it cannot be opened.
std::wstring ResolvedPath(const std::wstring& path) {
  Handle h(CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES,
                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                       OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!h.ok()) return {};
  std::wstring resolved(32768, L'\0');
  const DWORD n =
      GetFinalPathNameByHandleW(h.get(), resolved.data(), static_cast<DWORD>(resolved.size()), 0);
  if (n == 0 || n >= resolved.size()) return {};
  resolved.resize(n);
  if (resolved.rfind(L"\\\\?\\UNC\\", 0) == 0) return L"\\\\" + resolved.substr(8);
  if (resolved.rfind(L"\\\\?\\", 0) == 0) return resolved.substr(4);
  return resolved;
}

// Whether the folder `inner` is `outer` or lies inside it, judged by the
// identity of each folder from `inner` (links resolved) up to the root of
// its volume, so that a link or a second name of the database folder is
// seen as well.
bool IsSameOrInside(const std::wstring& inner, const std::wstring& outer) {
  Facts target;
  if (!IdentityOf(outer, &target)) return false;
  const std::wstring resolved = ResolvedPath(inner);
  if (resolved.empty()) return false;
  fs::path at = resolved;
  for (;;) {
    Facts here;
    if (IdentityOf(at.wstring(), &here) && SameFile(here, target)) return true;
    if (!at.has_relative_path() || at.parent_path() == at) return false;
    at = at.parent_path();
  }
}

// Now in UTC as YYYYMMDD-HHMMSS.
std::string StartTime() {
  SYSTEMTIME now;
  GetSystemTime(&now);
  char text[32];
  std::snprintf(text, sizeof text, "%04u%02u%02u-%02u%02u%02u", now.wYear, now.wMonth, now.wDay,
                now.wHour, now.wMinute, now.wSecond);
  return text;
}

// Copies the open file `from` (from its start) to the new file `to`.
void CopyInto(HANDLE from, const std::wstring& to, const std::string& shown) {
  Handle out(CreateFileW(to.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                         FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!out.ok()) throw definitions::EFileError::CannotCreate(shown, LastError());
  LARGE_INTEGER start{};
  if (!SetFilePointerEx(from, start, nullptr, FILE_BEGIN))
    throw definitions::EFileError::CannotWrite(shown, LastError());
  std::vector<char> buffer(1 << 20);
  for (;;) {
    DWORD got = 0;
    if (!ReadFile(from, buffer.data(), static_cast<DWORD>(buffer.size()), &got, nullptr))
      throw definitions::EFileError::CannotWrite(shown, LastError());
    if (got == 0) break;
    WriteAll(out.get(), buffer.data(), got, shown);
  }
  if (!FlushFileBuffers(out.get())) throw definitions::EFileError::CannotWrite(shown, LastError());
}

// The SHA-256 of the regular file `path` in lower-case hexadecimal, and its
// size.
void HashFile(const std::wstring& path, const std::string& shown, std::string* hash,
              std::uintmax_t* size) {
  // A link is the table's own file, which the run has open for writing.
  Handle file(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                          OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_SEQUENTIAL_SCAN,
                          nullptr));
  if (!file.ok()) throw definitions::EFileError::CannotOpen(shown, LastError());
  Sha256 sha;
  std::vector<char> buffer(1 << 20);
  *size = 0;
  for (;;) {
    DWORD got = 0;
    if (!ReadFile(file.get(), buffer.data(), static_cast<DWORD>(buffer.size()), &got, nullptr))
      throw definitions::EFileError::CannotOpen(shown, LastError());
    if (got == 0) break;
    sha.Add(buffer.data(), got);
    *size += got;
  }
  *hash = sha.HexDigest();
}

bool IsMissing(DWORD error) {
  return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
}

}  // namespace

FamilyBackup::FamilyBackup(const std::string& place, const std::string& database) {
  std::string shown = place;
  while (shown.size() > 1 && (shown.back() == '/' || shown.back() == '\\') &&
         shown[shown.size() - 2] != ':')
    shown.pop_back();
  const std::wstring wide = Wide(shown);
  const std::wstring database_folder = Wide(database.empty() ? "." : database);
  DWORD attributes = GetFileAttributesW(wide.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    const DWORD error = GetLastError();
    if (!IsMissing(error)) throw Refused(shown, SystemText(error));
    // Judged on the nearest folder that exists, before anything is made.
    std::error_code failed;
    fs::path existing = fs::absolute(fs::path(wide), failed);
    if (failed) throw Refused(shown, failed.message());
    while (existing.has_relative_path() && !fs::exists(existing, failed))
      existing = existing.parent_path();
    if (IsSameOrInside(existing.wstring(), database_folder))
      throw Refused(shown, "It is the database folder or inside it.");
    fs::create_directories(fs::path(wide), failed);
    if (failed) throw Refused(shown, failed.message());
    attributes = GetFileAttributesW(wide.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) throw Refused(shown, LastError());
  }
  if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0)
    throw Refused(shown, "It is a symbolic link or a junction.");
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) throw Refused(shown, "It is not a folder.");
  Handle dir(HoldFolder(wide));
  if (!dir.ok()) throw Refused(shown, LastError());
  // What was checked by name is what is held: a link swapped in between is
  // seen here.
  if (FactsOf(dir.get()).kind != Facts::Kind::kFolder)
    throw Refused(shown, "It is a symbolic link or a junction.");
  if (IsSameOrInside(wide, database_folder))
    throw Refused(shown, "It is the database folder or inside it.");

  // Only this program's backups may be there: nothing else is ever touched,
  // but a folder of other files is most likely a wrong argument.
  const std::vector<std::wstring> names = Names(wide, shown);
  if (!IsMark(ReadStart(wide + L"\\" + Wide(kMarkName), 256))) {
    for (const std::wstring& name : names)
      if (!IsOldTableBackup(wide + L"\\" + name)) throw HoldsOther(shown, Narrow(name));
    const std::string mark = shown + "/" + kMarkName;
    try {
      WriteNewFile(Wide(mark), kMarkText, mark);
    } catch (const definitions::EFileError& e) {
      throw Refused(shown, e.what());
    }
  }

  const std::string start = StartTime();
  for (int n = 1;; ++n) {
    run_name_ = RunName(start, n);
    if (CreateDirectoryW((wide + L"\\" + Wide(run_name_)).c_str(), nullptr)) break;
    const DWORD error = GetLastError();
    if (error != ERROR_ALREADY_EXISTS || n == 1000) throw Refused(shown, SystemText(error));
  }
  folder_ = shown + "/" + run_name_ + "/";
  Handle run(HoldFolder(Wide(folder_), DELETE));
  if (!run.ok()) throw Refused(shown, LastError());
  if (FactsOf(run.get()).kind != Facts::Kind::kFolder)
    throw Refused(shown, "\"" + run_name_ + "\" was replaced by a link while it was made.");
  run_handle_ = run.release();
  place_handle_ = dir.release();
}

FamilyBackup::~FamilyBackup() {
  if (run_handle_ != nullptr) {
    // Only an empty folder can be removed, and this one is this run's own.
    if (!made_) {
      FILE_DISPOSITION_INFO remove{TRUE};
      (void)SetFileInformationByHandle(run_handle_, FileDispositionInfo, &remove, sizeof remove);
    }
    CloseHandle(run_handle_);
  }
  if (place_handle_ != nullptr) CloseHandle(place_handle_);
}

void FamilyBackup::Keep(const std::string& database, const std::string& table) {
  const std::string key = engine::AsciiLower(table);
  if (kept_.count(key) != 0) return;
  engine::FamilyFiles family;
  schema::Check(engine::FindFamily(engine::DefaultFileSystem(), database, table, &family));
  const std::string target = folder_ + table + "/";
  if (table.empty() || table == "." || table == ".." ||
      table.find_first_of("/\\:*?\"<>|") != std::string::npos)
    throw definitions::EFileError::CannotCreate(target, "Not a table name");
  const std::wstring folder = Wide(folder_ + table);
  // A new folder in this run's own folder: nothing there is ever replaced.
  if (!CreateDirectoryW(folder.c_str(), nullptr))
    throw definitions::EFileError::CannotCreate(target, LastError());
  made_ = true;
  Handle dir(HoldFolder(folder));
  if (!dir.ok() || FactsOf(dir.get()).kind != Facts::Kind::kFolder)
    throw definitions::EFileError::CannotCreate(target, dir.ok() ? "Not a folder" : LastError());
  std::string manifest = kManifestHeader;
  for (const std::string& path : family.All()) {
    const std::string name = BaseName(path);
    const std::string kept = target + name;
    const std::wstring wide_kept = folder + L"\\" + Wide(name);
    // Held so that nobody renames or replaces it until it is kept.
    Handle from(CreateFileW(Wide(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                            nullptr, OPEN_EXISTING,
                            FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
    if (!from.ok()) throw definitions::EFileError::CannotOpen(path, LastError());
    const Facts source = FactsOf(from.get());
    if (source.kind != Facts::Kind::kFile)
      throw definitions::EFileError::CannotOpen(path, "Not a file");
    bool linked = false;
    if (path != family.mb && CreateHardLinkW(wide_kept.c_str(), Wide(path).c_str(), nullptr)) {
      Facts link;
      if (!IdentityOf(wide_kept, &link) || !SameFile(link, source))
        throw definitions::EFileError::CannotCreate(kept, "The link does not lead to the table");
      linked = true;
    }
    if (!linked) CopyInto(from.get(), wide_kept, kept);
    std::string hash;
    std::uintmax_t size = 0;
    HashFile(wide_kept, kept, &hash, &size);
    manifest += name + "\t" + std::to_string(size) + "\t" + hash + "\n";
  }
  const std::wstring scratch = folder + L"\\" + Wide(kManifestScratch);
  WriteNewFile(scratch, manifest, target + kManifestScratch);
  if (!MoveFileExW(scratch.c_str(), (folder + L"\\" + Wide(kManifestName)).c_str(),
                   MOVEFILE_WRITE_THROUGH))
    throw definitions::EFileError::CannotCreate(target + kManifestName, LastError());
  kept_.insert(key);
}

void FamilyBackup::Created(const std::string& table) { kept_.insert(engine::AsciiLower(table)); }

}  // namespace app
