// A replaced family keeps the mode, owner and group of its files; a table
// made from scripts follows the folder's conventions; a process that cannot
// keep the owner is refused before anything changes.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "engine/index/secondary_index.h"
#include "engine/io/file_system.h"
#include "engine/io/overlay_file_system.h"
#include "engine/restructure/restructure.h"
#include "engine/sql/sql.h"
#include "testing/faulty_file_system.h"
#include "testing/restructure_request.h"
#include "testing/test_support.h"
#include "tests/reliability/reliability_support.h"

namespace fs = std::filesystem;

namespace reliability {
namespace {

using testing_support::TempDir;

struct Owned {
  unsigned mode = 0;
  unsigned uid = 0;
  unsigned gid = 0;
  bool operator==(const Owned&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Owned& o) {
  return out << std::oct << o.mode << std::dec << " " << o.uid << ":" << o.gid;
}

Owned Of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return {static_cast<unsigned>(st.st_mode & 07777), static_cast<unsigned>(st.st_uid),
          static_cast<unsigned>(st.st_gid)};
}

void Give(const fs::path& path, const Owned& o) {
  ASSERT_EQ(::chown(path.c_str(), o.uid, o.gid), 0) << path;
  ASSERT_EQ(::chmod(path.c_str(), o.mode), 0) << path;
}

class Permissions : public ::testing::Test {
 protected:
  void SetUp() override {
    AM_REQUIRE_FIXTURES();
    testing_support::CopyFixture("db/CUSTOMER.DB", dir_.path());
    ASSERT_TRUE(ReadContents(engine::DefaultFileSystem(), dir_.folder(), "CUSTOMER", &old_).ok());
  }
  engine::Result Restructure() {
    return engine::RestructureTable(engine::DefaultFileSystem(), dir_.folder(), "CUSTOMER",
                                    testing_support::AddingAlpha(old_.fields, "EXTRA", 8));
  }
  TempDir dir_;
  TableContents old_;
};

// Each file of the family its own mode (and, where the test may set them,
// owner and group): each new file takes those of the file it replaces.
TEST_F(Permissions, ARestructureKeepsModeOwnerAndGroupOfEveryFile) {
  const bool root = ::geteuid() == 0;
  const unsigned uid = root ? 12345 : ::geteuid();
  const unsigned gid = root ? 23456 : ::getegid();
  const std::map<std::string, Owned> wanted = {
      {"CUSTOMER.DB", {0600, uid, gid}},  {"CUSTOMER.PX", {0640, uid, gid}},
      {"CUSTOMER.MB", {0660, uid, gid}},  {"CUSTOMER.X06", {0604, uid, root ? 0u : gid}},
      {"CUSTOMER.Y06", {0664, uid, gid}},
  };
  for (const auto& [name, owned] : wanted) Give(dir_.path() / name, owned);
  const engine::Result r = Restructure();
  ASSERT_TRUE(r.ok()) << r.message();
  TableContents now;
  ASSERT_TRUE(ReadContents(engine::DefaultFileSystem(), dir_.folder(), "CUSTOMER", &now).ok());
  ASSERT_EQ(now.fields.size(), old_.fields.size() + 1) << "not restructured";
  for (const auto& [name, owned] : wanted) EXPECT_EQ(Of(dir_.path() / name), owned) << name;
  // An index rebuilt in place keeps them too.
  Give(dir_.path() / "CUSTOMER.X06", {0600, uid, gid});
  ASSERT_TRUE(
      engine::RebuildSecondaryIndexes(engine::DefaultFileSystem(), dir_.folder(), "CUSTOMER").ok());
  EXPECT_EQ(Of(dir_.path() / "CUSTOMER.X06"), (Owned{0600, uid, gid}));
  EXPECT_EQ(Of(dir_.path() / "CUSTOMER.Y06"), wanted.at("CUSTOMER.Y06"));
  // A new index takes those of the .DB.
  ASSERT_TRUE(engine::ExecuteSql(engine::DefaultFileSystem(), dir_.folder(),
                                 "CREATE INDEX BYNAME ON CUSTOMER (LastName, FirstName)")
                  .ok());
  for (const char* name : {"CUSTOMER.XG0", "CUSTOMER.YG0"})
    EXPECT_EQ(Of(dir_.path() / name), wanted.at("CUSTOMER.DB")) << name;
}

// Every extended attribute of `path` (name -> value), POSIX ACLs included.
std::map<std::string, std::string> Attributes(const fs::path& path) {
  std::map<std::string, std::string> attributes;
  std::string names(65536, '\0');
  const ssize_t size = ::llistxattr(path.c_str(), names.data(), names.size());
  EXPECT_GE(size, 0) << path;
  for (std::size_t at = 0; size > 0 && at < static_cast<std::size_t>(size);) {
    const std::string name = names.c_str() + at;
    std::string value(65536, '\0');
    const ssize_t length = ::lgetxattr(path.c_str(), name.c_str(), value.data(), value.size());
    EXPECT_GE(length, 0) << path << " " << name;
    value.resize(length > 0 ? static_cast<std::size_t>(length) : 0);
    attributes[name] = value;
    at += name.size() + 1;
  }
  return attributes;
}

// A file's ACL (a named user, the group's entry narrower than the mask
// the mode's group bits show) and a file server's DOS attributes go with
// the file to its successor, like the mode: in a restructure, an index
// rebuilt in place, and from the .DB to a new index.
TEST_F(Permissions, ARestructureKeepsAclsAndExtendedAttributes) {
  const fs::path db = dir_.path() / "CUSTOMER.DB";
  const fs::path y = dir_.path() / "CUSTOMER.Y06";
  for (const fs::path& file : {db, y}) {
    const std::string command = "setfacl -m u:daemon:rw,g::r '" + file.string() + "'";
    ASSERT_EQ(std::system(command.c_str()), 0)
        << "setfacl (Debian package acl) failed: " << command;
    ASSERT_EQ(::setxattr(file.c_str(), "user.DOSATTRIB", "0x20", 4, 0), 0)
        << "the test folder's file system keeps no user attributes: " << std::strerror(errno);
  }
  const auto db_attributes = Attributes(db);
  const auto y_attributes = Attributes(y);
  const Owned db_mode = Of(db);
  ASSERT_EQ(db_attributes.count("system.posix_acl_access"), 1u);
  ASSERT_EQ(db_attributes.count("user.DOSATTRIB"), 1u);
  const engine::Result r = Restructure();
  ASSERT_TRUE(r.ok()) << r.message();
  TableContents now;
  ASSERT_TRUE(ReadContents(engine::DefaultFileSystem(), dir_.folder(), "CUSTOMER", &now).ok());
  ASSERT_EQ(now.fields.size(), old_.fields.size() + 1) << "not restructured";
  EXPECT_EQ(Attributes(db), db_attributes);
  EXPECT_EQ(Of(db), db_mode);
  EXPECT_EQ(Attributes(y), y_attributes);
  EXPECT_TRUE(Attributes(dir_.path() / "CUSTOMER.PX").empty());
  ASSERT_TRUE(
      engine::RebuildSecondaryIndexes(engine::DefaultFileSystem(), dir_.folder(), "CUSTOMER").ok());
  EXPECT_EQ(Attributes(y), y_attributes);
  ASSERT_TRUE(engine::ExecuteSql(engine::DefaultFileSystem(), dir_.folder(),
                                 "CREATE INDEX BYNAME ON CUSTOMER (LastName, FirstName)")
                  .ok());
  for (const char* name : {"CUSTOMER.XG0", "CUSTOMER.YG0"})
    EXPECT_EQ(Attributes(dir_.path() / name), db_attributes) << name;
}

// The rewrite of a private table is private all the way: while the new
// family is written, every scratch file beside it is readable by its owner
// only.
TEST_F(Permissions, ScratchFilesArePrivateUntilTheyAreInPlace) {
  for (const auto& entry : fs::directory_iterator(dir_.path()))
    fs::permissions(entry.path(), fs::perms::owner_read | fs::perms::owner_write);
  testing_support::FaultyFileSystem faulty(engine::DefaultFileSystem());
  std::vector<std::string> seen;
  faulty.CallAt(testing_support::kFsSync, 1, [&](testing_support::FsOp, const std::string&) {
    for (const auto& entry : fs::directory_iterator(dir_.path()))
      if (entry.path().filename().string().find(".~") != std::string::npos)
        seen.push_back(entry.path().filename().string() + " " +
                       std::to_string(Of(entry.path()).mode));
  });
  const engine::Result r = engine::RestructureTable(
      faulty, dir_.folder(), "CUSTOMER", testing_support::AddingAlpha(old_.fields, "EXTRA", 8));
  ASSERT_TRUE(r.ok()) << r.message();
  // The .DB being written when it is first synced (and the .MB, when its
  // blobs move: an added field keeps the .MB as it is).
  ASSERT_GE(seen.size(), 1u) << ::testing::PrintToString(seen);
  for (const std::string& s : seen) EXPECT_EQ(s.substr(s.find(' ') + 1), std::to_string(0600)) << s;
}

// A process that may not give the new files the old owner changes nothing.
TEST_F(Permissions, AProcessThatCannotKeepTheOwnerChangesNothing) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to hand the table to another user";
  fs::permissions(dir_.path(), fs::perms::all);
  for (const auto& entry : fs::directory_iterator(dir_.path()))
    Give(entry.path(), {0666, 12345, 12345});
  const auto before = SnapshotFolder(dir_.folder());
  const int status = RunInChild([&] {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) return 2;
    const engine::Result r = Restructure();
    if (r.code() != engine::Code::kFileNoAccess) return 3;
    return r.message().find("CUSTOMER.~") != std::string::npos ? 0 : 4;
  });
  EXPECT_EQ(status, 0);
  EXPECT_EQ(SnapshotFolder(dir_.folder()), before);
  EXPECT_TRUE(Leftovers(dir_.folder()).empty());
  for (const auto& entry : fs::directory_iterator(dir_.path()))
    EXPECT_EQ(Of(entry.path()), (Owned{0666, 12345, 12345})) << entry.path();
}

// The plan works on the overlay, which cannot try to give its files an
// owner: it foresees what the disk would refuse, so that a plan and the run
// after it agree whether the process may keep each file's owner and group
// (files of another user; the user's own files of a group it is not in;
// its own files of its own group).
TEST_F(Permissions, ThePlanForeseesWhetherTheOwnerCanBeKept) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to hand the table to another user";
  fs::permissions(dir_.path(), fs::perms::all);
  for (const Owned& owner :
       {Owned{0666, 12345, 12345}, Owned{0666, 65534, 0}, Owned{0666, 65534, 65534}}) {
    SCOPED_TRACE(::testing::Message() << owner);
    for (const auto& entry : fs::directory_iterator(dir_.path())) Give(entry.path(), owner);
    const auto before = SnapshotFolder(dir_.folder());
    // 0: both refused alike, 1: both allowed, else they disagree.
    const int status = RunInChild([&] {
      if (::setgid(65534) != 0 || ::setuid(65534) != 0) return 2;
      engine::OverlayFileSystem overlay(engine::DefaultFileSystem());
      const engine::Result planned =
          engine::RestructureTable(overlay, dir_.folder(), "CUSTOMER",
                                   testing_support::AddingAlpha(old_.fields, "EXTRA", 8));
      const engine::Result done = Restructure();
      if (planned.code() != done.code() || planned.message() != done.message()) return 3;
      return done.ok() ? 1 : 0;
    });
    EXPECT_EQ(status, owner.gid == 65534 ? 1 : 0);
    if (status == 0) {
      EXPECT_EQ(SnapshotFolder(dir_.folder()), before);
    }
    EXPECT_TRUE(Leftovers(dir_.folder()).empty());
  }
}

// Without an old file to copy from, the folder decides: the umask, and the
// group of a set-group-id folder.
TEST(TableCreationPermissions, NewTablesFollowTheUmaskAndASetGroupIdFolder) {
  TempDir dir;
  const bool root = ::geteuid() == 0;
  if (root) {
    ASSERT_EQ(::chown(dir.path().c_str(), 0, 23456), 0);
  }
  ASSERT_EQ(::chmod(dir.path().c_str(), 02775), 0);
  const unsigned group = Of(dir.path()).gid;
  const int status = RunInChild([&] {
    ::umask(027);
    const engine::Result r = engine::CreateTableFromScripts(
        engine::DefaultFileSystem(), dir.folder(), "NOVA",
        {".NOVA.txt",
         "CREATE TABLE NOVA (K INTEGER, NOME CHAR(10), OBS BLOB(10,1), PRIMARY KEY (K))"},
        {{".NOVA-idx1.txt", "CREATE INDEX NOME ON NOVA (NOME)"}});
    return r.ok() ? 0 : 1;
  });
  ASSERT_EQ(status, 0);
  int files = 0;
  for (const auto& entry : fs::directory_iterator(dir.path())) {
    ++files;
    const Owned o = Of(entry.path());
    EXPECT_EQ(o.mode, 0640u) << entry.path();
    EXPECT_EQ(o.gid, group) << entry.path();
  }
  EXPECT_EQ(files, 5);  // .DB, .PX, .MB, .X02, .Y02
}

}  // namespace
}  // namespace reliability
