#include "engine/restructure/field_convert.h"

#include <gtest/gtest.h>

#include <string>

#include "engine/format/coding.h"

namespace engine::restructure {
namespace {

using FT = FieldType;

Value Text(FT type, std::string text) {
  Value v;
  v.type = type;
  v.is_null = false;
  v.text = std::move(text);
  return v;
}
Value Integer(FT type, std::int64_t i) {
  Value v;
  v.type = type;
  v.is_null = false;
  v.integer = i;
  return v;
}
Value Number(FT type, double d) {
  Value v;
  v.type = type;
  v.is_null = false;
  v.number = d;
  return v;
}

struct ConvertCase {
  const char* what;
  FieldDesc from, to;
  Value in;
  bool kept;
  Value out;  // compared only when kept
};

// The cases keep their layout by hand: one case on one or two lines.
// clang-format off
const ConvertCase kCases[] = {
    {"longer Alpha keeps the text", {"A", FT::kAlpha, 5}, {"A", FT::kAlpha, 10},
     Text(FT::kAlpha, "ABCDE"), true, Text(FT::kAlpha, "ABCDE")},
    {"shorter Alpha that still fits", {"A", FT::kAlpha, 10}, {"A", FT::kAlpha, 3},
     Text(FT::kAlpha, "ABC"), true, Text(FT::kAlpha, "ABC")},
    {"shorter Alpha would cut", {"A", FT::kAlpha, 10}, {"A", FT::kAlpha, 3},
     Text(FT::kAlpha, "ABCD"), false, {}},
    {"trailing blanks are data", {"A", FT::kAlpha, 10}, {"A", FT::kAlpha, 3},
     Text(FT::kAlpha, "AB  "), false, {}},
    {"numeric text to Number", {"A", FT::kAlpha, 10}, {"A", FT::kNumber, 8},
     Text(FT::kAlpha, " -12.50 "), true, Number(FT::kNumber, -12.5)},
    {"text that is no number", {"A", FT::kAlpha, 10}, {"A", FT::kNumber, 8},
     Text(FT::kAlpha, "12,5"), false, {}},
    {"integer text to Long", {"A", FT::kAlpha, 12}, {"A", FT::kLong, 4},
     Text(FT::kAlpha, "2147483647"), true, Integer(FT::kLong, 2147483647)},
    {"fraction does not fit Long", {"A", FT::kAlpha, 12}, {"A", FT::kLong, 4},
     Text(FT::kAlpha, "1.5"), false, {}},
    {"Long out of Short range", {"I", FT::kLong, 4}, {"I", FT::kShort, 2},
     Integer(FT::kLong, 40000), false, {}},
    {"Short to Long", {"S", FT::kShort, 2}, {"S", FT::kLong, 4}, Integer(FT::kShort, -7), true,
     Integer(FT::kLong, -7)},
    {"Number to Alpha", {"N", FT::kNumber, 8}, {"N", FT::kAlpha, 10}, Number(FT::kNumber, 0.1),
     true, Text(FT::kAlpha, "0.1")},
    {"Number text too long", {"N", FT::kNumber, 8}, {"N", FT::kAlpha, 3},
     Number(FT::kNumber, 1234), false, {}},
    {"integral Number to Long", {"N", FT::kNumber, 8}, {"N", FT::kLong, 4},
     Number(FT::kNumber, 42), true, Integer(FT::kLong, 42)},
    {"fractional Number to Long", {"N", FT::kNumber, 8}, {"N", FT::kLong, 4},
     Number(FT::kNumber, 4.2), false, {}},
    {"Number to BCD that fits", {"N", FT::kNumber, 8}, {"N", FT::kBcd, 2},
     Number(FT::kNumber, 1.25), true, Text(FT::kBcd, "1.25")},
    {"Number to BCD with too many decimals", {"N", FT::kNumber, 8}, {"N", FT::kBcd, 2},
     Number(FT::kNumber, 1.125), false, {}},
    {"BCD to Number", {"B", FT::kBcd, 2}, {"B", FT::kNumber, 8}, Text(FT::kBcd, "-1.23"), true,
     Number(FT::kNumber, -1.23)},
    {"BCD to Alpha keeps its scale", {"B", FT::kBcd, 2}, {"B", FT::kAlpha, 10},
     Text(FT::kBcd, "0.50"), true, Text(FT::kAlpha, "0.50")},
    {"Date to Timestamp", {"D", FT::kDate, 4}, {"D", FT::kTimestamp, 8},
     Integer(FT::kDate, 736695), true, Number(FT::kTimestamp, 736695.0 * kMsPerDay)},
    {"Timestamp at midnight to Date", {"T", FT::kTimestamp, 8}, {"T", FT::kDate, 4},
     Number(FT::kTimestamp, 736695.0 * kMsPerDay), true, Integer(FT::kDate, 736695)},
    {"Timestamp with a time to Date", {"T", FT::kTimestamp, 8}, {"T", FT::kDate, 4},
     Number(FT::kTimestamp, 736695.0 * kMsPerDay + 1000), false, {}},
    {"memo text to Alpha", {"M", FT::kMemo, 20}, {"M", FT::kAlpha, 5}, Text(FT::kMemo, "hello"),
     true, Text(FT::kAlpha, "hello")},
    {"long memo to Alpha", {"M", FT::kMemo, 20}, {"M", FT::kAlpha, 4}, Text(FT::kMemo, "hello"),
     false, {}},
};
// clang-format on

TEST(ConvertValue, KeepsValuesOrReportsTheLoss) {
  for (const ConvertCase& c : kCases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(CheckConversion(c.from, c.to).ok());
    Value out;
    ASSERT_EQ(ConvertValue(c.in, c.from, c.to, &out), c.kept);
    if (!c.kept) continue;
    EXPECT_FALSE(out.is_null);
    EXPECT_EQ(out.type, c.to.type);
    EXPECT_EQ(out.text, c.out.text);
    EXPECT_EQ(out.integer, c.out.integer);
    EXPECT_EQ(out.number, c.out.number);
  }
}

TEST(ConvertValue, BlankStaysBlank) {
  Value blank;
  blank.type = FT::kAlpha;
  Value out;
  ASSERT_TRUE(ConvertValue(blank, {"A", FT::kAlpha, 5}, {"A", FT::kLong, 4}, &out));
  EXPECT_TRUE(out.is_null);
  EXPECT_EQ(out.type, FT::kLong);
}

// Between types with no conversion a blank stays blank and any other value,
// even one that reads as the new type, is lost.
TEST(ConvertValue, OnlyBlanksCrossTypesWithNoConversion) {
  const FieldDesc alpha{"A", FT::kAlpha, 10};
  const FieldDesc date{"A", FT::kDate, 4};
  Value blank;
  blank.type = FT::kAlpha;
  Value out;
  ASSERT_TRUE(ConvertValue(blank, alpha, date, &out));
  EXPECT_TRUE(out.is_null);
  EXPECT_EQ(out.type, FT::kDate);
  EXPECT_FALSE(ConvertValue(Text(FT::kAlpha, "2020-01-31"), alpha, date, &out));
  EXPECT_FALSE(ConvertValue(Integer(FT::kLogical, 1), {"L", FT::kLogical, 1}, date, &out));
}

TEST(CheckConversion, RefusesConversionsThatMakeNoSense) {
  const std::pair<FT, FT> refused[] = {{FT::kGraphic, FT::kNumber},
                                       {FT::kLogical, FT::kDate},
                                       {FT::kLong, FT::kAutoInc},
                                       {FT::kDate, FT::kAlpha},
                                       {FT::kBytes, FT::kAlpha}};
  for (const auto& [from, to] : refused) {
    Result r = CheckConversion({"F", from, 8}, {"F", to, 8});
    EXPECT_EQ(r.code(), Code::kInvalidFieldXform) << static_cast<int>(from);
    EXPECT_NE(r.message().find("Field: F"), std::string::npos);
  }
}

}  // namespace
}  // namespace engine::restructure
