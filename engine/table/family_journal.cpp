#include "engine/table/family_journal.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <thread>

#include "engine/format/text.h"
#include "engine/io/file_system.h"
#include "engine/io/whole_file.h"

namespace engine {

namespace {

constexpr char kMagic[] = "AMFAMILYJOURNAL 1\n";
constexpr std::uint64_t kMaxJournalBytes = 1 << 20;

std::string Join(const std::string& folder, const std::string& name) {
  if (folder.empty() || folder.back() == '/') return folder + name;
  return folder + "/" + name;
}

std::uint32_t Fnv1a(const std::string& bytes) {
  std::uint32_t h = 2166136261u;
  for (unsigned char c : bytes) {
    h ^= c;
    h *= 16777619u;
  }
  return h;
}

// A name stored in the journal must stay inside the folder and fit one line.
bool ValidName(const std::string& name) {
  if (name.empty() || name == "." || name == "..") return false;
  for (char c : name)
    if (c == '/' || c == '\n' || c == '\t' || c == '\0') return false;
  return true;
}

struct Journal {
  std::vector<FamilyRename> renames;
  std::vector<std::string> removals;
};

std::string EncodeJournal(const Journal& journal) {
  std::string entries;
  for (const FamilyRename& r : journal.renames) entries += "R " + r.from + "\t" + r.to + "\n";
  for (const std::string& name : journal.removals) entries += "D " + name + "\n";
  return SealJournal(std::move(entries));
}

// False when `text` is not a complete journal (torn or never finished).
bool DecodeJournal(const std::string& text, Journal* out) {
  const std::string magic = kMagic;
  if (text.compare(0, magic.size(), magic) != 0) return false;
  std::size_t pos = magic.size();
  Journal journal;
  while (pos < text.size()) {
    const std::size_t eol = text.find('\n', pos);
    if (eol == std::string::npos) return false;
    const std::string line = text.substr(pos, eol - pos);
    if (line.rfind("END ", 0) == 0) {
      char expected[64];
      std::snprintf(expected, sizeof expected, "END %zu %08x",
                    journal.renames.size() + journal.removals.size(), Fnv1a(text.substr(0, pos)));
      if (line != expected || eol + 1 != text.size()) return false;
      *out = std::move(journal);
      return true;
    }
    if (line.rfind("R ", 0) == 0) {
      const std::size_t tab = line.find('\t');
      if (tab == std::string::npos) return false;
      FamilyRename r{line.substr(2, tab - 2), line.substr(tab + 1)};
      if (!ValidName(r.from) || !ValidName(r.to)) return false;
      journal.renames.push_back(std::move(r));
    } else if (line.rfind("D ", 0) == 0) {
      std::string name = line.substr(2);
      if (!ValidName(name)) return false;
      journal.removals.push_back(std::move(name));
    } else {
      return false;
    }
    pos = eol + 1;
  }
  return false;
}

// When a step of a replacement runs (ApplyJournal), by the extension of the
// file it puts in place or removes.
int StepRank(const std::string& name, bool removal) {
  const std::size_t dot = name.rfind('.');
  const std::string ext = dot == std::string::npos ? std::string() : AsciiLower(name.substr(dot));
  const bool index = ext.size() == 4 && (ext[1] == 'x' || ext[1] == 'y');
  if (removal) return index ? 0 : 7;
  if (ext == ".mb") return 1;
  if (ext == ".px") return 2;
  if (ext == ".db") return 3;
  if (ext == ".val") return 4;
  if (index && ext[1] == 'y') return 5;
  return 6;
}

// Carries out a durable journal. Every step can be repeated: a rename whose
// temporary file is gone was done before, a removed file stays removed.
//
// Between two renames another program that does not honour the table's lock
// could open files of both generations. The steps are ordered to keep that
// window as short as it can be: which steps are left is found out first, so
// that nothing else runs between the renames; the old index files that have
// no successor go first (the old table stays whole without them); then the
// new .MB, .PX and .DB, back to back and the .DB last, so that a program
// that finds the new .DB finds its blob and index files new as well; then
// the .VAL and the secondary indexes (Y before X, an X file is what makes an
// index visible); last the removal of an old .MB that has no successor.
Result ApplyJournal(FileSystem& fs, const std::string& folder, const Journal& journal) {
  struct Step {
    int rank;
    const FamilyRename* rename;
    const std::string* removal;
  };
  std::vector<Step> steps;
  for (const FamilyRename& r : journal.renames)
    if (fs.IsFile(Join(folder, r.from))) steps.push_back({StepRank(r.to, false), &r, nullptr});
  for (const std::string& name : journal.removals)
    if (fs.IsFile(Join(folder, name))) steps.push_back({StepRank(name, true), nullptr, &name});
  std::stable_sort(steps.begin(), steps.end(),
                   [](const Step& a, const Step& b) { return a.rank < b.rank; });
  for (const Step& step : steps) {
    if (step.rename != nullptr) {
      ENGINE_RETURN_IF_ERROR(
          fs.Rename(Join(folder, step.rename->from), Join(folder, step.rename->to)));
    } else {
      ENGINE_RETURN_IF_ERROR(fs.Remove(Join(folder, *step.removal)));
    }
  }
  return fs.SyncDir(folder);
}

// Splits "T.~DB" into stem "T" and extension "~DB"; false without a dot.
bool SplitName(const std::string& name, std::string* stem, std::string* extension) {
  const std::size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return false;
  *stem = name.substr(0, dot);
  *extension = name.substr(dot + 1);
  return true;
}

// The extension of `name` when its stem is `stem` (any case), else false.
bool ExtensionOf(const std::string& name, const std::string& stem, std::string* extension) {
  std::string name_stem;
  return SplitName(name, &name_stem, extension) && EqualIgnoringCase(name_stem, stem);
}

// Whether every entry of `journal` stays within the family `stem`: renames
// from its temporary names onto the family file of the same extension,
// removals of family files. A journal naming anything else was not written
// by a rewrite of this table and must not be acted on; *stray is then the
// first such entry.
bool BelongsToFamily(const Journal& journal, const std::string& stem, std::string* stray) {
  const std::string temporary = stem + ".~";
  std::string to;
  for (const FamilyRename& r : journal.renames) {
    // "T.~DB" -> "T.DB"; index files are written as "T.~.X02" -> "T.X02".
    std::string extension;
    if (r.from.size() > temporary.size() &&
        EqualIgnoringCase(r.from.substr(0, temporary.size()), temporary))
      extension = r.from.substr(temporary.size());
    if (!extension.empty() && extension[0] == '.') extension.erase(0, 1);
    if (extension.empty() || extension.find('.') != std::string::npos ||
        EqualIgnoringCase(extension, "JNL") || !EqualIgnoringCase(r.to, stem + "." + extension)) {
      *stray = r.from + " -> " + r.to;
      return false;
    }
  }
  for (const std::string& name : journal.removals) {
    if (!ExtensionOf(name, stem, &to) || to.empty() || to[0] == '~') {
      *stray = name;
      return false;
    }
  }
  return true;
}

// A replacement never removes the table's .DB (a new one is renamed over
// it) nor a file it has just renamed into place: a journal that would is
// damaged, and acting on it could only lose the table. *what says why.
bool KeepsTheTable(const Journal& journal, const std::string& stem, std::string* what) {
  for (const std::string& name : journal.removals) {
    if (EqualIgnoringCase(name, stem + ".DB")) {
      *what = "journal removes the table's .DB without putting a new one in its place";
      return false;
    }
    for (const FamilyRename& r : journal.renames)
      if (EqualIgnoringCase(name, r.to)) {
        *what = "journal removes " + name + " after renaming a new file onto it";
        return false;
      }
  }
  return true;
}

// See ReplaceFamily. A table being created has nothing to copy from: its
// files get what the folder gives a new file (the umask's mode; owner and
// group as created, a set-group-id folder's group included).
Result KeepAttributes(FileSystem& fs, const std::string& folder, const std::string& stem,
                      const std::vector<FamilyRename>& renames) {
  FileAttributes table;
  bool have_table = false;
  std::string table_path;
  for (const FamilyRename& r : renames)
    if (EqualIgnoringCase(r.to, stem + ".DB")) {
      table_path = Join(folder, r.to);
      have_table =
          fs.GetAttributes(table_path, &table).ok() && table.kind == FileAttributes::Kind::kFile;
    }
  // A replacement that leaves the .DB in place (a new index) copies it.
  std::vector<std::string> names;
  if (!have_table && fs.ListDir(folder, &names).ok())
    for (const std::string& name : names)
      if (EqualIgnoringCase(name, stem + ".DB")) {
        table_path = Join(folder, name);
        have_table =
            fs.GetAttributes(table_path, &table).ok() && table.kind == FileAttributes::Kind::kFile;
      }
  for (const FamilyRename& r : renames) {
    FileAttributes old;
    const bool replaces =
        fs.GetAttributes(Join(folder, r.to), &old).ok() && old.kind == FileAttributes::Kind::kFile;
    FileAttributes wanted = replaces ? old : table;
    if (!replaces && !have_table) {
      if (!fs.GetAttributes(Join(folder, r.from), &wanted).ok()) continue;
      wanted.mode = fs.NewFileMode();
    }
    ENGINE_RETURN_IF_ERROR(fs.SetAttributes(Join(folder, r.from), wanted));
    // ACLs and other extended attributes (a file server's DOS attributes)
    // go with the mode, from the same file.
    if (replaces || have_table)
      ENGINE_RETURN_IF_ERROR(fs.CopyExtendedAttributes(replaces ? Join(folder, r.to) : table_path,
                                                       Join(folder, r.from)));
  }
  return Result::Ok();
}

// Locks the new .DB of a replacement while it still has its temporary name.
// The lock goes with the file when it is renamed into place, so that from
// the first rename until the journal is gone the table's name shows a
// locked file whichever generation it names: a second process finds the
// table busy instead of opening a half-replaced family or rolling the
// journal forward under the feet of the one doing it. Exclusive where the
// file may be written, shared otherwise (which still keeps every exclusive
// locker out). kFileBusy when another process holds the file: somebody
// else is completing this replacement.
Result LockNewTable(FileSystem& fs, const std::string& folder, const std::string& stem,
                    const std::vector<FamilyRename>& renames, std::unique_ptr<File>* held) {
  for (const FamilyRename& r : renames) {
    if (!EqualIgnoringCase(r.to, stem + ".DB")) continue;
    const std::string path = Join(folder, r.from);
    if (!fs.IsFile(path)) return Result::Ok();  // already in place
    std::unique_ptr<File> file;
    LockKind kind = LockKind::kExclusive;
    if (!fs.Open(path, OpenMode::kReadWrite, &file).ok()) {
      kind = LockKind::kShared;
      ENGINE_RETURN_IF_ERROR(fs.Open(path, OpenMode::kRead, &file));
    }
    ENGINE_RETURN_IF_ERROR(file->Lock(kind));
    *held = std::move(file);
  }
  return Result::Ok();
}

}  // namespace

std::string TemporaryName(const std::string& stem, const std::string& extension) {
  return stem + ".~" + extension;
}

std::string JournalName(const std::string& stem) { return stem + ".~JNL"; }

std::string SealJournal(std::string entries) {
  if (!entries.empty() && entries.back() != '\n') entries += '\n';
  std::size_t count = 0;
  for (char c : entries) count += c == '\n';
  const std::string text = kMagic + entries;
  char end[64];
  std::snprintf(end, sizeof end, "END %zu %08x\n", count, Fnv1a(text));
  return text + end;
}

bool JournalPending(FileSystem& fs, const std::string& folder, const std::string& stem) {
  std::vector<std::string> names;
  if (!fs.ListDirPrefix(folder, stem + ".~", &names).ok()) return false;
  for (const std::string& name : names) {
    if (!EqualIgnoringCase(name, JournalName(stem))) continue;
    FileAttributes entry;
    if (fs.GetAttributes(Join(folder, name), &entry).ok() &&
        entry.kind == FileAttributes::Kind::kFile)
      return true;
  }
  return false;
}

Result ReplaceFamily(FileSystem& fs, const std::string& folder, const std::string& stem,
                     const std::vector<FamilyRename>& renames,
                     const std::vector<std::string>& removals) {
  Journal journal{renames, removals};
  std::string refused;
  if (!KeepsTheTable(journal, stem, &refused))
    return Result::Error(Code::kInvalidParameter, "File: " + JournalName(stem), refused);
  for (const FamilyRename& r : renames)
    if (!ValidName(r.from) || !ValidName(r.to))
      return Result::Error(Code::kInvalidParameter, "File: " + r.from);
  for (const std::string& name : removals)
    if (!ValidName(name)) return Result::Error(Code::kInvalidParameter, "File: " + name);
  // The new files take the mode, owner and group of the files they replace
  // (one without predecessor those of the .DB), so that a private table
  // stays private and a shared one stays writable for its group.
  Result kept = KeepAttributes(fs, folder, stem, renames);
  if (!kept.ok()) {
    (void)RemoveTemporaryFiles(fs, folder, stem);
    return kept;
  }
  // The new files' directory entries must be durable before the journal
  // can promise that they exist.
  Result synced = fs.SyncDir(folder);
  if (!synced.ok()) {
    (void)RemoveTemporaryFiles(fs, folder, stem);
    return synced;
  }
  std::unique_ptr<File> new_table;
  Result locked = LockNewTable(fs, folder, stem, renames, &new_table);
  if (!locked.ok()) {
    (void)RemoveTemporaryFiles(fs, folder, stem);
    return locked;
  }
  // Once the journal's first byte may be on disk, nothing is removed here:
  // RecoverFamily decides from the journal whether the new family stands.
  const std::string journal_path = Join(folder, JournalName(stem));
  ENGINE_RETURN_IF_ERROR(WriteNewFile(fs, journal_path, EncodeJournal(journal)));
  ENGINE_RETURN_IF_ERROR(fs.SyncDir(folder));
  // From here on the replacement is decided; one retry covers a passing
  // failure, and RecoverFamily finishes whatever is still left.
  Result applied = ApplyJournal(fs, folder, journal);
  if (!applied.ok()) applied = ApplyJournal(fs, folder, journal);
  ENGINE_RETURN_IF_ERROR(applied);
  ENGINE_RETURN_IF_ERROR(fs.Remove(journal_path));
  return fs.SyncDir(folder);
}

Result RemoveTemporaryFiles(FileSystem& fs, const std::string& folder, const std::string& stem) {
  std::vector<std::string> names;
  ENGINE_RETURN_IF_ERROR(fs.ListDir(folder, &names));
  bool removed = false;
  const std::string prefix = stem + ".~";
  for (const std::string& name : names) {
    if (name.size() <= prefix.size() || !EqualIgnoringCase(name.substr(0, prefix.size()), prefix))
      continue;
    if (EqualIgnoringCase(name, JournalName(stem))) continue;
    const std::string path = Join(folder, name);
    // A link planted under a scratch name goes too (the link, not its target).
    FileAttributes entry;
    if (!fs.GetAttributes(path, &entry).ok()) continue;
    if (entry.kind != FileAttributes::Kind::kFile && entry.kind != FileAttributes::Kind::kLink)
      continue;
    ENGINE_RETURN_IF_ERROR(fs.Remove(path));
    removed = true;
  }
  return removed ? fs.SyncDir(folder) : Result::Ok();
}

Result LockFamilyCreation(FileSystem& fs, const std::string& folder, const std::string& table_path,
                          bool wait, std::unique_ptr<FolderLock>* out) {
  // A creation takes milliseconds; two seconds covers a slow disk.
  const int attempts = wait ? 100 : 1;
  for (int attempt = 1;; ++attempt) {
    Result r = fs.LockFolder(folder, out);
    if (r.code() != Code::kFileBusy) return r;
    if (attempt >= attempts)
      return Result::Error(Code::kFileBusy, "Table: " + table_path,
                           "another process is creating this table or another one in its folder");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

Result RecoverFamily(FileSystem& fs, const std::string& folder, const std::string& table_name) {
  std::vector<std::string> names;
  ENGINE_RETURN_IF_ERROR(fs.ListDir(folder, &names));
  for (const std::string& name : names) {
    std::string stem, extension;
    if (!SplitName(name, &stem, &extension)) continue;
    if (!EqualIgnoringCase(stem, table_name) || !EqualIgnoringCase(extension, "~JNL")) continue;
    const std::string path = Join(folder, name);
    FileAttributes entry;
    if (!fs.GetAttributes(path, &entry).ok()) continue;
    if (entry.kind == FileAttributes::Kind::kLink) {
      // The engine writes its journal as a plain file: a link is planted.
      ENGINE_RETURN_IF_ERROR(fs.Remove(path));
      continue;
    }
    if (entry.kind != FileAttributes::Kind::kFile) continue;
    std::string text;
    WholeFileRead how;
    how.max_bytes = kMaxJournalBytes;
    how.too_large_what = "journal larger than 1 MiB";
    ENGINE_RETURN_IF_ERROR(ReadWholeFile(fs, path, &text, how));
    Journal journal;
    // A journal that is not complete was never synced, so no rename of it
    // has happened: the old family stands and the new files are dropped.
    const bool complete = DecodeJournal(text, &journal);
    std::string stray;
    if (complete && !BelongsToFamily(journal, stem, &stray))
      return Result::Corrupt(Code::kFileCorrupt, path, 0,
                             "journal names a file outside the table's family: " + stray);
    if (complete && !KeepsTheTable(journal, stem, &stray))
      return Result::Corrupt(Code::kFileCorrupt, path, 0, stray);
    // The new .DB is held while the journal is rolled forward, as in
    // ReplaceFamily, so that two processes never complete it both.
    std::unique_ptr<File> new_table;
    if (complete) {
      ENGINE_RETURN_IF_ERROR(LockNewTable(fs, folder, stem, journal.renames, &new_table));
      ENGINE_RETURN_IF_ERROR(ApplyJournal(fs, folder, journal));
    }
    ENGINE_RETURN_IF_ERROR(RemoveTemporaryFiles(fs, folder, stem));
    ENGINE_RETURN_IF_ERROR(fs.Remove(path));
    ENGINE_RETURN_IF_ERROR(fs.SyncDir(folder));
  }
  return RemoveTemporaryFiles(fs, folder, table_name);
}

}  // namespace engine
