#include "engine/restructure/field_convert.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>

#include "engine/format/coding.h"
#include "engine/format/text.h"

namespace engine::restructure {

namespace {

using FT = FieldType;

bool IsNumeric(FT t) {
  return t == FT::kNumber || t == FT::kMoney || t == FT::kShort || t == FT::kLong ||
         t == FT::kAutoInc || t == FT::kBcd;
}
bool IsMemoText(FT t) { return t == FT::kMemo || t == FT::kFmtMemo; }

// A number as exact decimal text: sign, integer digits, fraction digits.
struct Decimal {
  bool negative = false;
  std::string integer;   // no leading zeros ("" for zero)
  std::string fraction;  // no trailing zeros
};

// Reads "[+-]digits[.digits]" (blanks around it allowed); false otherwise.
bool ParseDecimal(std::string_view text, Decimal* out) {
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
  Decimal d;
  std::size_t i = 0;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) d.negative = text[i++] == '-';
  bool digits = false;
  while (i < text.size() && text[i] >= '0' && text[i] <= '9') d.integer += text[i++], digits = true;
  if (i < text.size() && text[i] == '.') {
    ++i;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9')
      d.fraction += text[i++], digits = true;
  }
  if (!digits || i != text.size()) return false;
  d.integer.erase(0, d.integer.find_first_not_of('0') == std::string::npos
                         ? d.integer.size()
                         : d.integer.find_first_not_of('0'));
  while (!d.fraction.empty() && d.fraction.back() == '0') d.fraction.pop_back();
  if (d.integer.empty() && d.fraction.empty()) d.negative = false;
  *out = d;
  return true;
}

// The shortest decimal text that reads back as `v` (no exponent).
Decimal DecimalFromDouble(double v) {
  char buf[512];
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  Decimal d;
  ParseDecimal(std::string_view(buf, static_cast<std::size_t>(res.ptr - buf)), &d);
  return d;
}

Decimal DecimalFromInteger(std::int64_t v) {
  Decimal d;
  ParseDecimal(std::to_string(v), &d);
  return d;
}

std::string DecimalText(const Decimal& d, std::size_t min_fraction = 0) {
  std::string text = d.negative ? "-" : "";
  text += d.integer.empty() ? "0" : d.integer;
  std::string fraction = d.fraction;
  if (fraction.size() < min_fraction) fraction.append(min_fraction - fraction.size(), '0');
  if (!fraction.empty()) text += "." + fraction;
  return text;
}

bool DecimalToInteger(const Decimal& d, std::int64_t lo, std::int64_t hi, std::int64_t* out) {
  if (!d.fraction.empty() || d.integer.size() > 12) return false;
  std::int64_t v = d.integer.empty() ? 0 : std::stoll(d.integer);
  if (d.negative) v = -v;
  if (v < lo || v > hi) return false;
  *out = v;
  return true;
}

// The double holding exactly the decimal (read back gives the same text).
bool DecimalToDouble(const Decimal& d, double* out) {
  const std::string text = DecimalText(d);
  double v = 0;
  auto res = std::from_chars(text.data(), text.data() + text.size(), v);
  if (res.ec != std::errc() || !std::isfinite(v)) return false;
  const Decimal back = DecimalFromDouble(v);
  if (back.integer != d.integer || back.fraction != d.fraction) return false;
  *out = v;
  return true;
}

// The source value as an exact decimal (numeric types, numeric Alpha).
bool SourceDecimal(const Value& in, FT from, Decimal* out) {
  switch (from) {
    case FT::kShort:
    case FT::kLong:
    case FT::kAutoInc:
      *out = DecimalFromInteger(in.integer);
      return true;
    case FT::kNumber:
    case FT::kMoney:
      if (!std::isfinite(in.number)) return false;
      *out = DecimalFromDouble(in.number);
      return true;
    case FT::kBcd:
      return in.valid && ParseDecimal(in.text, out);
    case FT::kAlpha:
      return ParseDecimal(in.text, out);
    case FT::kDate:
    case FT::kLogical:
    case FT::kMemo:
    case FT::kBlob:
    case FT::kFmtMemo:
    case FT::kOle:
    case FT::kGraphic:
    case FT::kTime:
    case FT::kTimestamp:
    case FT::kBytes:
      break;
  }
  return false;
}

// Decimal text with numbers in exponent form ("1e3") for Alpha -> Number.
bool ParseAlphaDouble(const std::string& text, double* out) {
  Decimal d;
  if (ParseDecimal(text, &d)) return DecimalToDouble(d, out);
  return false;
}

bool Convertible(FT a, FT b) {
  if (a == b) return true;
  if (b != FT::kAutoInc && IsNumeric(a) && (IsNumeric(b) || b == FT::kAlpha)) return true;
  if (a == FT::kAlpha && (b == FT::kNumber || b == FT::kMoney || b == FT::kShort ||
                          b == FT::kLong || b == FT::kBcd || IsMemoText(b)))
    return true;
  if ((a == FT::kDate && b == FT::kTimestamp) || (a == FT::kTimestamp && b == FT::kDate))
    return true;
  return IsMemoText(a) && (IsMemoText(b) || b == FT::kAlpha);
}

}  // namespace

Result CheckConversion(const FieldDesc& from, const FieldDesc& to) {
  if (Convertible(from.type, to.type)) return Result::Ok();
  return Result::Error(Code::kInvalidFieldXform, "Field: " + to.name);
}

bool ConvertValue(const Value& in, const FieldDesc& from, const FieldDesc& to, Value* out) {
  Value v;
  v.type = to.type;
  v.is_null = true;
  if (in.is_null) {
    *out = v;
    return true;
  }
  v.is_null = false;
  const FT a = from.type, b = to.type;
  // Between types with no conversion only a blank survives.
  if (!Convertible(a, b)) return false;
  switch (b) {
    case FT::kAlpha: {
      if (a == FT::kAlpha || IsMemoText(a)) {
        v.text = in.text;
      } else if (a == FT::kShort || a == FT::kLong || a == FT::kAutoInc) {
        v.text = std::to_string(in.integer);  // as the decimal below writes an integer
      } else {
        Decimal d;
        if (!SourceDecimal(in, a, &d)) return false;
        v.text = DecimalText(d, a == FT::kBcd ? from.size : 0);
      }
      // An Alpha value ends at its first NUL, so text holding one would not survive.
      if (v.text.size() > to.size || v.text.find('\0') != std::string::npos) return false;
      break;
    }
    case FT::kNumber:
    case FT::kMoney: {
      if (a == FT::kNumber || a == FT::kMoney) {
        v.number = in.number;
        break;
      }
      if (a == FT::kAlpha) {
        if (!ParseAlphaDouble(in.text, &v.number)) return false;
        break;
      }
      Decimal d;
      if (!SourceDecimal(in, a, &d) || !DecimalToDouble(d, &v.number)) return false;
      break;
    }
    case FT::kShort:
    case FT::kLong: {
      // The lowest value of each width codes as all zeros, the blank.
      const std::int64_t limit = b == FT::kShort ? 32767 : 2147483647;
      Decimal d;
      if (!SourceDecimal(in, a, &d) || !DecimalToInteger(d, -limit, limit, &v.integer))
        return false;
      break;
    }
    case FT::kBcd: {
      Decimal d;
      if (!SourceDecimal(in, a, &d)) return false;
      if (d.fraction.size() > to.size || d.integer.size() > 32u - to.size) return false;
      v.text = DecimalText(d, to.size);
      break;
    }
    case FT::kDate:
      if (a == FT::kDate) {
        v.integer = in.integer;
      } else {
        const double days = std::floor(in.number / kMsPerDay);
        if (days * kMsPerDay != in.number || std::fabs(days) > 2147483647.0) return false;
        v.integer = static_cast<std::int64_t>(days);
      }
      break;
    case FT::kTimestamp:
      v.number = a == FT::kDate ? static_cast<double>(in.integer) * kMsPerDay : in.number;
      break;
    case FT::kBytes: {
      std::string bytes = in.text;
      while (!bytes.empty() && bytes.back() == '\0') bytes.pop_back();
      if (bytes.size() > to.size) return false;
      v.text = bytes;
      break;
    }
    case FT::kMemo:
    case FT::kFmtMemo:
    case FT::kBlob:
    case FT::kOle:
    case FT::kGraphic:
      v.text = in.text;
      break;
    case FT::kLogical:
    case FT::kTime:
    case FT::kAutoInc:
      v.integer = in.integer;
      v.number = in.number;
      break;
  }
  *out = v;
  return true;
}

std::string ShowValue(const Value& value) {
  if (value.is_null) return "(blank)";
  switch (value.type) {
    case FT::kShort:
    case FT::kLong:
    case FT::kAutoInc:
    case FT::kTime:
    case FT::kLogical:
      return std::to_string(value.integer);
    case FT::kDate: {
      int y = 0, m = 0, d = 0;
      CivilFromDays(static_cast<std::int32_t>(value.integer), &y, &m, &d);
      char buf[32];
      std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", y, m, d);
      return buf;
    }
    case FT::kNumber:
    case FT::kMoney:
    case FT::kTimestamp: {
      char buf[64];
      std::snprintf(buf, sizeof buf, "%.17g", value.number);
      return buf;
    }
    case FT::kAlpha:
    case FT::kBcd:
    case FT::kBytes:
    case FT::kMemo:
    case FT::kBlob:
    case FT::kFmtMemo:
    case FT::kOle:
    case FT::kGraphic:
      break;
  }
  // Long texts are cut for the message; the table keeps every byte.
  return EscapeControlBytes(value.text.size() > 60 ? value.text.substr(0, 60) + "..." : value.text);
}

}  // namespace engine::restructure
