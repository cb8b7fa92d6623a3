#include "engine/table/family.h"

#include <algorithm>
#include <cctype>

#include "engine/format/text.h"
#include "engine/io/file_system.h"

namespace engine {

namespace {

bool IsHex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

}  // namespace

std::vector<std::string> FamilyFiles::All() const {
  std::vector<std::string> all;
  for (const std::string* p : {&db, &mb, &px, &val})
    if (!p->empty()) all.push_back(*p);
  all.insert(all.end(), indexes.begin(), indexes.end());
  return all;
}

namespace {

// True when `extension` (with the dot, any case) belongs to a table family:
// .DB .MB .PX .VAL .Xnn .Ynn .XGn .YGn (n hexadecimal digits).
bool IsFamilyExtension(const std::string& extension) {
  std::string e = AsciiLower(extension);
  if (e == ".db" || e == ".mb" || e == ".px" || e == ".val") return true;
  if (e.size() == 4 && (e[1] == 'x' || e[1] == 'y')) {
    if (e[2] == 'g') return IsHex(e[3]);
    return IsHex(e[2]) && IsHex(e[3]);
  }
  return false;
}

}  // namespace

Result CheckTableName(const std::string& name, std::string* stem) {
  if (name.empty()) return Result::Error(Code::kInvalidParameter, "Table name is empty.");
  if (name.find('/') != std::string::npos || name.find('\\') != std::string::npos)
    return Result::Error(Code::kInvalidParameter, "Table name must not hold a folder: " + name);
  std::string s = name;
  if (s.size() > 3 && AsciiLower(s.substr(s.size() - 3)) == ".db") s.resize(s.size() - 3);
  if (s.empty() || s == "." || s == "..")
    return Result::Error(Code::kInvalidParameter, "Table name is not valid: " + name);
  if (stem != nullptr) *stem = s;
  return Result::Ok();
}

std::string BaseName(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string FolderPath(const std::string& folder) {
  if (folder.empty()) return "./";
  if (folder.back() == '/') return folder;
  return folder + "/";
}

Result CheckFamilyReplaceable(FileSystem& fs, const FamilyFiles& family) {
  std::vector<std::string> entries;
  ENGINE_RETURN_IF_ERROR(fs.ListDir(family.folder, &entries));
  std::sort(entries.begin(), entries.end());
  for (const std::string& entry : entries) {
    const std::size_t dot = entry.rfind('.');
    if (dot == std::string::npos || !EqualIgnoringCase(entry.substr(0, dot), family.name) ||
        !IsFamilyExtension(entry.substr(dot)))
      continue;
    const std::string path = family.folder + entry;
    FileAttributes a;
    ENGINE_RETURN_IF_ERROR(fs.GetAttributes(path, &a));
    if (a.kind == FileAttributes::Kind::kLink)
      return Result::Error(Code::kNotSupported, "File: " + path,
                           "is a symbolic link; the table is only changed where its files "
                           "really are (put the file itself in place of the link)");
    if (a.kind != FileAttributes::Kind::kFile)
      return Result::Error(Code::kUnknownFile, "File: " + path,
                           "has a table file's name but is not a regular file");
  }
  return Result::Ok();
}

Result FindFamily(FileSystem& fs, const std::string& folder, const std::string& name,
                  FamilyFiles* out, std::vector<std::string>* listed) {
  std::string stem;
  ENGINE_RETURN_IF_ERROR(CheckTableName(name, &stem));
  FamilyFiles f;
  f.folder = FolderPath(folder);
  f.name = stem;
  std::vector<std::string> found;
  std::vector<bool> regular;
  // Every family file's name is the stem, a dot and the extension.
  ENGINE_RETURN_IF_ERROR(fs.ListDirPrefixFiles(f.folder, stem + ".", &found, &regular));
  if (listed != nullptr) *listed = found;
  std::vector<std::pair<std::string, bool>> entries;  // name, a regular file
  for (std::size_t i = 0; i < found.size(); ++i)
    entries.emplace_back(std::move(found[i]), i < regular.size() && regular[i]);
  std::sort(entries.begin(), entries.end());
  const std::string want = AsciiLower(stem);
  std::vector<std::pair<std::string, std::string>> seen;  // lower-case name, name on disk
  for (const auto& [entry, is_file] : entries) {
    std::size_t dot = entry.rfind('.');
    if (dot == std::string::npos || AsciiLower(entry.substr(0, dot)) != want) continue;
    std::string ext = entry.substr(dot);
    if (!IsFamilyExtension(ext)) continue;
    std::string low = AsciiLower(entry);
    for (const auto& [l, original] : seen) {
      if (l == low)
        return Result::Error(Code::kNameNotUnique, "File: " + f.folder + original,
                             "File: " + f.folder + entry +
                                 " (two table files whose names differ only in letter case)");
    }
    seen.emplace_back(low, entry);
    std::string path = f.folder + entry;
    if (!is_file) continue;
    std::string e = AsciiLower(ext);
    if (e == ".db") {
      f.db = path;
    } else if (e == ".mb") {
      f.mb = path;
    } else if (e == ".px") {
      f.px = path;
    } else if (e == ".val") {
      f.val = path;
    } else {
      f.indexes.push_back(path);
    }
  }
  *out = std::move(f);
  return Result::Ok();
}

}  // namespace engine
