// Pieces shared by the secondary index builder and checker: the layout of
// X records, their sort order, the X and Y headers, and a checked walk over
// the blocks of an X file.
//
// X record of a keyed table:
//   indexed fields   same type and size as in the .DB, in index order
//   key fields       the record's primary key, as in the .DB
//   "Blk Num"        Short (data coding): the .DB block holding the record
// The X key is everything but "Blk Num"; records are sorted on it.
//
// X record of an unkeyed table (only non-maintained indexes are found on
// those):
//   indexed fields   as above
//   "Tup No"         Long (data coding): the record's number in the table,
//                    counted from 1 in chain order
//   "Blk Num"        Short: the .DB block holding the record
//   "Tup Offset"     Short: the record's byte offset in the block's record
//                    area (its place in the block times the record size)
// The X key is everything but "Tup Offset". The meaning of "Tup No" and
// "Tup Offset" is inferred (the only samples hold no records).
//
// Order: X records are sorted on their X key as the table's sort order
// compares it (engine/format/collation.h): each Alpha field, the primary
// key's included, as the collation orders it, the other fields as bytes
// (their data coding orders so), each field completely before the next; a
// descending index reverses the indexed fields. A case-insensitive index
// stores its indexed Alpha values upper-cased with the sort order's fold
// (the primary-key part keeps the record's bytes) and orders on the stored
// values. A table whose sort order is not known gets byte order, and only
// where each pair of neighbours sorts the same under every known order
// (CheckNeighbours).
//
// X header, beyond a data file's usual values:
//   15 u8  number of the first indexed field      2B-2C 00 FF
//   2E u8  the .DB's byte 2E                      2F u8  the .PX's byte 2C,
//   unkeyed tables: (.DB 2D + k) mod 255 (engine/table/family_counters.h)
//   55 u8  flags: 01 case-insensitive (at level 5 too: customer.xg0 of the
//          BDE's sample data), from level 7 also 10 descending, 20 unique
//   64 u16 highest field-number entry + 1
//   field numbers: the .DB numbers of the indexed fields (| 0x8000 when
//   descending), then the X positions m+1, m+2, ... of the other fields
//   index name (T.XGn only) after the sort-order name
// Y header: a .PX over the X blocks; 2C = (the X file's 2D + k) mod 255;
// 2 KiB blocks (4, 16 or 32 KiB when a wide key needs them).
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/format/collation.h"
#include "engine/format/header.h"
#include "engine/index/secondary_index.h"
#include "engine/result.h"
#include "engine/table/record_sorter.h"

namespace engine {

class FileSystem;
class ProgressMeter;
class Table;
struct BlockSummary;

namespace index_internal {

constexpr char kBlockFieldName[] = "Blk Num";
constexpr char kTupleFieldName[] = "Tup No";
constexpr char kOffsetFieldName[] = "Tup Offset";
constexpr std::uint8_t kFlagCaseInsensitive = 0x01;
constexpr std::uint8_t kFlagDescending = 0x10;
constexpr std::uint8_t kFlagUnique = 0x20;
constexpr std::uint8_t kYBlockKb = 2;
constexpr std::size_t kMaxIndexFields = 16;

struct XLayout {
  std::vector<FieldDesc> fields;    // X fields: indexed, key (or "Tup No"), "Blk Num"...
  std::vector<int> source_offsets;  // offset in the table record of each copied field
  std::vector<int> widths;          // width of each copied field
  std::vector<bool> fold;           // stored upper-cased (Alpha, case-insensitive index)
  int indexed = 0;                  // number of indexed fields
  int indexed_width = 0;            // bytes of the indexed fields
  int key_width = 0;                // bytes of the X key
  int key_fields = 0;               // fields of the X key (the X header's byte 23)
  int record_size = 0;              // key_width + 2
  bool keyed = true;                // the table has a primary key
  int table_record_size = 0;        // bytes of a table record
  bool descending = false;
  Collation collation = Collation::Find("ascii", 0);  // the table's sort order
  // Bytes of the sort key that orders X records; 0 when the X key's own
  // bytes order them (byte order, ascending).
  std::size_t sort_key_width = 0;
};

// The X layout of `definition` on the table whose header is `db` (keyed or
// not). Fails with kFieldNotFound, kInvalidFieldType (blob field),
// kInvalidParameter (no field, too many, one twice); the message names
// `table`.
Result MakeLayout(const TableHeader& db, const IndexDefinition& definition,
                  const std::string& table, XLayout* out);

// Builds the X record of table record `record`, held in data block `block`;
// for an unkeyed table also from its number `tuple` (from 1) and its place
// `slot` (from 0) in the block. Case-insensitive Alpha values are
// upper-cased.
void MakeXRecord(const XLayout& layout, const std::uint8_t* record, std::uint16_t block,
                 std::uint8_t* out, std::uint32_t tuple = 0, int slot = 0);

// Writes the layout.sort_key_width bytes of the sort key of X record `x`.
void MakeSortKey(const XLayout& layout, const std::uint8_t* x, std::uint8_t* out);
// Under a sort order that is not known: kNotSupported naming it and `table`
// unless X records `a` and `b` (neighbours in byte order) sort alike under
// byte order and every known sort order. Ok for every known sort order.
Result CheckNeighbours(const XLayout& layout, const std::uint8_t* a, const std::uint8_t* b,
                       const std::string& table);
// True when the indexed values of two X records are the same.
bool SameIndexedValues(const XLayout& layout, const std::uint8_t* a, const std::uint8_t* b);

// Headers of a fresh X and Y file for `definition` on the table `db`: the X
// file maintained or not, its byte 2F `x_stamp` (see the X header above);
// the Y file over `x` as written, for the family offset `k`.
TableHeader MakeXHeader(const TableHeader& db, std::uint8_t x_stamp, const XLayout& layout,
                        const IndexDefinition& definition, bool composite, bool maintained,
                        const std::string& file_name);
TableHeader MakeYHeader(const TableHeader& db, const TableHeader& x, bool composite, std::uint8_t k,
                        const std::string& file_name);

// The family offset k of a table whose .DB header is `db` (see
// engine/table/family_counters.h): from its .PX header `px` (may be null),
// else from the first of `indexes` (null or empty: 0). A Y or X file that
// cannot be read gives its error.
Result FamilyOffset(FileSystem& fs, const TableHeader& db, const TableHeader* px,
                    const std::vector<SecondaryIndexFiles>* indexes, std::uint8_t* k);

// X records in index order, sorted with bounded memory (each with its sort
// key made once, when the X key's bytes are not the order); the runs go to
// one scratch file, `temp_stem` + ".~s0", beside the table.
class SortedXRecords {
 public:
  static constexpr std::size_t kSortMemoryBytes = 8u << 20;

  // `layout` must outlive the sorter.
  SortedXRecords(FileSystem& fs, const XLayout& layout, const std::string& temp_stem,
                 std::size_t memory_bytes = kSortMemoryBytes);

  Result Add(const std::uint8_t* x_record);
  Result Finish() { return sorter_.Finish(); }
  // The next X record in index order, or nullptr after the last.
  Result Next(const std::uint8_t** x_record);
  std::uint64_t count() const { return sorter_.count(); }
  // Sorted runs written out (0 when everything fitted in memory).
  std::size_t runs() const { return sorter_.runs(); }

 private:
  const XLayout& layout_;
  RecordSorter sorter_;
  std::vector<std::uint8_t> entry_;  // sort key + X record
};

// A sum of 64 x 64-bit products, kept to 128 bits (modulo 2^128). Two
// forms giving the same bits: the compiler's 128-bit integer where it has
// one, and the product from 32-bit halves with its carries where it has not
// (32-bit x86). ProductSum128 is the one this build takes.
class PortableProductSum128 {
 public:
  void Add(std::uint64_t a, std::uint64_t b) {
    constexpr std::uint64_t kHalf = 0xFFFFFFFFull;
    const std::uint64_t a0 = a & kHalf, a1 = a >> 32, b0 = b & kHalf, b1 = b >> 32;
    const std::uint64_t p00 = a0 * b0, p01 = a0 * b1, p10 = a1 * b0, p11 = a1 * b1;
    // Below 3 * 2^32: no carry lost.
    const std::uint64_t middle = (p00 >> 32) + (p01 & kHalf) + (p10 & kHalf);
    const std::uint64_t low = (middle << 32) | (p00 & kHalf);
    const std::uint64_t high = p11 + (p01 >> 32) + (p10 >> 32) + (middle >> 32);
    low_ += low;
    high_ += high + (low_ < low ? 1 : 0);
  }
  std::uint64_t low() const { return low_; }
  std::uint64_t high() const { return high_; }

 private:
  std::uint64_t low_ = 0;
  std::uint64_t high_ = 0;
};

#ifdef __SIZEOF_INT128__
class NativeProductSum128 {
 public:
  void Add(std::uint64_t a, std::uint64_t b) { sum_ += static_cast<Wide>(a) * b; }
  std::uint64_t low() const { return static_cast<std::uint64_t>(sum_); }
  std::uint64_t high() const { return static_cast<std::uint64_t>(sum_ >> 64); }

 private:
  __extension__ using Wide = unsigned __int128;
  Wide sum_ = 0;
};
using ProductSum128 = NativeProductSum128;
#else
using ProductSum128 = PortableProductSum128;
#endif

// An order-free digest of a set of byte strings (X records): two sets of the
// same strings, in any order, give the same digest; two that differ give
// the same one only by a chance of about 2^-64.
class XDigest {
 public:
  // Each string is hashed on its own, then added to both sums. The hash
  // takes 16 bytes a step, its words a and b adding the 128-bit product
  // (a + ka)(b + kb) with keys that change from step to step, so that the
  // steps do not wait for each other; a plain sum of the words covers a
  // word that cancels its key. The last step takes the string's last 16
  // bytes, overlapping the one before (a shorter string: its bytes in two
  // overlapping words, or three of them); the length is in the plain sum.
  // Mix spreads the result over each sum.
  void Add(const std::uint8_t* bytes, std::size_t n) { AddWith<ProductSum128>(bytes, n); }
  // Add with the product sum `Sum` (either form above gives the same digest).
  template <class Sum>
  void AddWith(const std::uint8_t* bytes, std::size_t n) {
    Sum product;
    std::uint64_t plain = n;
    std::uint64_t ka = 0x243F6A8885A308D3ull, kb = 0x13198A2E03707344ull;
    const auto step = [&](std::uint64_t a, std::uint64_t b) {
      product.Add(a + ka, b + kb);
      plain += a ^ std::rotl(b, 29);
      ka += 0x9E3779B97F4A7C15ull;
      kb += 0xC2B2AE3D27D4EB4Full;
    };
    const auto word = [bytes](std::size_t at) {
      std::uint64_t w;
      std::memcpy(&w, bytes + at, 8);
      return w;
    };
    std::size_t at = 0;
    for (; at + 16 <= n; at += 16) step(word(at), word(at + 8));
    if (at < n) {
      if (n >= 16) {
        step(word(n - 16), word(n - 8));
      } else if (n >= 8) {
        step(word(0), word(n - 8));
      } else if (n >= 4) {
        std::uint32_t low, high;
        std::memcpy(&low, bytes, 4);
        std::memcpy(&high, bytes + n - 4, 4);
        step(low | std::uint64_t{high} << 32, 0);
      } else {
        step(bytes[0] | std::uint64_t{bytes[n / 2]} << 8 | std::uint64_t{bytes[n - 1]} << 16, 0);
      }
    }
    const std::uint64_t low = product.low();
    const std::uint64_t high = product.high();
    sum1_ += Mix(low ^ std::rotl(plain, 32));
    sum2_ += Mix(high + plain * 0x165667B19E3779F9ull);
    ++count_;
  }
  // Adds the strings `other` holds, as if each were added here.
  XDigest& operator+=(const XDigest& other) {
    sum1_ += other.sum1_;
    sum2_ += other.sum2_;
    count_ += other.count_;
    return *this;
  }
  std::uint64_t count() const { return count_; }
  bool operator==(const XDigest& other) const = default;

 private:
  static std::uint64_t Mix(std::uint64_t h) {
    h ^= h >> 30;
    h *= 0xBF58476D1CE4E5B9ull;
    h ^= h >> 27;
    h *= 0x94D049BB133111EBull;
    return h ^ (h >> 31);
  }

  std::uint64_t sum1_ = 0;
  std::uint64_t sum2_ = 0;
  std::uint64_t count_ = 0;
};

// Gives `visit` the X record for `layout` of each record of the data file
// `db_path`, in chain order. Each record read counts on `meter` when one is
// given (and a stop request ends the walk there).
Result ForEachXRecord(FileSystem& fs, const std::string& db_path, const XLayout& layout,
                      const std::function<Result(const std::uint8_t*)>& visit,
                      ProgressMeter* meter = nullptr);

// Reads every record of the data file `db_path` and gives its X record for
// `layout` to `sorter`, then finishes the sorter. Each record read counts on
// `meter` when one is given (and a stop request ends the walk there).
Result CollectSorted(FileSystem& fs, const std::string& db_path, const XLayout& layout,
                     SortedXRecords* sorter, ProgressMeter* meter = nullptr);

// Walks the data blocks of the X (or any data) file at `path` in chain
// order, checking the header and every link, calling `visit` for each
// record with its block number. `blocks` (may be null) gets one summary per
// block, with the first `key_width` bytes of its first record; a file whose
// records are shorter than `key_width` is refused (kHeaderCorrupt).
Result WalkXFile(FileSystem& fs, const std::string& path, TableHeader* header,
                 std::size_t key_width,
                 const std::function<Result(const std::uint8_t*, std::uint16_t)>& visit,
                 std::vector<BlockSummary>* blocks);

// The records of one block of an X (or data) file, as WalkXBlocks gives
// them: `count` records (at least one), `record_size` bytes apart.
struct XBlock {
  const std::uint8_t* records;
  int count;
  std::size_t record_size;
  std::uint16_t number;
};

// WalkXFile by blocks: `visit` gets each block that holds records, in
// chain order.
Result WalkXBlocks(FileSystem& fs, const std::string& path, TableHeader* header,
                   std::size_t key_width, const std::function<Result(const XBlock&)>& visit,
                   std::vector<BlockSummary>* blocks);

// How many indexes, since the process started, a table rewrite wrote from
// their old X files in their old order rather than by sorting (see
// BuildSecondaryIndexFiles); for tests.
std::uint64_t OrdersReused();

// How many index checks, since the process started, compared an X file
// with its table by sorting the table's records, its records being out of
// order or the two sides' digests differing (see CheckSecondaryIndex); for
// tests.
std::uint64_t SortedChecks();

}  // namespace index_internal
}  // namespace engine
