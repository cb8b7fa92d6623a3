// The data coding, the password checksum and block scrambling, and the
// header codec against every real header.
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <string>

#include "engine/format/block.h"
#include "engine/format/coding.h"
#include "engine/format/crypt.h"
#include "engine/format/header.h"
#include "gtest/gtest.h"
#include "testing/test_support.h"

namespace engine {
namespace {

namespace fs = std::filesystem;

std::string Hex(const std::uint8_t* p, std::size_t n) {
  std::string s;
  char buf[4];
  for (std::size_t i = 0; i < n; ++i) {
    std::snprintf(buf, sizeof buf, "%02X", p[i]);
    s += buf;
  }
  return s;
}

TEST(Coding, IntegersAndDoublesMatchTheStoredBytes) {
  struct IntCase {
    std::int32_t value;
    const char* long_hex;
  };
  const IntCase ints[] = {{1, "80000001"},   {0, "80000000"},      {-1, "7FFFFFFF"},
                          {256, "80000100"}, {736695, "800B3DB7"}, {3601000, "8036F268"}};
  for (const IntCase& c : ints) {
    std::uint8_t b[4];
    EncodeLong(c.value, b);
    EXPECT_EQ(Hex(b, 4), c.long_hex);
    std::int32_t back = 0;
    ASSERT_TRUE(DecodeLong(b, &back));
    EXPECT_EQ(back, c.value);
  }
  std::uint8_t s[2];
  EncodeShort(-2, s);
  EXPECT_EQ(Hex(s, 2), "7FFE");
  struct DoubleCase {
    double value;
    const char* hex;
  };
  const DoubleCase doubles[] = {{1.0, "BFF0000000000000"},
                                {-1.0, "400FFFFFFFFFFFFF"},
                                {-200.0, "3F96FFFFFFFFFFFF"},
                                {0.0, "8000000000000000"},
                                {63716202001000.0, "C2CCF98ACB193400"}};
  for (const DoubleCase& c : doubles) {
    std::uint8_t b[8];
    EncodeDouble(c.value, b);
    EXPECT_EQ(Hex(b, 8), c.hex);
    double back = 99;
    ASSERT_TRUE(DecodeDouble(b, &back));
    EXPECT_EQ(back, c.value);
  }
  std::uint8_t zero[8] = {};
  double d = 5;
  std::int32_t l = 5;
  EXPECT_FALSE(DecodeDouble(zero, &d));  // blank
  EXPECT_FALSE(DecodeLong(zero, &l));
}

TEST(Coding, DatesAreDaysFromYearOne) {
  EXPECT_EQ(DaysFromCivil(1, 1, 1), 1);
  EXPECT_EQ(DaysFromCivil(2018, 1, 1), 736695);
  EXPECT_EQ(DaysFromCivil(100, 1, 1), 36160);
  EXPECT_EQ(DaysFromCivil(1996, 5, 4), 728783);
  for (std::int32_t days : {1, 59, 60, 61, 36160, 730119, 736695, 3652059}) {
    int y, m, dd;
    CivilFromDays(days, &y, &m, &dd);
    EXPECT_EQ(DaysFromCivil(y, m, dd), days);
  }
}

TEST(Coding, BcdMatchesTheStoredBytes) {
  struct Case {
    const char* text;
    int scale;
    const char* hex;
    const char* back;
  };
  const Case cases[] = {
      {"1.23", 2, "C200000000000000000000000000000123", "1.23"},
      {"-1.23", 2, "42FFFFFFFFFFFFFFFFFFFFFFFFFFFFFEDC", "-1.23"},
      {"1", 0, "C000000000000000000000000000000001", "1"},
      {"0.00", 2, "C200000000000000000000000000000000", "0.00"},
      {"-0", 2, "C200000000000000000000000000000000", "0.00"},
      {"12.5", 3, "C300000000000000000000000000012500", "12.500"},
      {"9.999", 1, "C100000000000000000000000000000099", "9.9"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::uint8_t b[17];
    ASSERT_TRUE(EncodeBcd(c.text, c.scale, b));
    EXPECT_EQ(Hex(b, 17), c.hex);
    std::string text;
    bool valid = false;
    ASSERT_TRUE(DecodeBcd(b, c.scale, &text, &valid));
    EXPECT_TRUE(valid);
    EXPECT_EQ(text, c.back);
  }
  std::uint8_t b[17];
  for (const char* bad : {"", "-", "1.2.3", "abc", "123456789012345678901234567890123"})
    EXPECT_FALSE(EncodeBcd(bad, 0, b)) << bad;
}

TEST(Crypt, ChecksumAndScrambling) {
  EXPECT_EQ(PasswordChecksum("123"), 0x0A25E09Au);
  EXPECT_EQ(PasswordChecksum(""), 0u);
  std::vector<std::uint8_t> block(2048), copy;
  for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<std::uint8_t>(i * 7);
  copy = block;
  EncryptDbBlock(block.data(), block.size(), 0x0A25E09A, 3);
  EXPECT_NE(block, copy);
  DecryptDbBlock(block.data(), block.size(), 0x0A25E09A, 3);
  EXPECT_EQ(block, copy);
  EncryptMbData(block.data(), block.size(), 0x0A25E09A);
  DecryptMbData(block.data(), block.size(), 0x0A25E09A);
  EXPECT_EQ(block, copy);
}

TEST(Block, RecordCounts) {
  BlockHeader h;
  h.add_data_size = -20;
  EXPECT_EQ(RecordsInBlock(h, 20, 2048), 0);
  h.add_data_size = 40;
  EXPECT_EQ(RecordsInBlock(h, 20, 2048), 3);
  h.add_data_size = 41;
  EXPECT_EQ(RecordsInBlock(h, 20, 2048), -1);
  h.add_data_size = 2040;  // 103 records do not fit
  EXPECT_EQ(RecordsInBlock(h, 20, 2048), -1);
  EXPECT_EQ(AddDataSizeFor(0, 20), -20);
}

// Decoding then encoding a real header gives back its bytes, except the
// run-time pointers (table-name and field-name pointers), which Paradox
// rewrites at will.
TEST(Header, EncodesEveryRealHeaderBackToItsBytes) {
  AM_REQUIRE_FIXTURES();
  int checked = 0;
  for (const auto& e : fs::recursive_directory_iterator(testing_support::FixturesDir())) {
    if (!e.is_regular_file()) continue;
    std::string ext = e.path().extension().string();
    for (char& ch : ext) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    const bool table_or_index =
        ext == ".db" || ext == ".px" || (ext.size() == 4 && (ext[1] == 'x' || ext[1] == 'y'));
    if (!table_or_index) continue;
    SCOPED_TRACE(e.path().string());
    std::vector<std::uint8_t> bytes = testing_support::ReadBytes(e.path());
    TableHeader h;
    Result r = DecodeHeader(e.path().string(), bytes.data(), bytes.size(), bytes.size(), &h);
    ASSERT_TRUE(r.ok()) << r.message();
    std::vector<std::uint8_t> out;
    ASSERT_TRUE(EncodeHeader(h, &out).ok());
    ASSERT_EQ(out.size(), h.header_size);
    const std::size_t nf = h.fields.size();
    const std::size_t ptrs = (h.has_extended() ? 0x78 : 0x58) + 2 * nf;
    const std::size_t ptrs_end = ptrs + 4 + (h.has_names() ? 4 * nf : 0);
    for (std::size_t i = 0; i < out.size(); ++i) {
      if (i >= ptrs && i < ptrs_end) continue;
      if (i >= 0x30 && i < 0x38) continue;
      ASSERT_EQ(out[i], bytes[i]) << "offset 0x" << std::hex << i;
    }
    ++checked;
  }
  EXPECT_GE(checked, 90);
}

}  // namespace
}  // namespace engine
