#include "engine/format/field_type.h"

#include <cctype>

namespace engine {

namespace {

struct TypeInfo {
  FieldType type;
  char letter;
  std::uint16_t physical;
  std::uint8_t min_level;
  int fixed_width;  // 0 = the size byte is the width
};

constexpr TypeInfo kTypes[] = {
    {FieldType::kAlpha, 'A', 0x101, kLevel30, 0},
    {FieldType::kNumber, 'N', 0x102, kLevel30, 8},
    {FieldType::kMoney, '$', 0x103, kLevel30, 8},
    {FieldType::kDate, 'D', 0x104, kLevel30, 4},
    {FieldType::kShort, 'S', 0x105, kLevel30, 2},
    {FieldType::kMemo, 'M', 0x106, kLevel4, 0},
    {FieldType::kBlob, 'B', 0x107, kLevel4, 0},
    {FieldType::kFmtMemo, 'F', 0x108, kLevel4, 0},
    {FieldType::kOle, 'O', 0x109, kLevel4, 0},
    {FieldType::kGraphic, 'G', 0x10A, kLevel4, 0},
    {FieldType::kLong, 'I', 0x10B, kLevel5, 4},
    {FieldType::kTime, 'T', 0x10C, kLevel5, 4},
    {FieldType::kTimestamp, '@', 0x10D, kLevel5, 8},
    {FieldType::kLogical, 'L', 0x10E, kLevel5, 1},
    {FieldType::kAutoInc, '+', 0x10F, kLevel5, 4},
    {FieldType::kBytes, 'Y', 0x110, kLevel5, 0},
    {FieldType::kBcd, '#', 0x111, kLevel5, kBcdWidth},
};

const TypeInfo* Find(FieldType type) {
  for (const TypeInfo& info : kTypes)
    if (info.type == type) return &info;
  return nullptr;
}

}  // namespace

bool IsKnownFieldType(std::uint8_t byte) { return Find(static_cast<FieldType>(byte)) != nullptr; }

bool IsBlob(FieldType type) {
  return type == FieldType::kMemo || type == FieldType::kBlob || type == FieldType::kFmtMemo ||
         type == FieldType::kOle || type == FieldType::kGraphic;
}

int FieldWidth(const FieldDesc& field) {
  const TypeInfo* info = Find(field.type);
  if (info == nullptr || info->fixed_width == 0) return field.size;
  return info->fixed_width;
}

int RecordWidth(const std::vector<FieldDesc>& fields) {
  int width = 0;
  for (const FieldDesc& f : fields) width += FieldWidth(f);
  return width;
}

bool IsValidSize(FieldType type, int size) {
  const TypeInfo* info = Find(type);
  if (info == nullptr) return false;
  if (type == FieldType::kAlpha || type == FieldType::kBytes) return size >= 1 && size <= 255;
  if (type == FieldType::kMemo) return size >= 11 && size <= 250;
  if (IsBlob(type)) return size >= 10 && size <= 250;
  if (type == FieldType::kBcd) return size >= 0 && size <= 32;
  return size == info->fixed_width;
}

char TypeLetter(FieldType type) {
  const TypeInfo* info = Find(type);
  return info ? info->letter : '?';
}

std::uint16_t PhysicalType(FieldType type) {
  const TypeInfo* info = Find(type);
  return info ? info->physical : 0;
}

bool FieldTypeFromPhysical(std::uint16_t physical, FieldType* type) {
  for (const TypeInfo& info : kTypes) {
    if (info.physical == physical) {
      *type = info.type;
      return true;
    }
  }
  return false;
}

std::int16_t Units1(const FieldDesc& field) {
  if (field.type == FieldType::kBcd) return 32;
  if (field.type == FieldType::kAlpha || field.type == FieldType::kBytes) return field.size;
  // A blob's units are its leader: the part of the value kept in the record
  // before the 10-byte pointer.
  if (IsBlob(field.type)) return static_cast<std::int16_t>(field.size - kBlobPointerSize);
  return 0;
}

std::int16_t Units2(const FieldDesc& field) {
  return field.type == FieldType::kBcd ? field.size : 0;
}

bool SizeFromUnits(FieldType type, int units1, int units2, std::uint8_t* size) {
  const TypeInfo* info = Find(type);
  if (info == nullptr) return false;
  int s = info->fixed_width;
  if (type == FieldType::kBcd) {
    s = units2;
  } else if (IsBlob(type)) {
    s = units1 + kBlobPointerSize;
  } else if (info->fixed_width == 0) {
    s = units1;
  }
  if (!IsValidSize(type, s)) return false;
  *size = static_cast<std::uint8_t>(s);
  return true;
}

std::uint8_t MinLevelForType(FieldType type) {
  const TypeInfo* info = Find(type);
  return info ? info->min_level : kLevel7;
}

int DeclaredSize(const FieldDesc& field) {
  if (field.type == FieldType::kBcd) return field.size;
  if (field.type == FieldType::kAlpha || field.type == FieldType::kBytes) return field.size;
  if (IsBlob(field.type)) return field.size - kBlobPointerSize;
  return 0;
}

}  // namespace engine
