// What the engine writes, checked byte by byte against the rules other
// Paradox software relies on. The files are decoded here from raw offsets,
// independently of the engine's own decoder, so that a fault shared by the
// encoder and the decoder still shows.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "engine/format/crypt.h"
#include "engine/io/file_system.h"
#include "engine/restructure/restructure.h"
#include "engine/sql/sql.h"
#include "engine/table/table.h"
#include "engine/table/table_writer.h"
#include "testing/restructure_request.h"
#include "testing/test_support.h"

namespace engine {
namespace {

namespace fs = std::filesystem;
using testing_support::CopyFixture;
using testing_support::ReadBytes;
using testing_support::TempDir;
using Bytes = std::vector<std::uint8_t>;

constexpr char kPassword[] = "123";

unsigned U8(const Bytes& b, std::size_t at) { return at < b.size() ? b[at] : 0; }
unsigned U16(const Bytes& b, std::size_t at) { return U8(b, at) | U8(b, at + 1) << 8; }
std::uint32_t U32(const Bytes& b, std::size_t at) {
  return U16(b, at) | static_cast<std::uint32_t>(U16(b, at + 2)) << 16;
}
// A 16-bit value in record coding (big-endian, top bit flipped).
unsigned Word(const Bytes& b, std::size_t at) {
  return ((U8(b, at) << 8 | U8(b, at + 1)) ^ 0x8000);
}

// Width in the record of a field descriptor (type, size).
unsigned Width(unsigned type, unsigned size) {
  switch (type) {
    case 0x02:
    case 0x04:
    case 0x14:
    case 0x16:
      return 4;
    case 0x03:
      return 2;
    case 0x05:
    case 0x06:
    case 0x15:
      return 8;
    case 0x09:
      return 1;
    case 0x17:
      return 17;
    default:
      return size;
  }
}

bool IsBlobType(unsigned type) { return type >= 0x0C && type <= 0x10; }

// The layout facts of one file, decoded from raw bytes.
struct Raw {
  std::string name;
  Bytes b;
  unsigned n = 0;        // fields
  unsigned version = 0;  // 0x39
  bool ext = false;      // 0x58-0x77 present
  bool names = false;    // field names present
  std::size_t desc = 0;  // field descriptors
  std::vector<unsigned> widths;
  std::vector<unsigned> types;
  std::size_t bs = 0;  // block size
  unsigned hs = 0;     // header size
  std::size_t rs = 0;  // record size
  // Data blocks in chain order: (block number, records).
  std::vector<std::pair<unsigned, unsigned>> chain;
};

std::string ExtOf(const std::string& name) {
  std::string e = fs::path(name).extension().string();
  for (char& c : e) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return e;
}

// Checks the header and block layout shared by every .DB, .PX, X and Y file
// and returns what later checks need.
Raw CheckBlockFile(const fs::path& path) {
  Raw r;
  r.name = path.filename().string();
  SCOPED_TRACE(r.name);
  r.b = ReadBytes(path);
  const Bytes& b = r.b;
  EXPECT_GE(b.size(), 0x58u);
  const unsigned type = U8(b, 0x04);
  const bool data = type == 0 || type == 2 || type == 3 || type == 5 || type == 6 || type == 8;
  r.version = U8(b, 0x39);
  r.ext = data && r.version >= 5;
  r.names = data;
  r.n = U16(b, 0x21);
  r.hs = U16(b, 0x02);
  r.bs = U8(b, 0x05) * 1024u;
  r.rs = U16(b, 0x00);
  const std::size_t area = r.version >= 0x0C ? 261 : 79;
  r.desc = r.ext ? 0x78 : 0x58;

  // Layout of the variable part.
  unsigned width = 0;
  for (unsigned i = 0; i < r.n; ++i) {
    r.types.push_back(U8(b, r.desc + 2 * i));
    r.widths.push_back(Width(U8(b, r.desc + 2 * i), U8(b, r.desc + 2 * i + 1)));
    width += r.widths.back();
  }
  EXPECT_EQ(r.rs, width + (data ? 0 : 6)) << "recordSize = sum of field widths (+6 in an index)";
  std::size_t pos = r.desc + 2 * r.n + 4 + (data ? 4 * r.n : 0);
  std::size_t tname = pos;
  pos += area;
  EXPECT_EQ(U8(b, tname + area - 1), 0u) << "table name fits its area (79/261 bytes)";
  if (data)
    for (unsigned i = 0; i < r.n && pos < b.size(); ++i)
      pos += std::strlen(reinterpret_cast<const char*>(&b[pos])) + 1;
  if (r.ext) {
    EXPECT_EQ(U16(b, 0x66) + 0x58u, pos) << "word 66 = field-number array - 0x58";
    for (unsigned i = 0; i < r.n; ++i)
      if (type == 0 || type == 2) {
        EXPECT_EQ(U16(b, pos + 2 * i), i + 1) << "field numbers 1..n";
      }
    pos += 2 * r.n;
    EXPECT_EQ(U16(b, 0x6E) + 0x58u, pos) << "word 6E = sort-order name - 0x58";
    pos += std::strlen(reinterpret_cast<const char*>(&b[pos])) + 1;
    if ((type == 6 || type == 8) && U16(b, 0x68) != 0) {
      EXPECT_EQ(U16(b, 0x68) + 0x58u, pos) << "word 68 = index name - 0x58";
      pos += std::strlen(reinterpret_cast<const char*>(&b[pos])) + 1;
    }
  } else if (data && r.version == 4) {
    pos += 6;  // level 3.5 counts six zero bytes after the names
  }
  if (r.version > 3) {
    EXPECT_EQ(U16(b, 0x51), pos) << "realHeaderSize = end of the used header";
    EXPECT_TRUE(r.hs >= pos && r.hs % 0x800 == 0) << "headerSize = multiple of 0x800 >= used";
    for (std::size_t i = pos; i < r.hs && i < b.size(); ++i)
      if (b[i] != 0) {
        ADD_FAILURE() << "bytes after realHeaderSize are zero (0x" << std::hex << i << ")";
        break;
      }
  }

  // Fixed header.
  const unsigned file_blocks = U16(b, 0x0C);
  EXPECT_EQ(b.size(), r.hs + std::size_t{file_blocks} * r.bs)
      << "file size = headerSize + fileBlocks * blockSize";
  EXPECT_EQ(U16(b, 0x3A), file_blocks) << "maxBlocks = fileBlocks";
  EXPECT_EQ(U16(b, 0x0A), file_blocks) << "usedBlocks = fileBlocks after a compacting write";
  EXPECT_EQ(U16(b, 0x4D), 0u) << "firstFreeBlock 0";
  EXPECT_EQ(U16(b, 0x0E), file_blocks ? 1u : 0u) << "firstBlock 1, or 0 without blocks";
  EXPECT_EQ(U8(b, 0x14) | U8(b, 0x2A) | U8(b, 0x4F), 0u) << "modified flags and 4F are 0";
  const bool has_primary = type == 0 || type == 3 || type == 5 || type == 6 || type == 8;
  EXPECT_EQ(U32(b, 0x16) != 0, has_primary) << "0x16 non-zero exactly in keyed .DB and X files";
  EXPECT_EQ(U32(b, 0x30) - U32(b, 0x34), 2 * r.n) << "[30] - [34] = 2n";
  if (data && r.version >= 5) {
    EXPECT_EQ(U32(b, 0x25), 0xFF00FF00u) << "encryption1 FF00FF00 at level 4+";
    EXPECT_EQ(U16(b, 0x58), 0x100u | r.version) << "fileVerID3";
    EXPECT_EQ(U16(b, 0x5A), 0x100u | r.version) << "fileVerID4";
    EXPECT_EQ(U8(b, 0x56), 0x20u) << "byte 56 = 20 in level 4+ data files";
    EXPECT_GE(U16(b, 0x64), r.n + 1) << "hiFieldID >= n + 1";
    EXPECT_EQ(U8(b, 0x6D), 1u) << "byte 6D = 01";
    EXPECT_NE(U8(b, 0x6C), 0u) << "byte 6C non-zero";
    EXPECT_EQ(U32(b, 0x5C) == 0, U16(b, 0x3E) == 0x0F1F) << "3E = 1F 0F exactly when unencrypted";
  }
  if (!data) {
    EXPECT_EQ(U16(b, 0x3E) | U8(b, 0x56), 0u) << "index files: 3E and 56 are 0";
    EXPECT_EQ(U16(b, 0x23), 0u) << "index files: primaryKeyFields 0";
  }
  if (type == 0) {
    EXPECT_GE(U8(b, 0x2D), 2u) << "keyed .DB: byte 2D >= 2";
  }
  if (type == 0 || type == 2) {
    EXPECT_EQ(U8(b, 0x2C) | U8(b, 0x2F) | U8(b, 0x2B), 0u) << ".DB: bytes 2B, 2C, 2F are 0";
  }

  // The chain: prev links, full blocks but the last, zeroed tails.
  if (r.bs == 0 || r.rs == 0) return r;
  const std::uint32_t checksum = r.ext ? U32(b, 0x5C) : U32(b, 0x25);
  if (checksum != 0 && b.size() == r.hs + std::size_t{file_blocks} * r.bs)
    for (unsigned block = 1; block <= file_blocks; ++block)
      DecryptDbBlock(&r.b[r.hs + std::size_t{block - 1} * r.bs], r.bs, checksum, block);
  const std::size_t cap = (r.bs - 6) / r.rs;
  std::set<unsigned> seen;
  unsigned prev = 0, records = 0;
  for (unsigned block = U16(b, 0x0E); block != 0;) {
    if (block > file_blocks || !seen.insert(block).second) {
      ADD_FAILURE() << "chain leaves the file or loops at block " << block;
      break;
    }
    const std::size_t at = r.hs + std::size_t{block - 1} * r.bs;
    EXPECT_EQ(U16(b, at + 2), prev) << "prev of block " << block;
    const int add = static_cast<std::int16_t>(U16(b, at + 4));
    EXPECT_EQ((add + static_cast<int>(r.rs)) % static_cast<int>(r.rs), 0) << "addDataSize";
    const unsigned count =
        static_cast<unsigned>((add + static_cast<int>(r.rs)) / static_cast<int>(r.rs));
    r.chain.push_back({block, count});
    records += count;
    for (std::size_t i = at + 6 + count * r.rs; i < at + r.bs; ++i)
      if (b[i] != 0) {
        ADD_FAILURE() << "tail of block " << block << " is zeroed";
        break;
      }
    prev = block;
    block = U16(b, at);
  }
  EXPECT_EQ(r.chain.size(), U16(b, 0x0A)) << "chain visits usedBlocks blocks";
  EXPECT_EQ(prev, U16(b, 0x10)) << "chain ends at lastBlock";
  if (data) {
    EXPECT_EQ(records, U32(b, 0x06)) << "numRecords = records in the blocks";
    for (std::size_t i = 0; i + 1 < r.chain.size(); ++i)
      EXPECT_EQ(r.chain[i].second, cap) << "data block " << r.chain[i].first << " is full";
    for (std::size_t i = 0; i < r.chain.size(); ++i)
      EXPECT_EQ(r.chain[i].first, i + 1) << "chain runs 1 -> 2 -> ... -> n";
  }
  return r;
}

std::size_t RecordAt(const Raw& r, unsigned block, unsigned k) {
  return r.hs + std::size_t{block - 1} * r.bs + 6 + k * r.rs;
}

// Checks an index (.PX or Y) over the data file `db`, whose first
// `key_width` record bytes are the key.
void CheckIndexOver(const Raw& db, std::size_t key_width, const fs::path& index_path) {
  const Raw px = CheckBlockFile(index_path);
  SCOPED_TRACE(px.name);
  const Bytes& b = px.b;
  EXPECT_EQ(px.rs, key_width + 6) << "index recordSize = key + 6";
  EXPECT_EQ(U8(b, 0x29), U8(db.b, 0x29)) << "index sort order = its table's";
  EXPECT_EQ(U8(b, 0x39), U8(db.b, 0x39)) << "index fileVersionID = its table's";
  // Level 3.0 index headers are as long as their contents and leave 0x51 zero.
  if (px.version != 0x03) {
    EXPECT_EQ(U16(b, 0x51), 0x58 + 2 * px.n + 4 + (px.version >= 0x0C ? 261 : 79))
        << "index realHeaderSize = 0x58 + 2k + 4 + L";
  }
  for (unsigned i = 0; i < px.n; ++i)
    EXPECT_EQ(U16(b, 0x58 + 2 * i), U16(db.b, db.desc + 2 * i)) << "index key descriptors";
  if (db.chain.empty() || U32(db.b, 0x06) == 0) {
    EXPECT_EQ(U16(b, 0x0C), 0u) << "empty index: no block";
    EXPECT_EQ(U8(b, 0x20), 0u) << "empty index: levels 0";
    EXPECT_EQ(U16(b, 0x1E), 1u) << "empty index: root 1";
    return;
  }
  const std::size_t cap = (px.bs - 6) / px.rs;
  // Walk from the root; collect the level-1 entries.
  std::vector<std::pair<std::string, std::pair<unsigned, unsigned>>> leaves;
  unsigned entries = 0;
  std::set<unsigned> visited;
  struct Walk {
    static unsigned Go(const Raw& px, unsigned block, unsigned level, std::size_t kw,
                       std::size_t cap, std::set<unsigned>& visited, unsigned& entries,
                       std::vector<std::pair<std::string, std::pair<unsigned, unsigned>>>& leaves,
                       std::string* first_key) {
      if (block == 0 || block > U16(px.b, 0x0C) || !visited.insert(block).second) {
        ADD_FAILURE() << "index block " << block << " out of range or visited twice";
        return 0;
      }
      std::size_t at = px.hs + std::size_t{block - 1} * px.bs;
      unsigned count = static_cast<unsigned>(
          (static_cast<std::int16_t>(U16(px.b, at + 4)) + static_cast<int>(px.rs)) /
          static_cast<int>(px.rs));
      EXPECT_GE(count, 1u) << "index block " << block << " holds entries";
      EXPECT_LE(count, cap) << "index block " << block << " within capacity";
      unsigned sum = 0;
      for (unsigned k = 0; k < count; ++k) {
        std::size_t e = at + 6 + k * px.rs;
        std::string key(px.b.begin() + static_cast<long>(e),
                        px.b.begin() + static_cast<long>(e + kw));
        if (k == 0 && first_key) *first_key = key;
        unsigned child = Word(px.b, e + kw), n = Word(px.b, e + kw + 2);
        EXPECT_EQ(Word(px.b, e + kw + 4), 0u) << "third index word is 0";
        ++entries;
        if (level == 1) {
          leaves.push_back({key, {child, n}});
        } else {
          std::string child_key;
          unsigned below = Go(px, child, level - 1, kw, cap, visited, entries, leaves, &child_key);
          EXPECT_EQ(n, below) << "upper entry count = sum of its child";
          EXPECT_EQ(key, child_key) << "upper entry key = first key of its child";
        }
        sum += n;
      }
      return sum;
    }
  };
  const unsigned levels = U8(b, 0x20);
  EXPECT_GE(levels, 1u);
  Walk::Go(px, U16(b, 0x1E), levels, key_width, cap, visited, entries, leaves, nullptr);
  EXPECT_EQ(entries, U32(b, 0x06)) << "index numRecords = entries of all levels";
  EXPECT_EQ(visited.size(), U16(b, 0x0C)) << "every index block is in the tree";
  ASSERT_EQ(leaves.size(), db.chain.size()) << "one level-1 entry per data block";
  for (std::size_t i = 0; i < leaves.size(); ++i) {
    const auto [block, count] = db.chain[i];
    std::size_t rec = RecordAt(db, block, 0);
    std::string first(db.b.begin() + static_cast<long>(rec),
                      db.b.begin() + static_cast<long>(rec + key_width));
    EXPECT_EQ(leaves[i].second.first, block) << "entry " << i << " names its block";
    EXPECT_EQ(leaves[i].second.second, count) << "entry " << i << " counts its block";
    EXPECT_EQ(leaves[i].first, first) << "entry " << i << " holds the block's first key";
  }
}

// The .MB: header constants, a block walk that ends at the end of the file,
// every record pointer leading to its blob with its mod number. A .MB the
// rewrite wrote afresh (`fresh`) holds only blob blocks, every mod number 1;
// one it kept may hold free blocks and blobs changed before.
void CheckBlobFile(const Raw& db, const fs::path& mb_path, std::uint32_t checksum, bool fresh) {
  SCOPED_TRACE(mb_path.filename().string());
  Bytes b = ReadBytes(mb_path);
  ASSERT_GE(b.size(), 4096u);
  ASSERT_EQ(b.size() % 4096, 0u) << ".MB size multiple of 4096";
  if (checksum != 0) DecryptMbData(b.data(), b.size(), checksum);
  const std::uint8_t head[] = {0x00, 0x01, 0x00, 0x01, 0x00, 0x82, 0x73, 0x02, 0x00, 0x29, 0x00,
                               0x00, 0x10, 0x00, 0x10, 0x00, 0x10, 0x40, 0x00, 0x00, 0x08};
  EXPECT_TRUE(std::equal(std::begin(head), std::end(head), b.begin())) << ".MB header 00-14";
  EXPECT_EQ(U16(b, 0x29), 0x02A1u) << ".MB header 29";
  std::set<std::size_t> blocks;
  for (std::size_t at = 4096; at < b.size();) {
    const unsigned t = b[at], units = U16(b, at + 1);
    EXPECT_TRUE(t == 2 || t == 3 || (!fresh && t == 4))
        << ".MB block type 02 or 03 after a rewrite, at " << at;
    if (units == 0) {
      ADD_FAILURE() << ".MB block size 0";
      break;
    }
    if (t == 2 && fresh) {
      EXPECT_EQ(U16(b, at + 7), 1u) << "blob mod number 1 after a rewrite";
    }
    if (t == 3) {
      EXPECT_EQ(units, 1u);
      for (int s = 0; s < 64 && fresh; ++s)
        if (b[at + 12 + 5 * s] != 0) {
          EXPECT_EQ(U16(b, at + 12 + 5 * s + 2), 1u) << "slot mod 1";
        }
    }
    blocks.insert(at);
    at += units * 4096u;
    EXPECT_LE(at, b.size()) << ".MB block walk ends at the end of the file";
  }
  // Record pointers.
  std::size_t off = 0;
  for (unsigned f = 0; f < db.n; ++f) {
    if (IsBlobType(db.types[f])) {
      const std::size_t leader = db.widths[f] - 10;
      for (const auto& [block, count] : db.chain)
        for (unsigned k = 0; k < count; ++k) {
          const std::size_t p = RecordAt(db, block, k) + off + leader;
          const std::uint32_t where = U32(db.b, p), len = U32(db.b, p + 4);
          const unsigned mod = U16(db.b, p + 8);
          if (where == 0) {
            EXPECT_LE(len, leader) << "a blob outside the .MB fits its leader";
            EXPECT_EQ(mod, 0u) << "in-record blob has mod 0";
            continue;
          }
          EXPECT_GT(len, leader) << "a blob in the .MB is longer than its leader";
          if (fresh) {
            EXPECT_EQ(mod, 1u) << "record mod number 1";
          }
          const std::size_t at = where & ~0xFFu;
          EXPECT_TRUE(blocks.count(at)) << "blob pointer leads to a block";
          if ((where & 0xFF) == 0xFF) {
            EXPECT_EQ(U8(b, at), 2u);
            EXPECT_EQ(U32(b, at + 3), len) << "type-02 length = record length";
            EXPECT_EQ(U16(b, at + 7), mod) << "type-02 mod = record mod";
          } else {
            EXPECT_EQ(U8(b, at), 3u);
            const std::size_t s = at + 12 + 5 * (where & 0xFF);
            EXPECT_EQ((U8(b, s + 1) - 1) * 16u + U8(b, s + 4), len) << "slot length";
            EXPECT_EQ(U16(b, s + 2), mod) << "slot mod = record mod";
          }
        }
    }
    off += db.widths[f];
  }
}

fs::path Find(const fs::path& dir, const std::string& stem, const std::string& ext) {
  for (const auto& e : fs::directory_iterator(dir)) {
    std::string s = e.path().stem().string(), want = stem;
    auto up = [](std::string& v) {
      for (char& c : v) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    };
    up(s);
    up(want);
    if (s == want && ExtOf(e.path().string()) == ext) return e.path();
  }
  return {};
}

// The family offset k of the family `stem` in `dir` (see
// engine/table/family_counters.h): from its .PX, else from its first index.
unsigned FamilyOffsetOf(const fs::path& dir, const std::string& stem) {
  const fs::path db = Find(dir, stem, ".DB");
  const fs::path px = Find(dir, stem, ".PX");
  if (!px.empty()) return (U8(ReadBytes(px), 0x2C) + 255u - U8(ReadBytes(db), 0x2D)) % 255u;
  for (const auto& e : fs::directory_iterator(dir)) {
    std::string ext = ExtOf(e.path().string());
    if (ext.size() != 4 || ext[1] != 'X' || Find(dir, stem, ext) != e.path()) continue;
    ext[1] = 'Y';
    return (U8(ReadBytes(Find(dir, stem, ext)), 0x2C) + 255u - U8(ReadBytes(e.path()), 0x2D)) %
           255u;
  }
  return 0;
}

// Every file of the family `stem` in `dir`, whose counters keep the family
// offset `k`. `kept_mb`: the .MB is the one the table had before the rewrite.
void CheckFamily(const fs::path& dir, const std::string& stem, unsigned family_k = 0,
                 bool kept_mb = false) {
  const fs::path db_path = Find(dir, stem, ".DB");
  ASSERT_FALSE(db_path.empty());
  const Raw db = CheckBlockFile(db_path);
  const unsigned type = U8(db.b, 0x04);
  const unsigned keys = U16(db.b, 0x23);
  std::size_t key_width = 0;
  for (unsigned i = 0; i < keys && i < db.n; ++i) key_width += db.widths[i];
  const std::uint32_t checksum = db.ext ? U32(db.b, 0x5C) : U32(db.b, 0x25);
  EXPECT_EQ(type == 0, keys > 0) << "file type 0 exactly when keyed";
  EXPECT_LT(U8(db.b, 0x2D), 255u) << "counters stay within 0-254";
  EXPECT_LT(U8(db.b, 0x2E), 255u) << "counters stay within 0-254";

  // Autoincrement never below the largest value, records in key order.
  std::size_t off = 0;
  for (unsigned f = 0; f < db.n; off += db.widths[f], ++f) {
    if (db.types[f] != 0x16) continue;
    for (const auto& [block, count] : db.chain)
      for (unsigned k = 0; k < count; ++k) {
        std::size_t p = RecordAt(db, block, k) + off;
        std::uint32_t v =
            (U8(db.b, p) << 24 | U8(db.b, p + 1) << 16 | U8(db.b, p + 2) << 8 | U8(db.b, p + 3)) ^
            0x80000000u;
        if (v != 0x80000000u) {
          EXPECT_GE(U32(db.b, 0x49), v) << "autoInc >= every + value";
        }
      }
  }
  if (keys > 0 && (U8(db.b, 0x29) == 0x00 || U8(db.b, 0x29) == 0x4C)) {
    std::string last;
    bool any = false;
    for (const auto& [block, count] : db.chain)
      for (unsigned k = 0; k < count; ++k) {
        std::size_t p = RecordAt(db, block, k);
        std::string key(db.b.begin() + static_cast<long>(p),
                        db.b.begin() + static_cast<long>(p + key_width));
        if (any) {
          EXPECT_LT(last, key) << "keys ascend and are unique";
        }
        last = key;
        any = true;
      }
  }

  const fs::path px = Find(dir, stem, ".PX");
  EXPECT_EQ(!px.empty(), keys > 0) << "a .PX exactly for a keyed table";
  Bytes px_bytes;
  if (!px.empty()) {
    CheckIndexOver(db, key_width, px);
    px_bytes = ReadBytes(px);
    EXPECT_EQ(U8(px_bytes, 0x2C), (U8(db.b, 0x2D) + family_k) % 255)
        << ".PX byte 2C = .DB byte 2D + k";
  }
  bool blobs = false;
  for (unsigned t : db.types) blobs = blobs || IsBlobType(t);
  const fs::path mb = Find(dir, stem, ".MB");
  EXPECT_EQ(!mb.empty(), blobs) << "a .MB exactly for a table with blob fields";
  if (!mb.empty()) CheckBlobFile(db, mb, checksum, !kept_mb);

  const fs::path val = Find(dir, stem, ".VAL");
  if (!val.empty()) {
    const Bytes v = ReadBytes(val);
    SCOPED_TRACE(val.filename().string());
    EXPECT_EQ(U8(v, 0x00), U8(db.b, 0x2E)) << ".VAL byte 00 = .DB byte 2E";
    if (U8(v, 0x01) == 0x01) {
      // The Paradox 3.x layout has no footer and belongs to level 3 tables.
      EXPECT_LE(U8(db.b, 0x39), 4u) << "a 3.x .VAL beside a level 3 table";
    } else {
      EXPECT_EQ(U8(v, 0x01), U8(db.b, 0x39)) << ".VAL byte 01 = .DB byte 39";
      const std::size_t footer = U32(v, 0x09);
      EXPECT_EQ(U16(v, footer), db.n) << ".VAL footer field count";
      for (unsigned i = 0; i < db.n; ++i)
        EXPECT_EQ(U16(v, footer + 6 + 2 * db.n + 2 * i), U16(db.b, db.desc + 2 * i))
            << ".VAL footer descriptor " << i + 1;
    }
  }

  // Secondary indexes: X files and their Y files with their stamps.
  for (const auto& e : fs::directory_iterator(dir)) {
    std::string ext = ExtOf(e.path().string());
    std::string s = e.path().stem().string();
    if (ext.size() != 4 || ext[1] != 'X' || Find(dir, stem, ext) != e.path()) continue;
    SCOPED_TRACE(e.path().filename().string());
    // Maintained or not, every index describes the table as written.
    const Raw x = CheckBlockFile(e.path());
    EXPECT_EQ(U8(x.b, 0x29), U8(db.b, 0x29)) << "X sort order = .DB's";
    EXPECT_EQ(U8(x.b, 0x39), U8(db.b, 0x39)) << "X fileVersionID = .DB's";
    EXPECT_EQ(U8(x.b, 0x05), U8(db.b, 0x05)) << "X block size = .DB's";
    EXPECT_EQ(U32(x.b, 0x06), U32(db.b, 0x06)) << "X records = .DB records";
    EXPECT_EQ(U16(x.b, 0x2B), 0xFF00u) << "X bytes 2B-2C = 00 FF";
    EXPECT_EQ(U8(x.b, 0x2E), U8(db.b, 0x2E)) << "X byte 2E = .DB byte 2E";
    if (keys > 0) {
      EXPECT_EQ(U8(x.b, 0x2F), U8(px_bytes, 0x2C)) << "X byte 2F = .PX byte 2C";
    } else {
      EXPECT_EQ(U8(x.b, 0x2F), (U8(db.b, 0x2D) + family_k) % 255) << "X byte 2F = .DB byte 2D + k";
    }
    EXPECT_EQ(U16(x.b, 0x6A), U16(db.b, 0x6A)) << "X code page = .DB's";
    EXPECT_NE(U8(x.b, 0x15), 0u) << "X byte 15 = first indexed field";
    std::string yext = ext;
    yext[1] = 'Y';
    const fs::path y = Find(dir, stem, yext);
    ASSERT_FALSE(y.empty()) << "every X file has its Y file";
    std::size_t xkey = 0;
    for (unsigned i = 0; i < U16(x.b, 0x23) && i < x.n; ++i) xkey += x.widths[i];
    CheckIndexOver(x, xkey, y);
    const Bytes yb = ReadBytes(y);
    EXPECT_EQ(U8(yb, 0x2C), (U8(x.b, 0x2D) + family_k) % 255) << "Y byte 2C = X byte 2D + k";
    EXPECT_EQ(U16(yb, 0x21), U16(x.b, 0x23)) << "Y fields = X key fields";
  }
}

// ---- New tables -------------------------------------------------------------

struct SqlCase {
  const char* what;
  std::vector<const char*> statements;
  const char* table;
};

const SqlCase kSqlCases[] = {
    {"keyed, autoincrement and every scalar type",
     {"CREATE TABLE T (ID AUTOINC, A CHAR(20), S SMALLINT, I INTEGER, N NUMERIC, M MONEY, "
      "D DATE, H TIME, W TIMESTAMP, L BOOLEAN, PRIMARY KEY (ID))"},
     "T"},
    {"unkeyed with a memo", {"CREATE TABLE U (A CHAR(10), OBS BLOB(10,1))"}, "U"},
    {"keyed with a memo and two secondary indexes",
     {"CREATE TABLE C (ID INTEGER, NOME CHAR(20), CIDADE CHAR(20), OBS BLOB(10,1), "
      "PRIMARY KEY (ID))",
      "CREATE INDEX NOME ON C (NOME)", "CREATE INDEX PorCidade ON C (CIDADE, NOME)"},
     "C"},
    {"two-field key",
     {"CREATE TABLE K (A CHAR(3), B SMALLINT, V CHAR(200), PRIMARY KEY (A, B))"},
     "K"},
};

TEST(WriterInvariants, NewTablesFromSql) {
  for (const SqlCase& c : kSqlCases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    for (const char* s : c.statements) {
      Result r = ExecuteSql(DefaultFileSystem(), dir.folder(), s);
      ASSERT_TRUE(r.ok()) << s << ": " << r.message();
    }
    CheckFamily(dir.path(), c.table);
  }
}

TEST(WriterInvariants, NewTablesFromSchemas) {
  struct Case {
    const char* what;
    TableSchema schema;
  };
  const Case cases[] = {
      {"level 7, 16 KiB blocks, keyed",
       {{{"K", FieldType::kLong, 4}, {"G", FieldType::kGraphic, 10}}, 1, kLevel7, 16}},
      {"level 4, keyed on Alpha",
       {{{"A", FieldType::kAlpha, 10}, {"N", FieldType::kNumber, 8}}, 1, kLevel4, 1}},
      {"level 5 unkeyed, BCD and bytes",
       {{{"B", FieldType::kBcd, 2}, {"Y", FieldType::kBytes, 16}}, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    Result r = CreateTable(DefaultFileSystem(), dir.folder(), "NEW", c.schema);
    ASSERT_TRUE(r.ok()) << r.message();
    CheckFamily(dir.path(), "NEW");
  }
}

// ---- Restructured fixtures --------------------------------------------------

struct RestructureCase {
  const char* fixture;
  const char* table;
  int field;               // 0-based field to change, -1: none
  std::uint16_t type;      // its new physical type (0: keep)
  std::int16_t units1;     // its new size
  std::uint16_t add_type;  // physical type of the appended field
  std::int16_t add_units;
};

// Keyed and unkeyed, levels 3.0 to 7 (and level raises), memos, graphics,
// secondary indexes, .VAL, 16 KiB blocks, encrypted tables, autoincrement.
const RestructureCase kRestructureCases[] = {
    {"db/CUSTOMER.DB", "CUSTOMER", 1, 0, 60, 0x101, 12},
    {"db/AREACODES.DB", "AREACODES", -1, 0, 0, 0x101, 12},
    {"db/AREACODE.DB", "AREACODE", -1, 0, 0, 0x101, 12},
    {"db/ORDERS.DB", "ORDERS", -1, 0, 0, 0x101, 12},
    {"db/CONTACTS.DB", "CONTACTS", -1, 0, 0, 0x101, 12},
    {"db/HERCULES.DB", "HERCULES", -1, 0, 0, 0x101, 12},
    {"db/GENERAL.DB", "GENERAL", -1, 0, 0, 0x101, 12},
    {"fields/date35.db", "date35", -1, 0, 0, 0x101, 12},
    {"v30/KRENTAL.DB", "KRENTAL", 1, 0, 6, 0x101, 12},     // level 3.0, 3.x .VAL
    {"v30/CUSTOMER.DB", "CUSTOMER", -1, 0, 0, 0x106, 20},  // a memo raises 3.0 to 4
    {"fields/date35.db", "date35", -1, 0, 0, 0x10B, 0},    // Long needs level 5
    {"fields/date4.db", "date4", -1, 0, 0, 0x10F, 0},      // autoincrement needs level 5
    {"fields/long.db", "long", -1, 0, 0, 0x101, 200},
    {"fields/memo.db", "memo", 1, 0, 20, 0x101, 12},
    {"fields/graphic.db", "graphic", -1, 0, 0, 0x101, 12},
    {"fields/fmemo.db", "fmemo", -1, 0, 0, 0x101, 12},
    {"joins/C.DB", "C", 2, 0x102, 0, 0x101, 12},
    {"joins/fk4.db", "fk4", -1, 0, 0, 0x101, 12},
    {"joins/indexed.db", "indexed", -1, 0, 0, 0x101, 12},
    {"joins/case.db", "case", 0, 0, 20, 0x101, 12},  // widens a non-maintained index's field
    {"joins/multiple.db", "multiple", -1, 0, 0, 0x101, 12},
    {"joins/fk1.db", "fk1", -1, 0, 0, 0x101, 12},
    {"joins/fk1.db", "fk1", 1, 0x101, 20, 0x101, 12},
    {"joins/two.db", "two", -1, 0, 0, 0x101, 12},
    {"encrypt/encrypted.db", "encrypted", -1, 0, 0, 0x101, 12},
    {"encrypt/encryptedmemo.db", "encryptedmemo", -1, 0, 0, 0x101, 12},
    {"encrypt/encrypted35.db", "encrypted35", -1, 0, 0, 0x10B, 0},  // level raise, encrypted
};

// The record lines of the table's dump, each with `extra` appended.
std::vector<std::string> Records(const std::string& folder, const std::string& table,
                                 const std::string& extra = "") {
  return testing_support::DumpRecordLines(folder, table, kPassword, extra);
}

std::vector<RestructureField> Request(const std::string& folder, const RestructureCase& c) {
  std::vector<RestructureField> request;
  std::unique_ptr<Table> t;
  Result r = Table::Open(DefaultFileSystem(), folder, c.table, false, kPassword, &t);
  EXPECT_TRUE(r.ok()) << r.message();
  if (!t) return request;
  request = testing_support::UnchangedRequest(t->fields());
  if (c.field >= 0 && static_cast<std::size_t>(c.field) < request.size()) {
    RestructureField& changed = request[static_cast<std::size_t>(c.field)];
    changed.op = FieldOp::kModify;
    if (c.type != 0) changed.physical_type = c.type;
    changed.units1 = c.units1;
  }
  request.push_back(testing_support::AddedField("NOVO", c.add_type, c.add_units));
  return request;
}

// Header bytes a rewrite keeps from the old file; the second list where
// the level stays at 4 or later.
const std::size_t kKeptBytes[] = {0x12, 0x29, 0x38, 0x3D, 0x3E, 0x3F, 0x40, 0x41,
                                  0x42, 0x43, 0x44, 0x45, 0x46, 0x47, 0x55};
const std::size_t kKeptExtendedBytes[] = {0x56, 0x5C, 0x5D, 0x5E, 0x5F, 0x6A, 0x6B, 0x6C, 0x6D,
                                          0x70, 0x71, 0x72, 0x73, 0x74, 0x75, 0x76, 0x77};

TEST(WriterInvariants, RestructuredFixtures) {
  AM_REQUIRE_FIXTURES();
  for (const RestructureCase& c : kRestructureCases) {
    SCOPED_TRACE(std::string(c.fixture) + " + type " + std::to_string(c.add_type));
    TempDir dir;
    const fs::path db_path = CopyFixture(c.fixture, dir.path());
    const Bytes before = ReadBytes(db_path);
    const auto request = Request(dir.folder(), c);
    const auto records = Records(dir.folder(), c.table, "|<null>");
    const unsigned k = FamilyOffsetOf(dir.path(), c.table);
    const fs::path old_mb = Find(dir.path(), c.table, ".MB");
    const Bytes mb_before = old_mb.empty() ? Bytes() : ReadBytes(old_mb);
    Result r = RestructureTable(DefaultFileSystem(), dir.folder(), c.table, request, kPassword);
    ASSERT_TRUE(r.ok()) << r.message();
    if (c.field < 0) {
      EXPECT_EQ(Records(dir.folder(), c.table), records) << "every record kept";
    }
    const fs::path new_mb = Find(dir.path(), c.table, ".MB");
    CheckFamily(dir.path(), c.table, k,
                !old_mb.empty() && !new_mb.empty() && ReadBytes(new_mb) == mb_before);

    const Bytes after = ReadBytes(db_path);
    const bool same_level = before[0x39] == after[0x39];
    for (std::size_t at : kKeptBytes)
      EXPECT_EQ(after[at], before[at]) << "header byte 0x" << std::hex << at << " kept";
    if (same_level && after[0x39] >= 5) {
      for (std::size_t at : kKeptExtendedBytes)
        EXPECT_EQ(after[at], before[at]) << "header byte 0x" << std::hex << at << " kept";
    }
    EXPECT_GE(U32(after, 0x49), U32(before, 0x49)) << "autoInc never lowered";
    if (before[0x39] >= 5) {
      EXPECT_GE(U16(after, 0x64), U16(before, 0x64)) << "hiFieldID never lowered";
    }
    const std::uint32_t old_sum = before[0x39] >= 5 ? U32(before, 0x5C) : U32(before, 0x25);
    const std::uint32_t new_sum = after[0x39] >= 5 ? U32(after, 0x5C) : U32(after, 0x25);
    EXPECT_EQ(new_sum, old_sum) << "password checksum kept (moved to 0x5C on a level raise)";
    if (before[0x39] >= 5 && after[0x39] >= 5) {
      EXPECT_EQ(U16(after, 0x6A), U16(before, 0x6A)) << "code page kept";
      EXPECT_STREQ(reinterpret_cast<const char*>(&after[0x58 + U16(after, 0x6E)]),
                   reinterpret_cast<const char*>(&before[0x58 + U16(before, 0x6E)]))
          << "sort-order name kept";
    }
  }
}

// Many narrow blocks under a wide key: the .PX needs three levels; memos go
// to sub-allocated blocks and to blocks of their own. Checked as written,
// then after a restructure rewrote it.
TEST(WriterInvariants, ThreeLevelIndexAndBlobs) {
  TempDir dir;
  const std::vector<FieldDesc> fields = {{"K", FieldType::kAlpha, 250},
                                         {"M", FieldType::kMemo, 11}};
  TableHeader header = NewHeader(FileType::kKeyedTable, kLevel7, 1, fields, 1, "BIG.DB");
  TablePaths paths{dir.folder() + "BIG.DB", dir.folder() + "BIG.PX", dir.folder() + "BIG.MB"};
  {
    std::unique_ptr<TableWriter> writer;
    Result r = TableWriter::Create(DefaultFileSystem(), header, nullptr, paths, &writer);
    ASSERT_TRUE(r.ok()) << r.message();
    for (int i = 0; i < 700; ++i) {
      std::uint8_t record[261] = {};
      std::snprintf(reinterpret_cast<char*>(record), 16, "K%05d", i);
      const std::string memo = i % 7 == 0 ? std::string(3000 + i, 'm') : std::string(i % 90, 'x');
      r = writer->PutBlob(1, memo, record);
      if (r.ok()) r = writer->Append(record);
      ASSERT_TRUE(r.ok()) << r.message();
    }
    r = writer->Finish();
    ASSERT_TRUE(r.ok()) << r.message();
  }
  ASSERT_EQ(U8(ReadBytes(dir.path() / "BIG.PX"), 0x20), 3u) << "the case needs three levels";
  CheckFamily(dir.path(), "BIG");

  RestructureCase c{"", "BIG", 0, 0, 240, 0x101, 12};
  const auto request = Request(dir.folder(), c);
  Result r = RestructureTable(DefaultFileSystem(), dir.folder(), "BIG", request);
  ASSERT_TRUE(r.ok()) << r.message();
  CheckFamily(dir.path(), "BIG");
}

}  // namespace
}  // namespace engine
