// Paradox field types: the type byte of a field descriptor, what its size
// byte means, how wide the field is in a record, and how the engine reports
// the type to its callers (physical type codes, units, type letters).
//
//   type byte  letter  name            record width   size byte (fSize)
//   0x01       A       Alpha           fSize          length 1-255
//   0x02       D       Date            4              4
//   0x03       S       Short           2              2
//   0x04       I       Long            4              4
//   0x05       $       Money           8              8
//   0x06       N       Number          8              8
//   0x09       L       Logical         1              1
//   0x0C       M       Memo            fSize          leader + 10 (11-250)
//   0x0D       B       Binary blob     fSize          leader + 10 (10-250)
//   0x0E       F       Formatted memo  fSize          leader + 10 (10-250)
//   0x0F       O       OLE             fSize          leader + 10 (10-250)
//   0x10       G       Graphic         fSize          leader + 10 (10-250)
//   0x14       T       Time            4              4
//   0x15       @       Timestamp       8              8
//   0x16       +       Autoincrement   4              4
//   0x17       #       BCD             17             decimal places 0-32
//   0x18       Y       Bytes           fSize          length 1-255
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace engine {

enum class FieldType : std::uint8_t {
  kAlpha = 0x01,
  kDate = 0x02,
  kShort = 0x03,
  kLong = 0x04,
  kMoney = 0x05,
  kNumber = 0x06,
  kLogical = 0x09,
  kMemo = 0x0C,
  kBlob = 0x0D,
  kFmtMemo = 0x0E,
  kOle = 0x0F,
  kGraphic = 0x10,
  kTime = 0x14,
  kTimestamp = 0x15,
  kAutoInc = 0x16,
  kBcd = 0x17,
  kBytes = 0x18,
};

// File levels as stored in the header byte at 0x39 (fileVersionID).
constexpr std::uint8_t kLevel30 = 0x03;
constexpr std::uint8_t kLevel35 = 0x04;
constexpr std::uint8_t kLevel4 = 0x09;
constexpr std::uint8_t kLevel5 = 0x0B;
constexpr std::uint8_t kLevel7 = 0x0C;

constexpr int kMaxFields = 255;
constexpr int kMaxKeyFields = 16;
constexpr int kBlobPointerSize = 10;  // bytes after a blob field's leader
constexpr int kBcdWidth = 17;

// One field of a table as its descriptor states it.
struct FieldDesc {
  std::string name;  // 8-bit text in the table's code page
  FieldType type = FieldType::kAlpha;
  std::uint8_t size = 0;  // the descriptor's size byte (fSize, see above)

  bool operator==(const FieldDesc&) const = default;
};

// True when `byte` is one of the type bytes above.
bool IsKnownFieldType(std::uint8_t byte);

// Memo, binary, formatted memo, OLE and graphic: data lives in the .MB file.
bool IsBlob(FieldType type);

// Bytes the field takes in a record.
int FieldWidth(const FieldDesc& field);

// Sum of the widths of `fields`.
int RecordWidth(const std::vector<FieldDesc>& fields);

// True when `size` is a valid size byte for `type` (the table above).
bool IsValidSize(FieldType type, int size);

// The Paradox type letter (A N $ D S I + L T @ # Y M F B O G).
char TypeLetter(FieldType type);

// Physical type codes of the engine interface (0x101 Alpha ... 0x111 BCD).
std::uint16_t PhysicalType(FieldType type);
// The type for a physical code; false when unknown.
bool FieldTypeFromPhysical(std::uint16_t physical, FieldType* type);

// Units as the engine reports them in a field descriptor: units1 = length
// for Alpha and Bytes, the leader (the in-record part, fSize - 10) for blobs,
// 32 (precision) for BCD, else 0; units2 = decimal places for BCD, else 0.
std::int16_t Units1(const FieldDesc& field);
std::int16_t Units2(const FieldDesc& field);

// The size byte that a physical type with the given units needs (the
// inverse of Units1/Units2): Alpha and Bytes units1, blobs units1 + 10, BCD units2,
// fixed types their width (units ignored). False when out of range.
bool SizeFromUnits(FieldType type, int units1, int units2, std::uint8_t* size);

// The lowest file level (kLevel30 ... kLevel7) that can hold `type`:
// A N $ D S need 3.0, M B F O G need 4, I T @ L + # Y need 5.
std::uint8_t MinLevelForType(FieldType type);

// The size a schema listing shows, in the unit of a definition line: the
// declared length for Alpha and Bytes, for blobs the bytes of the value kept
// in the record (fSize - 10, the pointer to the .MB not counted; the same as
// Units1), decimal places for BCD, 0 for the types that have no size.
int DeclaredSize(const FieldDesc& field);

}  // namespace engine
