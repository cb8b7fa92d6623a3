// The export writes through the engine's file system: the fault layer
// reaches each of its files.
#include <gtest/gtest.h>

#include <cerrno>
#include <map>
#include <string>

#include "app/export.h"
#include "definitions/errors.h"
#include "testing/faulty_file_system.h"
#include "testing/test_support.h"
#include "tests/reliability/reliability_support.h"

namespace reliability {
namespace {

using testing_support::FaultyFileSystem;
using testing_support::TempDir;

// Whichever change of the disk fails, the export fails with a file error,
// and every file of the folder is whole: as an earlier export left it or as
// this one writes it.
TEST(ExportFaults, EveryFailedChangeLeavesEachFileWhole) {
  AM_REQUIRE_FIXTURES();
  TempDir reference;
  testing_support::CopyFixture("db/CUSTOMER.DB", reference.path());
  TempDir clean;
  app::ExportDatabase(reference.folder(), {"CUSTOMER"}, {}, clean.folder());
  const auto written = SnapshotFolder(clean.folder() + "tabelas");
  ASSERT_FALSE(written.empty());
  const auto definitions = SnapshotFolder(clean.folder());
  std::uint64_t n = 1;
  for (;; ++n) {
    SCOPED_TRACE("failing change " + std::to_string(n));
    TempDir out;
    app::ExportDatabase(reference.folder(), {"CUSTOMER"}, {}, out.folder());
    for (const auto& [name, bytes] : written)
      testing_support::WriteBytes(out.path() / "tabelas" / name, {'o', 'l', 'd'});
    FaultyFileSystem faulty(engine::DefaultFileSystem());
    faulty.FailAt(testing_support::kFsMutating, n, ENOSPC);
    bool failed = false;
    {
      testing_support::ScopedDefaultFileSystem scoped(&faulty);
      try {
        app::ExportDatabase(reference.folder(), {"CUSTOMER"}, {}, out.folder());
      } catch (const definitions::EFileError&) {
        failed = true;
      }
    }
    EXPECT_EQ(failed, faulty.fired());
    for (const auto& [name, bytes] : SnapshotFolder(out.folder() + "tabelas")) {
      SCOPED_TRACE(name);
      ASSERT_EQ(written.count(name), 1u);
      EXPECT_TRUE(bytes == "old" || bytes == written.at(name));
    }
    EXPECT_EQ(SnapshotFolder(out.folder()), definitions);
    if (!faulty.fired()) break;
  }
  // Each file took at least one change of the disk that could fail.
  EXPECT_GT(n, written.size() + 1);
}

}  // namespace
}  // namespace reliability
