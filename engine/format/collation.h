// How a table's sort order (its language driver: byte 0x29, and from level 4
// on its name) orders Alpha values, and how it folds letters to upper case.
//
// Three kinds of sort order:
//   * byte order: 'ascii' and 'DBWINUS0' compare the bytes as they are;
//     their fold is a to z only;
//   * dictionary orders with weight tables (collation_tables.inc, made by
//     scripts/collation_tables.py from Firebird's copies of the Borland
//     language-driver tables): 'intl', 'intl850', 'swedfin', 'nordan40',
//     'czech', 'polish', 'hun852dc', 'slovene', 'iceland', 'cyrr',
//     'ANSIINTL', 'ANSII850', 'ANSINOR4', 'ANSISPAN', 'ANSISWFN', 'anczech',
//     'anhundc', 'anpolish', 'ansislov', 'ancyrr', 'angreek1', 'ANTURK';
//   * every other sort order ('nordan', 'turk', 'SPANISH', 'DBWINWE0', the
//     dBASE and Borland Latin-1 drivers, ...): its order is not known. Such
//     a table's Alpha keys are ordered as bytes, and only where every pair of
//     neighbours sorts the same under byte order and under every dictionary
//     order above (SameOrderEverywhere); its fold is a to z only.
//
// A dictionary order compares in two levels. Each character has a primary
// weight (the letter without case or accent) and a secondary one (its case
// and accent inside that letter). Values compare first on their primary
// weights, position by position, a value whose weights run out first being
// the smaller; only when all primaries are equal does the first position
// from the left whose secondary differs decide. Some bytes count as two
// letters (expansions: a-umlaut as "ae", sharp s as "ss"), some pairs of
// letters as one letter that sorts after all other strings of its first
// letter (contractions: Spanish "ch" and "ll", Czech "ch", the Hungarian
// digraphs). No two different values compare equal. A value ends at its
// first NUL (the padding of the field), which sorts before every character.
//
// 'intl850', for which no table of its own is known, weighs each cp850
// character as 'ANSII850' weighs it in Windows-1252; the cp850 bytes without
// a Windows-1252 character (the box-drawing signs) sort after all others, in
// byte order. Trailing blanks are characters like any other (Firebird ignores
// them; the engine keeps the values as stored).
//
// A sort key is a string of bytes that memcmp orders as the collation orders
// the values: built once per value, it lets a sort compare plain bytes. A
// dictionary order's key is the value's primary weights, a 0, then its
// secondary weights: 2n + 1 bytes for n weights, at most KeyWidth(width).
// No key is a prefix of another, so keys of several fields can follow each
// other directly, the whole padded with zeros to a fixed width, and memcmp
// still orders them field by field.
//
// What real files and the oracle settle, and what this engine decides where
// nothing does:
//   * the BDE's X files and keys follow these tables: every neighbouring
//     pair of Alpha keys in the real ANSIINTL and ANSII850 indexes seen is in
//     this order (15 of them out of byte order), and none contradicts it;
//   * each Alpha field is compared completely (both levels) before the next
//     field of a key, the primary key of an X record included;
//   * the fold of a case-insensitive index is Firebird's UPPER() under the
//     same collation: for ANSII850, intl850, ascii and DBWINUS0 it is what
//     real files hold; 'ANSIINTL' then drops the accent of some letters
//     (a acute becomes A), which no real file shows either way;
//   * 'intl850' through Windows-1252 agrees with every real file, none of
//     which has a value whose order would tell;
//   * distinct values never compare equal, so a key is a duplicate only
//     when its bytes are (whether the BDE takes "abc" and "ABC" for one key
//     under a national order is not known);
//   * trailing blanks are compared as characters (Firebird ignores them;
//     what the BDE does is not known).
//
// Nothing here fails.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace engine {

struct TableHeader;
struct CollationWeights;

class Collation {
 public:
  enum class Kind { kBytes, kWeights, kUnknown };

  // The collation of the table whose header is `header`: by the sort-order
  // name when the header has one, else by byte 0x29.
  static Collation For(const TableHeader& header);
  // The same for a sort order given by name (may be empty) and byte.
  static Collation Find(std::string_view name, std::uint8_t id);

  Kind kind() const { return kind_; }
  // Whether values are ordered by a known rule (byte order or weights).
  bool known() const { return kind_ != Kind::kUnknown; }
  // The sort order's name as the header gives it (or 0xNN), for messages.
  const std::string& name() const { return name_; }

  // Bytes of the sort key of an Alpha value of `width` bytes.
  std::size_t KeyWidth(std::size_t width) const;
  // Writes the sort key of `value` (`width` bytes, NUL padded) to `out`
  // (room for KeyWidth(width) bytes) and returns its length. Byte order and
  // unknown orders: the `width` bytes themselves.
  std::size_t MakeKey(const std::uint8_t* value, std::size_t width, std::uint8_t* out) const;
  // Negative, zero or positive as `a` sorts before, with or after `b`
  // (both `width` bytes).
  int Compare(const std::uint8_t* a, const std::uint8_t* b, std::size_t width) const;

  // The driver's upper-case form of `byte`, and of a value in place.
  std::uint8_t Upper(std::uint8_t byte) const { return upper_[byte]; }
  void Upper(std::uint8_t* value, std::size_t width) const;
  // True when `a` and `b` are the same characters, letter case folded as
  // Upper() folds it.
  bool SameIgnoringCase(std::string_view a, std::string_view b) const;

  // True when `a` and `b` (`width` bytes) compare alike (same sign) under
  // byte order and every dictionary order.
  static bool SameOrderEverywhere(const std::uint8_t* a, const std::uint8_t* b, std::size_t width);

  Collation(Kind kind, std::string name, const CollationWeights* weights);

 private:
  std::size_t Positions(std::size_t width) const { return expands_ ? 2 * width : width; }

  Kind kind_;
  std::string name_;
  const CollationWeights* weights_;
  bool expands_ = false;  // some byte counts as two letters
  std::uint8_t upper_[256];
  // Per byte: the contraction entries starting with it (first, count), into
  // the table's list.
  std::uint8_t contraction_first_[256] = {};
  std::uint8_t contraction_count_[256] = {};
  std::uint8_t expansion_primary_[256] = {};  // 0: the byte is one letter
  std::uint8_t expansion_secondary_[256] = {};
};

}  // namespace engine
