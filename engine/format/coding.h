// The data coding of field values inside records and index entries.
//
// Every value is stored so that an unsigned byte-wise compare (memcmp)
// orders values of one type numerically, and a field whose bytes are all
// zero is blank (null) whatever its type:
//
//   Short/Long/Autoincrement/Date/Time   big-endian two's complement with the
//                                        top bit inverted (0 -> 80 00 ..).
//                                        The most negative value cannot be
//                                        stored: its coding is all zeros.
//   Number/Money/Timestamp               IEEE-754 double big-endian; top bit
//                                        set for values >= 0, all bytes
//                                        inverted for negative values.
//   Logical                              80 false, 81 true, 00 blank.
//   Date                                 days, 1 = 0001-01-01 (proleptic
//                                        Gregorian).
//   Time                                 milliseconds since midnight.
//   Timestamp                            day number * 86400000 + ms of day.
//   BCD (17 bytes)                       byte 0: bit 7 sign (1 = positive),
//                                        bit 6 set, bits 0-5 decimal places;
//                                        bytes 1-16: 32 digits, high nibble
//                                        first, complemented (15 - d) when
//                                        negative; the last `scale` digits
//                                        are the fraction.
//
// Functions that decode return false for a blank value and leave *out alone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace engine {

bool IsAllZero(const std::uint8_t* data, std::size_t n);

void EncodeShort(std::int16_t value, std::uint8_t* out);  // 2 bytes
bool DecodeShort(const std::uint8_t* in, std::int16_t* out);
void EncodeLong(std::int32_t value, std::uint8_t* out);  // 4 bytes (I, +, D, T)
bool DecodeLong(const std::uint8_t* in, std::int32_t* out);
void EncodeDouble(double value, std::uint8_t* out);  // 8 bytes (N, $, @)
bool DecodeDouble(const std::uint8_t* in, double* out);
void EncodeLogical(bool value, std::uint8_t* out);  // 1 byte
bool DecodeLogical(const std::uint8_t* in, bool* out);

// The three 16-bit values after the key of an index entry (block number,
// record count, 0) use the Short coding: 1 -> 80 01.
void EncodeIndexWord(std::uint16_t value, std::uint8_t* out);
std::uint16_t DecodeIndexWord(const std::uint8_t* in);

// Calendar helpers for the Date coding. Day 1 is 0001-01-01.
std::int32_t DaysFromCivil(int year, int month, int day);
void CivilFromDays(std::int32_t days, int* year, int* month, int* day);
constexpr std::int64_t kMsPerDay = 86400000;

// BCD with `scale` decimal places (0-32). Decoding gives a decimal text such
// as "-1.23" or "0.00" (always `scale` fraction digits, no leading zeros in
// the integer part except a single "0"); *valid is false when a digit nibble
// is above 9 (such nibbles are written as the hex letters a-f in the text).
bool DecodeBcd(const std::uint8_t* in, int scale, std::string* text, bool* valid);
// Encodes a decimal text ("-12.5", "7", "+0.125"): digits beyond `scale` are
// cut, not rounded. False when the text is not a decimal number or has more
// than 32 - scale integer digits.
bool EncodeBcd(std::string_view text, int scale, std::uint8_t* out);

// Little-endian helpers for headers, block headers and blob pointers.
inline std::uint16_t Le16(const std::uint8_t* p) {
  return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}
inline std::uint32_t Le32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
inline void PutLe16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
}
inline void PutLe32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

}  // namespace engine
