#include "engine/table/table_shape.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/format/block.h"

namespace engine {
namespace {

// Alpha fields of 255 bytes and one last field of the rest, `width` bytes
// in all.
std::vector<FieldDesc> RecordOf(int width) {
  std::vector<FieldDesc> fields;
  for (int i = 0; width > 0; ++i) {
    const int size = width > 255 ? 255 : width;
    std::string name = "F";
    name += std::to_string(i);
    fields.push_back({name, FieldType::kAlpha, static_cast<std::uint8_t>(size)});
    width -= size;
  }
  return fields;
}

TEST(TableShape, ChoosesTheSmallestWrittenBlockAndRaisesTheLevelOnlyWhenNeeded) {
  struct Case {
    const char* what;
    int record;
    int key_fields;
    std::uint64_t records;
    TableShape current;
    TableShape want;
  };
  const Case cases[] = {
      // A 2 KiB block holds records of up to 2048 - 6 bytes.
      {"new, 2042 bytes", 2042, 0, 0, {kLevel4, 0}, {kLevel4, 2}},
      {"new, 2043 bytes", 2043, 0, 0, {kLevel4, 0}, {kLevel4, 4}},
      {"new, 4090 bytes", 4090, 0, 0, {kLevel4, 0}, {kLevel4, 4}},
      {"new, 4091 bytes", 4091, 0, 0, {kLevel4, 0}, {kLevel7, 16}},
      {"new, small record", 10, 0, 0, {kLevel5, 0}, {kLevel5, 2}},
      {"1 KiB blocks stay", 10, 0, 1000, {kLevel4, 1}, {kLevel4, 1}},
      {"2042 bytes in 2 KiB blocks", 2042, 0, 7, {kLevel5, 2}, {kLevel5, 2}},
      {"2043 bytes outgrow 2 KiB", 2043, 0, 7, {kLevel5, 2}, {kLevel5, 4}},
      // Paradox software writes 32 KiB blocks at level 5 too.
      {"level 5 with 32 KiB stays", 100, 0, 9, {kLevel5, 32}, {kLevel5, 32}},
      {"level 5 with 16 KiB outgrown", 16379, 0, 9, {kLevel5, 16}, {kLevel7, 32}},
      {"more than 65535 blocks", 1000, 0, 65536, {kLevel4, 1}, {kLevel4, 2}},
      // Three entries of a key of 1357 bytes (and 6 more each) fill a 4 KiB
      // index block; one byte more needs level 7.
      {"key of 1357 bytes", 1357, 6, 0, {kLevel4, 0}, {kLevel4, 2}},
      {"key of 1358 bytes", 1358, 6, 0, {kLevel4, 0}, {kLevel7, 2}},
      {"key of 1358 bytes in a table", 1358, 6, 3, {kLevel5, 2}, {kLevel7, 2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::vector<FieldDesc> fields = RecordOf(c.record);
    TableShape shape;
    Result r = ChooseTableShape(fields, c.key_fields, c.records, c.current, "T.DB", &shape);
    ASSERT_TRUE(r.ok()) << r.message();
    EXPECT_EQ(shape.level, c.want.level);
    EXPECT_EQ(shape.block_kb, c.want.block_kb);
  }
}

TEST(TableShape, RefusesWhatNoBlockHolds) {
  TableShape shape{kLevel4, 2};
  const Result wide = ChooseTableShape(RecordOf(32763), 0, 0, {kLevel4, 0}, "W.DB", &shape);
  EXPECT_EQ(wide.code(), Code::kRecordTooBig);
  EXPECT_NE(wide.message().find("W.DB"), std::string::npos) << wide.message();
  EXPECT_NE(wide.message().find("32763 bytes"), std::string::npos) << wide.message();
  // 65535 blocks of 32 KiB hold 65535 records of 16382 bytes, no more.
  EXPECT_TRUE(ChooseTableShape(RecordOf(16382), 0, 65535, {kLevel7, 32}, "T.DB", &shape).ok());
  const Result many = ChooseTableShape(RecordOf(16382), 0, 65536, {kLevel7, 32}, "M.DB", &shape);
  EXPECT_EQ(many.code(), Code::kRecordTooBig);
  EXPECT_NE(many.message().find("65535 blocks"), std::string::npos) << many.message();
  EXPECT_EQ(shape.level, kLevel7);  // untouched by the failures
  EXPECT_EQ(shape.block_kb, 32);
}

TEST(TableShape, LevelForFieldsIsTheHighestTheTypesNeed) {
  EXPECT_EQ(LevelForFields({{"A", FieldType::kAlpha, 10}}, kLevel4), kLevel4);
  EXPECT_EQ(LevelForFields({{"A", FieldType::kAlpha, 10}, {"L", FieldType::kLong, 4}}, kLevel4),
            kLevel5);
  EXPECT_EQ(LevelForFields({{"L", FieldType::kLong, 4}}, kLevel7), kLevel7);
}

}  // namespace
}  // namespace engine
