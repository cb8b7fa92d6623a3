#include "engine/format/coding.h"

#include <cstring>

namespace engine {

bool IsAllZero(const std::uint8_t* data, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i)
    if (data[i] != 0) return false;
  return true;
}

void EncodeShort(std::int16_t value, std::uint8_t* out) {
  std::uint16_t u = static_cast<std::uint16_t>(value) ^ 0x8000u;
  out[0] = static_cast<std::uint8_t>(u >> 8);
  out[1] = static_cast<std::uint8_t>(u);
}

bool DecodeShort(const std::uint8_t* in, std::int16_t* out) {
  if (IsAllZero(in, 2)) return false;
  std::uint16_t u = static_cast<std::uint16_t>((in[0] << 8) | in[1]) ^ 0x8000u;
  *out = static_cast<std::int16_t>(u);
  return true;
}

void EncodeLong(std::int32_t value, std::uint8_t* out) {
  std::uint32_t u = static_cast<std::uint32_t>(value) ^ 0x80000000u;
  for (int i = 0; i < 4; ++i) out[i] = static_cast<std::uint8_t>(u >> (24 - 8 * i));
}

bool DecodeLong(const std::uint8_t* in, std::int32_t* out) {
  if (IsAllZero(in, 4)) return false;
  std::uint32_t u = 0;
  for (int i = 0; i < 4; ++i) u = (u << 8) | in[i];
  *out = static_cast<std::int32_t>(u ^ 0x80000000u);
  return true;
}

void EncodeDouble(double value, std::uint8_t* out) {
  std::uint64_t u;
  std::memcpy(&u, &value, 8);
  if (u & 0x8000000000000000ull) {
    u = ~u;
  } else {
    u |= 0x8000000000000000ull;
  }
  for (int i = 0; i < 8; ++i) out[i] = static_cast<std::uint8_t>(u >> (56 - 8 * i));
}

bool DecodeDouble(const std::uint8_t* in, double* out) {
  if (IsAllZero(in, 8)) return false;
  std::uint64_t u = 0;
  for (int i = 0; i < 8; ++i) u = (u << 8) | in[i];
  if (u & 0x8000000000000000ull) {
    u &= ~0x8000000000000000ull;
  } else {
    u = ~u;
  }
  std::memcpy(out, &u, 8);
  return true;
}

void EncodeLogical(bool value, std::uint8_t* out) { out[0] = value ? 0x81 : 0x80; }

bool DecodeLogical(const std::uint8_t* in, bool* out) {
  if (in[0] == 0) return false;
  *out = in[0] != 0x80;
  return true;
}

void EncodeIndexWord(std::uint16_t value, std::uint8_t* out) {
  EncodeShort(static_cast<std::int16_t>(value), out);
}

std::uint16_t DecodeIndexWord(const std::uint8_t* in) {
  return static_cast<std::uint16_t>(((in[0] << 8) | in[1]) ^ 0x8000);
}

// Days from civil (proleptic Gregorian), shifted so that 0001-01-01 is 1.
std::int32_t DaysFromCivil(int year, int month, int day) {
  long y = year - (month <= 2 ? 1 : 0);
  long era = (y >= 0 ? y : y - 399) / 400;
  long yoe = y - era * 400;
  long mp = (month + 9) % 12;
  long doy = (153 * mp + 2) / 5 + day - 1;
  long doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  long unix_days = era * 146097 + doe - 719468;          // 1970-01-01 = 0
  return static_cast<std::int32_t>(unix_days + 719163);  // 0001-01-01 = 1
}

void CivilFromDays(std::int32_t days, int* year, int* month, int* day) {
  long z = static_cast<long>(days) - 719163 + 719468;
  long era = (z >= 0 ? z : z - 146096) / 146097;
  long doe = z - era * 146097;
  long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  long y = yoe + era * 400;
  long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  long mp = (5 * doy + 2) / 153;
  long d = doy - (153 * mp + 2) / 5 + 1;
  long m = mp < 10 ? mp + 3 : mp - 9;
  *year = static_cast<int>(y + (m <= 2 ? 1 : 0));
  *month = static_cast<int>(m);
  *day = static_cast<int>(d);
}

bool DecodeBcd(const std::uint8_t* in, int scale, std::string* text, bool* valid) {
  if (IsAllZero(in, 17)) return false;
  bool negative = (in[0] & 0x80) == 0;
  char digits[32];
  bool ok = true;
  for (int i = 0; i < 32; ++i) {
    std::uint8_t byte = in[1 + i / 2];
    int nibble = (i % 2 == 0) ? (byte >> 4) : (byte & 0x0F);
    if (negative) nibble = 15 - nibble;
    if (nibble > 9) ok = false;
    digits[i] = "0123456789abcdef"[nibble];
  }
  if (scale < 0) scale = 0;
  if (scale > 32) scale = 32;
  int int_digits = 32 - scale;
  int first = 0;
  while (first < int_digits - 1 && digits[first] == '0') ++first;
  std::string s;
  if (negative) s += '-';
  if (int_digits == 0) {
    s += '0';
  } else {
    s.append(digits + first, digits + int_digits);
  }
  if (scale > 0) {
    s += '.';
    s.append(digits + int_digits, digits + 32);
  }
  *text = std::move(s);
  *valid = ok;
  return true;
}

bool EncodeBcd(std::string_view text, int scale, std::uint8_t* out) {
  if (scale < 0 || scale > 32) return false;
  bool negative = false;
  std::size_t pos = 0;
  if (pos < text.size() && (text[pos] == '-' || text[pos] == '+')) {
    negative = text[pos] == '-';
    ++pos;
  }
  std::string int_part, frac_part;
  bool dot = false;
  for (; pos < text.size(); ++pos) {
    char c = text[pos];
    if (c == '.' && !dot) {
      dot = true;
    } else if (c >= '0' && c <= '9') {
      (dot ? frac_part : int_part) += c;
    } else {
      return false;
    }
  }
  if (int_part.empty() && frac_part.empty()) return false;
  std::size_t nz = 0;
  while (nz < int_part.size() && int_part[nz] == '0') ++nz;
  int_part.erase(0, nz);
  int int_digits = 32 - scale;
  if (static_cast<int>(int_part.size()) > int_digits) return false;
  if (static_cast<int>(frac_part.size()) > scale) frac_part.resize(static_cast<std::size_t>(scale));
  char digits[32];
  std::memset(digits, 0, sizeof digits);
  for (std::size_t i = 0; i < int_part.size(); ++i)
    digits[int_digits - static_cast<int>(int_part.size()) + static_cast<int>(i)] =
        static_cast<char>(int_part[i] - '0');
  for (std::size_t i = 0; i < frac_part.size(); ++i)
    digits[int_digits + static_cast<int>(i)] = static_cast<char>(frac_part[i] - '0');
  bool all_zero = true;
  for (char d : digits)
    if (d != 0) all_zero = false;
  if (all_zero) negative = false;  // no negative zero
  out[0] = static_cast<std::uint8_t>((negative ? 0x40 : 0xC0) | scale);
  for (int i = 0; i < 16; ++i) {
    int hi = digits[2 * i], lo = digits[2 * i + 1];
    if (negative) {
      hi = 15 - hi;
      lo = 15 - lo;
    }
    out[1 + i] = static_cast<std::uint8_t>((hi << 4) | lo);
  }
  return true;
}

}  // namespace engine
