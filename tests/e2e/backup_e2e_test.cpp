// `atualiza run --backup PLACE` over the demo database: a place that is not
// this program's own is refused before any change, whatever links or files
// it holds, and every run keeps its copies in a folder of its own beside
// the earlier runs' ones, which it never touches.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "testing/test_support.h"
#include "tests/e2e/e2e_support.h"

namespace fs = std::filesystem;
using testing_support::TempDir;

namespace {

void WriteText(const fs::path& file, const std::string& text) {
  testing_support::WriteBytes(file, std::vector<std::uint8_t>(text.begin(), text.end()));
}

// Every entry under `root`: files with their bytes, links with their
// target, folders as "/".
std::map<std::string, std::string> Tree(const fs::path& root) {
  std::map<std::string, std::string> tree;
  if (!fs::exists(fs::symlink_status(root))) return tree;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
       ++it) {
    const std::string name = fs::relative(it->path(), root).string();
    std::string target;
    if (e2e::IsLink(it->path(), &target)) {
      tree[name] = "-> " + target;
      it.disable_recursion_pending();
    } else if (it->is_directory())
      tree[name] = "/";
    else
      tree[name] = e2e::ReadText(it->path());
  }
  return tree;
}

// A link to the folder `target` at `link`, which RemoveLinks removes;
// throws LinkRefused when the system makes none.
struct LinkRefused : std::runtime_error {
  using std::runtime_error::runtime_error;
};
std::vector<fs::path> links_made;
void Link(const fs::path& target, const fs::path& link) {
  std::string why;
  if (!e2e::MakeFolderLink(target, link, &why)) throw LinkRefused(why);
  links_made.push_back(link);
}
// Before a folder with links is removed: a removal that followed them
// would take what they lead to (as std::filesystem does on Windows).
void RemoveLinks() {
  for (const fs::path& link : links_made) e2e::RemoveLink(link);
  links_made.clear();
}

// The run folders of a backup place, oldest first.
std::vector<fs::path> RunFolders(const fs::path& place) {
  std::vector<fs::path> runs;
  for (const auto& entry : fs::directory_iterator(place))
    if (entry.is_directory()) runs.push_back(entry.path());
  std::sort(runs.begin(), runs.end());
  return runs;
}

class Backup : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::copy(AM_DEMO_DIR, db(), fs::copy_options::recursive);
    fs::create_directories(cwd());
    fs::create_directories(victim());
    WriteText(victim() / "precious.txt", "keep me");
  }
  fs::path db() const { return root_.path() / "db"; }
  fs::path cwd() const { return root_.path() / "cwd"; }
  fs::path victim() const { return root_.path() / "victim"; }
  void TearDown() override { RemoveLinks(); }
  e2e::Outcome Run(const fs::path& place) {
    return e2e::Atualiza("run --database '" + db().string() + "' --backup '" + place.string() + "'",
                         cwd());
  }
  TempDir root_;
};

TEST_F(Backup, PlaceThatIsNotThisProgramsIsRefusedBeforeAnyChange) {
  struct Case {
    const char* name;
    std::function<fs::path(const fs::path&)> make;  // given the root, returns the place
    const char* reason;
  };
  const Case cases[] = {
      {"the database folder", [](const fs::path& root) { return (root / "db"); },
       "the database folder"},
      {"a new folder inside the database",
       [](const fs::path& root) { return (root / "db") / "antes"; },
       "the database folder or inside it"},
      {"a folder inside the database",
       [](const fs::path& root) { return (root / "db") / "tabelas"; },
       "the database folder or inside it"},
      {"a link to the database",
       [](const fs::path& root) {
         Link((root / "db"), root / "link");
         return root / "link";
       },
       "symbolic link"},
      {"a new folder under a link to the database",
       [](const fs::path& root) {
         Link((root / "db"), root / "link");
         return root / "link" / "antes";
       },
       "inside it"},
      {"a link to an empty folder",
       [](const fs::path& root) {
         fs::create_directories(root / "empty");
         Link(root / "empty", root / "link");
         return root / "link";
       },
       "symbolic link"},
      {"a table name linked to another folder",
       [](const fs::path& root) {
         fs::create_directories(root / "place");
         Link("../victim", root / "place" / "CLIENTES");
         return root / "place";
       },
       "\"CLIENTES\", which is not a backup"},
      {"a table folder holding other files",
       [](const fs::path& root) {
         fs::create_directories(root / "place" / "CLIENTES");
         WriteText(root / "place" / "CLIENTES" / "notes.txt", "mine");
         return root / "place";
       },
       "\"CLIENTES\", which is not a backup"},
      {"a folder of other files",
       [](const fs::path& root) {
         fs::create_directories(root / "place");
         WriteText(root / "place" / "notes.txt", "mine");
         return root / "place";
       },
       "\"notes.txt\", which is not a backup"},
      {"a file",
       [](const fs::path& root) {
         WriteText(root / "place", "mine");
         return root / "place";
       },
       "not a folder"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Backup::TearDown();
    fs::remove_all(root_.path());
    fs::create_directories(root_.path());
    SetUp();
    fs::path place;
    try {
      place = c.make(root_.path());
    } catch (const LinkRefused& e) {
      // Said on the test's output, not passed over: only where links
      // cannot be made (Windows without the right to make them).
      std::cout << "[ NOT RUN  ] " << c.name << ": " << e.what() << std::endl;
      continue;
    }
    const auto before = Tree(root_.path());
    const e2e::Outcome o = Run(place);
    EXPECT_EQ(o.status, 1) << o.out << o.err;
    EXPECT_EQ(o.out, "");
    EXPECT_NE(o.err.find("error: Cannot use backup folder"), std::string::npos) << o.err;
    EXPECT_NE(o.err.find(c.reason), std::string::npos) << o.err;
    // Nothing changed anywhere: not the database, not the place, not
    // what a link there points to (only the working folder's output files
    // come and go).
    EXPECT_EQ(Tree(root_.path()), before);
  }
}

TEST_F(Backup, EachRunKeepsItsCopiesBesideTheEarlierOnes) {
  const fs::path place = root_.path() / "antes";
  const auto original = Tree(db());
  ASSERT_EQ(Run(place).status, 0);
  const auto after_first = Tree(db());
  const auto first_backup = Tree(place);
  // A second run that changes CLIENTES again (a new field), with the same
  // place, as after a crash or a new version of the definition file.
  WriteText(db() / "_CamposAtualizacaoMerkalo.csv",
            e2e::ReadText(db() / "_CamposAtualizacaoMerkalo.csv") + "tbCLIENTES;CIDADE;A;30\n");
  const e2e::Outcome second = Run(place);
  ASSERT_EQ(second.status, 0) << second.out << second.err;

  const std::vector<fs::path> runs = RunFolders(place);
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_TRUE(fs::is_regular_file(place / "BACKUPS.txt"));
  // The first run's folder is as the first run left it, and the oldest copy
  // of CLIENTES is the table before either run.
  for (const auto& [name, bytes] : first_backup) {
    const fs::path now = place / name;
    EXPECT_EQ(fs::is_directory(now) ? "/" : e2e::ReadText(now), bytes) << name;
  }
  for (const char* name : {"CLIENTES.DB", "CLIENTES.MB", "CLIENTES.PX"}) {
    EXPECT_EQ(e2e::ReadText(runs[0] / "CLIENTES" / name), original.at(name)) << name;
    EXPECT_EQ(e2e::ReadText(runs[1] / "CLIENTES" / name), after_first.at(name)) << name;
  }
  // The second run changed only CLIENTES.
  EXPECT_TRUE(fs::exists(runs[1] / "CLIENTES" / "MANIFEST.txt"));
  EXPECT_FALSE(fs::exists(runs[1] / "PRODUTOS"));

  // A run that changes nothing leaves no folder behind.
  ASSERT_EQ(Run(place).status, 0);
  EXPECT_EQ(RunFolders(place).size(), 2u);
}

TEST_F(Backup, PlaceOfAnEarlierVersionIsUsedAndLeftAsItWas) {
  // Earlier versions wrote PLACE/<table>/ with a manifest and no mark.
  const fs::path place = root_.path() / "antes";
  fs::create_directories(place / "CLIENTES");
  WriteText(place / "CLIENTES" / "MANIFEST.txt", "# name\tsize\tsha256\nCLIENTES.DB\t3\tx\n");
  WriteText(place / "CLIENTES" / "CLIENTES.DB", "old");
  const auto before = Tree(place);
  const e2e::Outcome o = Run(place);
  ASSERT_EQ(o.status, 0) << o.out << o.err;
  for (const auto& [name, bytes] : before) EXPECT_EQ(Tree(place).at(name), bytes) << name;
  const std::vector<fs::path> runs = RunFolders(place);
  ASSERT_EQ(runs.size(), 2u);  // the old CLIENTES/ and this run's folder
  EXPECT_TRUE(fs::exists(runs[0] / "CLIENTES" / "MANIFEST.txt"));
}

}  // namespace
