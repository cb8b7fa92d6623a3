#include "engine/index/secondary_index.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <sstream>
#include <thread>

#include "engine/format/coding.h"
#include "engine/format/header.h"
#include "engine/format/text.h"
#include "engine/format/value.h"
#include "engine/index/index_internal.h"
#include "engine/io/file_system.h"
#include "engine/progress.h"
#include "engine/table/family.h"
#include "engine/table/family_counters.h"
#include "engine/table/family_journal.h"
#include "engine/table/primary_index.h"
#include "engine/table/table.h"
#include "engine/table/table_writer.h"

namespace engine {
namespace {

using index_internal::XLayout;

char Upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

bool SameName(const std::string& a, const std::string& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                            [](char x, char y) { return Upper(x) == Upper(y); });
}

std::string DirName(const std::string& path) {
  const std::size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? std::string("./") : path.substr(0, slash + 1);
}

// "T.X02" -> ("T", ".X02").
void SplitExtension(const std::string& name, std::string* stem, std::string* extension) {
  const std::size_t dot = name.find_last_of('.');
  *stem = dot == std::string::npos ? name : name.substr(0, dot);
  *extension = dot == std::string::npos ? std::string() : name.substr(dot);
}

std::string UpperText(std::string text) {
  for (char& c : text) c = Upper(c);
  return text;
}

// Names new index files after the table file: same stem, and lower-case
// extensions beside a lower-case ".db".
struct FileNamer {
  std::string stem;
  bool lower = false;
  std::string Make(const std::string& extension) const {
    return stem + (lower ? AsciiLower(extension) : extension);
  }
};

FileNamer NamerFor(const std::string& db_path) {
  FileNamer namer;
  std::string extension;
  SplitExtension(BaseName(db_path), &namer.stem, &extension);
  namer.lower = extension.size() > 1 && extension[1] == 'd';
  return namer;
}

char HexDigit(int v) { return "0123456789ABCDEF"[v & 15]; }

Result ReadFileHeader(FileSystem& fs, const std::string& path, TableHeader* out) {
  std::unique_ptr<File> file;
  ENGINE_RETURN_IF_ERROR(fs.Open(path, OpenMode::kRead, &file));
  return ReadHeader(*file, out);
}

// The number of the table's field that `named` (an indexed field of the X
// header of index `index_name`) stands for: the field of that name, which
// must still be of that type. An index that the table has outgrown (a
// stale one, not rebuilt since its fields moved) names its fields where
// their numbers now point elsewhere: it is rebuilt on what it names, or
// not at all.
Result FieldByName(const TableHeader& db, const std::string& x_path, const std::string& index_name,
                   const FieldDesc& named, int* number) {
  for (std::size_t j = 0; j < db.fields.size(); ++j) {
    if (!SameName(db.fields[j].name, named.name)) continue;
    if (db.fields[j].type != named.type)
      return Result::Error(Code::kIndexOutOfDate, "Index: " + index_name,
                           "File: " + x_path + ": it indexes field " + named.name +
                               ", which is now of another type.");
    *number = static_cast<int>(j) + 1;
    return Result::Ok();
  }
  return Result::Error(
      Code::kIndexOutOfDate, "Index: " + index_name,
      "File: " + x_path + ": it indexes field " + named.name + ", which the table no longer has.");
}

// The definition an X header states, checked against the table's header.
Result ReadDefinition(const TableHeader& db, const std::string& x_path, const TableHeader& x,
                      bool composite, IndexDefinition* out) {
  const bool x_type =
      x.file_type == FileType::kSecondaryX || x.file_type == FileType::kSecondaryXInc ||
      x.file_type == FileType::kCompositeX || x.file_type == FileType::kCompositeXInc;
  if (!x_type) return Result::Corrupt(Code::kHeaderCorrupt, x_path, 0x04, "not a secondary index");
  const int trailing = db.key_fields > 0 ? 1 + db.key_fields : 3;
  const int indexed = static_cast<int>(x.fields.size()) - trailing;
  if (indexed < 1 || indexed > static_cast<int>(index_internal::kMaxIndexFields) ||
      x.field_numbers.size() != x.fields.size())
    return Result::Error(Code::kIndexOutOfDate, "File: " + x_path,
                         "Its fields do not fit the table's primary key.");
  IndexDefinition definition;
  for (int i = 0; i < indexed; ++i) {
    const int entry = static_cast<std::uint16_t>(x.field_numbers[static_cast<std::size_t>(i)]);
    int number = entry & 0x7FFF;
    const FieldDesc& named = x.fields[static_cast<std::size_t>(i)];
    const bool in_table = number >= 1 && number <= static_cast<int>(db.fields.size());
    if (!named.name.empty() &&
        !(in_table && SameName(db.fields[static_cast<std::size_t>(number - 1)].name, named.name)))
      ENGINE_RETURN_IF_ERROR(
          FieldByName(db, x_path, composite ? x.index_name : named.name, named, &number));
    else if (!in_table)
      return Result::Error(
          Code::kIndexOutOfDate, "File: " + x_path,
          "It indexes field " + std::to_string(number) + ", which the table does not have.");
    // A field whose type or size changed since the index was built leaves
    // the index out of date, not unreadable: the definition stands, and a
    // rebuild makes the files match the table again.
    if (entry & 0x8000) definition.descending = true;
    definition.fields.push_back(number);
  }
  const std::uint8_t flags = x.raw.size() > 0x55 ? x.raw[0x55] : 0;
  definition.case_insensitive = (flags & index_internal::kFlagCaseInsensitive) != 0;
  definition.unique = (flags & index_internal::kFlagUnique) != 0;
  if (flags & index_internal::kFlagDescending) definition.descending = true;
  definition.name =
      composite ? x.index_name : db.fields[static_cast<std::size_t>(definition.fields[0] - 1)].name;
  *out = std::move(definition);
  return Result::Ok();
}

// The secondary indexes of a family whose .DB header is `db`.
Result ReadIndexes(FileSystem& fs, const FamilyFiles& family, const TableHeader& db,
                   std::vector<SecondaryIndexFiles>* out) {
  std::vector<SecondaryIndexFiles> found;
  for (const std::string& path : family.indexes) {
    std::string stem, extension;
    SplitExtension(BaseName(path), &stem, &extension);
    extension = UpperText(extension);
    if (extension.size() < 3 || extension[1] != 'X') continue;
    const std::string suffix = extension.substr(2);
    SecondaryIndexFiles index;
    index.x_path = path;
    for (const std::string& other : family.indexes) {
      std::string other_stem, other_extension;
      SplitExtension(BaseName(other), &other_stem, &other_extension);
      if (UpperText(other_extension) == ".Y" + suffix) index.y_path = other;
    }
    if (index.y_path.empty())
      return Result::Error(Code::kIndexCorrupt, "File: " + path, "Its Y file is missing.");
    TableHeader x;
    ENGINE_RETURN_IF_ERROR(ReadFileHeader(fs, path, &x));
    ENGINE_RETURN_IF_ERROR(ReadDefinition(db, path, x, suffix[0] == 'G', &index.definition));
    index.maintained =
        x.file_type == FileType::kSecondaryXInc || x.file_type == FileType::kCompositeXInc;
    found.push_back(std::move(index));
  }
  *out = std::move(found);
  return Result::Ok();
}

Result RemoveQuietly(FileSystem& fs, const std::string& path) {
  if (path.empty() || !fs.IsFile(path)) return Result::Ok();
  return fs.Remove(path);
}

// The counters that tie a new X/Y pair to the table's state.
struct Stamps {
  std::uint8_t x = 0;  // X byte 2F
  std::uint8_t k = 0;  // the family offset
};

// Writes the X and Y files of one index to `x_path` and `y_path` from its
// X records given in index order: Open, Add each record, Finish (complete
// and synced). Both files are removed when a step fails, and when the
// writer is dropped before Finish succeeded.
class PairWriter {
 public:
  PairWriter(FileSystem& fs, const TableHeader& db, const Stamps& stamps, const XLayout& layout,
             const IndexDefinition& definition, bool composite, bool maintained, std::string x_path,
             std::string y_path, std::string x_name, std::string y_name)
      : fs_(fs),
        db_(db),
        stamps_(stamps),
        layout_(layout),
        definition_(definition),
        composite_(composite),
        maintained_(maintained),
        x_path_(std::move(x_path)),
        y_path_(std::move(y_path)),
        x_name_(std::move(x_name)),
        y_name_(std::move(y_name)),
        table_(x_name_.substr(0, x_name_.find_last_of('.'))) {}
  PairWriter(const PairWriter&) = delete;
  PairWriter& operator=(const PairWriter&) = delete;
  ~PairWriter() {
    if (!done_) Discard();
  }

  Result Open() {
    const TableHeader x_header = index_internal::MakeXHeader(db_, stamps_.x, layout_, definition_,
                                                             composite_, maintained_, x_name_);
    return Checked(BlockFileWriter::Create(fs_, x_path_, x_header,
                                           static_cast<std::size_t>(layout_.key_width), &writer_));
  }

  Result Add(const std::uint8_t* record) {
    if (++written_ % 4096 == 0 && StopRequested())
      return Checked(InterruptedError("Stopped while writing index " + x_name_ + "."));
    if (definition_.unique && !previous_.empty() &&
        index_internal::SameIndexedValues(layout_, previous_.data(), record))
      return Checked(Result::Error(Code::kKeyViolation, "Index: " + definition_.name,
                                   "Table: " + table_ + " holds records with equal values."));
    if (!previous_.empty())
      ENGINE_RETURN_IF_ERROR(
          Checked(index_internal::CheckNeighbours(layout_, previous_.data(), record, table_)));
    if (definition_.unique || !layout_.collation.known())
      previous_.assign(record, record + layout_.record_size);
    return Checked(writer_->Append(record));
  }

  Result Finish() {
    TableHeader x_written;
    std::vector<BlockSummary> blocks;
    ENGINE_RETURN_IF_ERROR(Checked(writer_->Finish(&x_written, &blocks)));
    writer_.reset();
    std::vector<IndexEntry> leaves;
    leaves.reserve(blocks.size());
    for (const BlockSummary& block : blocks)
      leaves.push_back(IndexEntry{block.first_key, block.block, block.records});
    const TableHeader y_header =
        index_internal::MakeYHeader(db_, x_written, composite_, stamps_.k, y_name_);
    ENGINE_RETURN_IF_ERROR(Checked(WriteIndexFile(fs_, y_path_, y_header, leaves)));
    done_ = true;
    return Result::Ok();
  }

  // Removes whatever was written.
  void Discard() {
    writer_.reset();
    (void)RemoveQuietly(fs_, x_path_);
    (void)RemoveQuietly(fs_, y_path_);
  }

 private:
  Result Checked(Result r) {
    if (!r.ok()) Discard();
    return r;
  }

  FileSystem& fs_;
  const TableHeader& db_;
  const Stamps stamps_;
  const XLayout& layout_;
  const IndexDefinition& definition_;
  const bool composite_;
  const bool maintained_;
  const std::string x_path_, y_path_, x_name_, y_name_;
  const std::string table_;  // the X file's stem, for messages
  std::unique_ptr<BlockFileWriter> writer_;
  std::vector<std::uint8_t> previous_;
  std::uint64_t written_ = 0;
  bool done_ = false;
};

// Writes the X and Y files of one index from `records` (sorted) to `x_path`
// and `y_path`, complete and synced. Removes both on failure.
Result WritePair(FileSystem& fs, const TableHeader& db, const Stamps& stamps, const XLayout& layout,
                 const IndexDefinition& definition, bool composite, bool maintained,
                 index_internal::SortedXRecords& records, const std::string& x_path,
                 const std::string& y_path, const std::string& x_name, const std::string& y_name) {
  PairWriter pair(fs, db, stamps, layout, definition, composite, maintained, x_path, y_path, x_name,
                  y_name);
  ENGINE_RETURN_IF_ERROR(pair.Open());
  for (;;) {
    const std::uint8_t* record = nullptr;
    const Result next = records.Next(&record);
    if (!next.ok()) {
      pair.Discard();
      return next;
    }
    if (record == nullptr) break;
    ENGINE_RETURN_IF_ERROR(pair.Add(record));
  }
  return pair.Finish();
}

// The stamps of new index files for the table whose .DB header is `db`
// and .PX is `px_path` (empty for an unkeyed table, whose family offset is
// read from its `indexes`).
Result FamilyStamps(FileSystem& fs, const TableHeader& db, const std::string& px_path,
                    const std::vector<SecondaryIndexFiles>& indexes, Stamps* out) {
  Stamps stamps;
  if (!px_path.empty()) {
    TableHeader px;
    ENGINE_RETURN_IF_ERROR(ReadFileHeader(fs, px_path, &px));
    ENGINE_RETURN_IF_ERROR(index_internal::FamilyOffset(fs, db, &px, nullptr, &stamps.k));
    stamps.x = px.index_stamp;
  } else {
    ENGINE_RETURN_IF_ERROR(index_internal::FamilyOffset(fs, db, nullptr, &indexes, &stamps.k));
    stamps.x = CounterSum(db.change_count1, stamps.k);
  }
  *out = stamps;
  return Result::Ok();
}

// The file suffix of a new index: "02" for the field index of field 2,
// else the first "Gn" that no file of `taken` (paths) uses; empty when all
// sixteen are taken. *composite tells which of the two it is.
std::string IndexSuffix(const TableHeader& db, const IndexDefinition& definition,
                        const std::vector<std::string>& taken, bool* composite) {
  const FieldDesc& first = db.fields[static_cast<std::size_t>(definition.fields[0] - 1)];
  *composite = definition.fields.size() > 1 || !SameName(definition.name, first.name) ||
               definition.descending || definition.unique || definition.case_insensitive;
  if (!*composite)
    return std::string(1, HexDigit(definition.fields[0] >> 4)) + HexDigit(definition.fields[0]);
  for (int n = 0; n < 16; ++n) {
    const std::string candidate = std::string("G") + HexDigit(n);
    bool used = false;
    for (const std::string& path : taken) {
      std::string stem, ext;
      SplitExtension(BaseName(path), &stem, &ext);
      ext = UpperText(ext);
      used = used || ext == ".X" + candidate || ext == ".Y" + candidate;
    }
    if (!used) return candidate;
  }
  return {};
}

// How a keyed table orders its primary keys: each Alpha key field as its
// sort order weighs it, every other field (and every field under byte
// order) as its bytes.
struct KeyOrder {
  std::vector<FieldDesc> fields;
  Collation collation = Collation::Find("ascii", 0);
  std::size_t width = 0;        // bytes of the key in a record
  std::size_t order_width = 0;  // bytes of its sort key (width when own is false)
  bool own = false;             // the key's bytes do not order it: sort keys do

  explicit KeyOrder(const TableHeader& db) : collation(Collation::For(db)) {
    for (int k = 0; k < db.key_fields && k < static_cast<int>(db.fields.size()); ++k) {
      const FieldDesc& field = db.fields[static_cast<std::size_t>(k)];
      const auto w = static_cast<std::size_t>(FieldWidth(field));
      const bool weighed =
          field.type == FieldType::kAlpha && collation.kind() == Collation::Kind::kWeights;
      own = own || weighed;
      fields.push_back(field);
      width += w;
      order_width += weighed ? collation.KeyWidth(w) : w;
    }
    if (!own) order_width = width;
  }

  // Writes the order_width bytes that memcmp orders as the table orders
  // `key` (width bytes).
  void Make(const std::uint8_t* key, std::uint8_t* out) const {
    for (const FieldDesc& field : fields) {
      const auto w = static_cast<std::size_t>(FieldWidth(field));
      if (field.type == FieldType::kAlpha && collation.kind() == Collation::Kind::kWeights) {
        collation.MakeKey(key, w, out);
        out += collation.KeyWidth(w);
      } else {
        std::memcpy(out, key, w);
        out += w;
      }
      key += w;
    }
  }
};

// The data blocks of a keyed table in chain order, each with the primary
// key of its first record (as KeyOrder orders it), strictly ascending: the
// block that holds a key is the last one whose first key is not above it.
struct KeyedBlocks {
  std::size_t width = 0;             // KeyOrder::order_width
  std::vector<std::uint8_t> firsts;  // width bytes per block
  std::vector<std::uint64_t> words;  // the same as numbers, when width <= 8
  std::vector<std::uint16_t> numbers;

  // Up to 8 bytes as a number that orders as memcmp orders the bytes.
  static std::uint64_t Word(const std::uint8_t* bytes, std::size_t n) {
    std::uint64_t word = 0;
    for (std::size_t i = 0; i < n; ++i) word = (word << 8) | bytes[i];
    return n == 0 ? 0 : word << (8 * (8 - n));
  }

  std::uint64_t WordOf(const std::uint8_t* key) const { return width <= 8 ? Word(key, width) : 0; }
  const std::uint8_t* First(std::size_t at) const { return firsts.data() + at * width; }

  // How many blocks have a first key not above `key` (`word` its WordOf).
  std::size_t Count(const std::uint8_t* key, std::uint64_t word) const {
    std::size_t low = 0;
    if (width <= 8) {
      // Without branches on the keys, which come in no order: a search
      // through some thousand blocks per record otherwise spends most of
      // its time in mispredicted jumps.
      if (!words.empty()) {
        const std::uint64_t* base = words.data();
        for (std::size_t n = words.size(); n > 1;) {
          const std::size_t half = n / 2;
          base = base[half] <= word ? base + half : base;
          n -= half;
        }
        low = static_cast<std::size_t>(base - words.data()) + (*base <= word ? 1 : 0);
      }
    } else {
      std::size_t high = numbers.size();
      while (low < high) {
        const std::size_t mid = low + (high - low) / 2;
        if (std::memcmp(First(mid), key, width) <= 0)
          low = mid + 1;
        else
          high = mid;
      }
    }
    return low;
  }

  // Whether the block at `at` (in chain order) holds `key`: its first key
  // is not above the key, and the next block's is.
  bool Holds(std::size_t at, const std::uint8_t* key, std::uint64_t word) const {
    const bool last = at + 1 == numbers.size();
    if (width <= 8) return words[at] <= word && (last || word < words[at + 1]);
    return std::memcmp(First(at), key, width) <= 0 &&
           (last || std::memcmp(key, First(at + 1), width) < 0);
  }

  bool Ascending() const {
    for (std::size_t b = 1; b < numbers.size(); ++b)
      if (std::memcmp(First(b - 1), First(b), width) >= 0) return false;
    return true;
  }
};

// Whether the n bytes at `a` sort strictly before those at `b` as memcmp
// orders them, eight bytes a step: neighbours in an index share long
// prefixes, which a call of memcmp per record pays for dearly.
bool BytesBefore(const std::uint8_t* a, const std::uint8_t* b, std::size_t n) {
  std::size_t i = 0;
  if constexpr (std::endian::native == std::endian::little) {
    for (; i + 8 <= n; i += 8) {
      std::uint64_t x, y;
      std::memcpy(&x, a + i, 8);
      std::memcpy(&y, b + i, 8);
      if (x != y) return __builtin_bswap64(x) < __builtin_bswap64(y);
    }
  }
  for (; i < n; ++i)
    if (a[i] != b[i]) return a[i] < b[i];
  return false;
}

// Finds the block of the new table that holds an X record's key. A rewrite
// that keeps the records in their order keeps the records of one old block
// in one new block or a few neighbouring ones, so the block found for the
// last record that named the same old block is tried first, then its
// neighbours; each guess is checked against the blocks' first keys, and
// without a fitting one the blocks are searched. The answer is the
// search's whatever the old block numbers say: they only speed it up.
class BlockFinder {
 public:
  explicit BlockFinder(const KeyedBlocks& blocks)
      : blocks_(blocks), last_(std::size_t{1} << 16, 0) {}

  // The block holding `key`, or 0 when the key sorts before the first
  // block; `old_block` is the X record's block number as stored.
  std::uint16_t Find(const std::uint8_t* key, std::uint16_t old_block) {
    const std::uint64_t word = blocks_.WordOf(key);
    std::uint32_t& last = last_[old_block];  // position + 1 of the last answer; 0 none
    if (last != 0) {
      const std::size_t at = last - 1;
      if (blocks_.Holds(at, key, word)) return blocks_.numbers[at];
      if (at + 1 < blocks_.numbers.size() && blocks_.Holds(at + 1, key, word)) {
        ++last;
        return blocks_.numbers[at + 1];
      }
      if (at > 0 && blocks_.Holds(at - 1, key, word)) {
        --last;
        return blocks_.numbers[at - 1];
      }
    }
    const std::size_t count = blocks_.Count(key, word);
    if (count == 0) return 0;
    last = static_cast<std::uint32_t>(count);
    return blocks_.numbers[count - 1];
  }

 private:
  const KeyedBlocks& blocks_;
  std::vector<std::uint32_t> last_;  // by old block number
};

// The result of work one thread does and others wait for.
class Awaited {
 public:
  void Publish(const Result& r) {
    std::lock_guard<std::mutex> hold(mutex_);
    result_ = r;
    known_ = true;
    published_.notify_all();
  }
  Result Await() {
    std::unique_lock<std::mutex> hold(mutex_);
    published_.wait(hold, [this] { return known_; });
    return result_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable published_;
  bool known_ = false;
  Result result_;
};

// An index whose old X file may give the order of the new one: kept when
// its layout on the new table is the one the old X file was written with.
// The writing and the digest of the new table's X records may run on two
// threads: the writer waits for the digest before it finishes the files.
struct Attempt {
  std::size_t index = 0;  // into BuildFor's `indexes`
  XLayout layout;
  bool composite = false;
  std::string x_temp, y_temp;

  Awaited digested;               // the walk that made `table`
  index_internal::XDigest table;  // X records (block included) of the new table's records

  std::atomic<std::uint64_t> written{0};                                 // X records written so far
  Result outcome = Result::Error(Code::kIndexOutOfDate, "not written");  // of the writing
};

std::atomic<std::uint64_t> reused_orders{0};

// The indexes of `indexes` that may be written from their old X files in
// their old order: maintained indexes of a keyed table whose X file holds
// records of the same fields (types and sizes) as a rebuild writes.
std::vector<std::unique_ptr<Attempt>> ReusableIndexes(
    FileSystem& fs, const TableHeader& db, const std::string& db_path,
    const std::vector<SecondaryIndexFiles>& indexes, const KeyOrder& keys) {
  std::vector<std::unique_ptr<Attempt>> found;
  if (db.key_fields <= 0 || keys.width == 0) return found;
  for (std::size_t i = 0; i < indexes.size(); ++i) {
    const SecondaryIndexFiles& index = indexes[i];
    if (!index.maintained) continue;
    auto candidate = std::make_unique<Attempt>();
    candidate->index = i;
    if (!index_internal::MakeLayout(db, index.definition, db_path, &candidate->layout).ok() ||
        !candidate->layout.keyed)
      continue;
    TableHeader old;
    if (!ReadFileHeader(fs, index.x_path, &old).ok()) continue;
    const XLayout& layout = candidate->layout;
    bool same = old.record_size == layout.record_size && old.key_fields == layout.key_fields &&
                old.fields.size() == layout.fields.size();
    for (std::size_t f = 0; same && f < layout.fields.size(); ++f)
      same = old.fields[f].type == layout.fields[f].type &&
             old.fields[f].size == layout.fields[f].size;
    if (same) found.push_back(std::move(candidate));
  }
  return found;
}

// One walk of the new data file `db_path`: each of `digests` gets the
// digest of the X records the table gives it, published to whoever waits
// for it (a failure too).
void DigestNewTable(FileSystem& fs, const std::string& db_path, const KeyOrder& keys,
                    const std::vector<Attempt*>& digests) {
  std::vector<std::uint8_t> x;
  for (const Attempt* a : digests)
    x.resize(std::max(x.size(), static_cast<std::size_t>(a->layout.record_size)));
  std::vector<index_internal::XDigest> sums(digests.size());
  std::uint64_t seen = 0;
  TableHeader walked;
  const Result r = index_internal::WalkXBlocks(
      fs, db_path, &walked, keys.width,
      [&](const index_internal::XBlock& block) -> Result {
        if ((seen += static_cast<std::uint64_t>(block.count)) >= 4096) {
          seen = 0;
          if (StopRequested())
            return InterruptedError("Stopped while reading " + BaseName(db_path) + ".");
        }
        for (std::size_t d = 0; d < digests.size(); ++d) {
          const XLayout& layout = digests[d]->layout;
          const auto size = static_cast<std::size_t>(layout.record_size);
          const std::uint8_t* record = block.records;
          for (int i = 0; i < block.count; ++i, record += block.record_size) {
            index_internal::MakeXRecord(layout, record, block.number, x.data());
            sums[d].Add(x.data(), size);
          }
        }
        return Result::Ok();
      },
      nullptr);
  for (std::size_t d = 0; d < digests.size(); ++d) {
    if (r.ok()) digests[d]->table = sums[d];
    digests[d]->digested.Publish(r);
  }
}

// The new table's blocks as its primary index `px_path` lists them. They
// are not taken on trust: a block wrongly listed gives some X record
// another block than the one that holds its record, which the digests of
// the records written and of the table's then show.
Result ReadKeyedBlocks(FileSystem& fs, const std::string& px_path, const KeyOrder& keys,
                       KeyedBlocks* blocks) {
  TableHeader px;
  std::vector<IndexEntry> leaves;
  ENGINE_RETURN_IF_ERROR(ReadIndexFile(fs, px_path, &px, &leaves));
  const Result unsound =
      Result::Error(Code::kIndexOutOfDate, "File: " + px_path, "It does not list the blocks.");
  blocks->width = keys.order_width;
  blocks->numbers.reserve(leaves.size());
  blocks->firsts.resize(leaves.size() * keys.order_width);
  for (std::size_t b = 0; b < leaves.size(); ++b) {
    if (leaves[b].key.size() != keys.width) return unsound;
    const auto* first = reinterpret_cast<const std::uint8_t*>(leaves[b].key.data());
    std::uint8_t* out = blocks->firsts.data() + b * keys.order_width;
    if (keys.own)
      keys.Make(first, out);
    else
      std::memcpy(out, first, keys.width);
    blocks->numbers.push_back(leaves[b].child);
    if (keys.order_width <= 8) blocks->words.push_back(KeyedBlocks::Word(out, keys.order_width));
  }
  return blocks->Ascending() ? Result::Ok() : unsound;
}

// Writes the new X/Y pair of `index` from its old X file, in the old
// file's order, each record given the new table's block holding its key.
// The old file is trusted only as far as it is checked on the way: its
// records must follow each other in index order, strictly, and the records
// written must be, as a set, the ones the new table gives the index
// (`attempt.table`, awaited before the files are finished); the pair
// written is then the one a rebuild writes. kIndexOutOfDate when the old
// file fails a check (nothing is left written), or the error that stopped
// the writing. Counts the records on `meter` when one is given, else on
// attempt.written.
Result WriteInOldOrder(FileSystem& fs, const TableHeader& db, const Stamps& stamps,
                       const SecondaryIndexFiles& index, Attempt& attempt, const KeyOrder& keys,
                       const KeyedBlocks& blocks, ProgressMeter* meter) {
  const XLayout& layout = attempt.layout;
  PairWriter pair(fs, db, stamps, layout, index.definition, attempt.composite, index.maintained,
                  attempt.x_temp, attempt.y_temp, BaseName(index.x_path), BaseName(index.y_path));
  ENGINE_RETURN_IF_ERROR(pair.Open());
  const std::size_t order_width = layout.sort_key_width != 0
                                      ? layout.sort_key_width
                                      : static_cast<std::size_t>(layout.key_width);
  const auto key_width = static_cast<std::size_t>(layout.key_width);
  // The record being written and the one before it; with sort keys, theirs.
  std::vector<std::uint8_t> x(static_cast<std::size_t>(layout.record_size));
  std::vector<std::uint8_t> x_before(x.size());
  std::vector<std::uint8_t> sort_key(layout.sort_key_width), sort_key_before(layout.sort_key_width);
  std::vector<std::uint8_t> key(keys.order_width);
  const Result untrusted = Result::Error(Code::kIndexOutOfDate, "File: " + index.x_path,
                                         "Its records do not give the new index.");
  bool first = true;
  std::uint64_t count = 0;
  index_internal::XDigest written;
  BlockFinder finder(blocks);
  TableHeader old;
  const auto take = [&](const std::uint8_t* record) -> Result {
    x.swap(x_before);
    std::memcpy(x.data(), record, x.size());
    if (layout.sort_key_width != 0) {
      sort_key.swap(sort_key_before);
      index_internal::MakeSortKey(layout, x.data(), sort_key.data());
      if (!first && !BytesBefore(sort_key_before.data(), sort_key.data(), order_width))
        return untrusted;
    } else if (!first && !BytesBefore(x_before.data(), x.data(), order_width)) {
      return untrusted;
    }
    first = false;
    const std::uint8_t* primary = x.data() + layout.indexed_width;
    if (keys.own) {
      keys.Make(primary, key.data());
      primary = key.data();
    }
    // The old block number as stored, only as a hint.
    const auto old_block = static_cast<std::uint16_t>(x[key_width] | (x[key_width + 1] << 8));
    const std::uint16_t block = finder.Find(primary, old_block);
    if (block == 0) return untrusted;
    EncodeIndexWord(block, x.data() + key_width);
    written.Add(x.data(), x.size());
    if (meter != nullptr) {
      ENGINE_RETURN_IF_ERROR(meter->Advance());
    } else if (++count % 4096 == 0) {
      attempt.written.store(count, std::memory_order_relaxed);
    }
    return pair.Add(x.data());
  };
  const Result walked = index_internal::WalkXBlocks(
      fs, index.x_path, &old, key_width,
      [&](const index_internal::XBlock& block) -> Result {
        const std::uint8_t* record = block.records;
        for (int i = 0; i < block.count; ++i, record += block.record_size)
          ENGINE_RETURN_IF_ERROR(take(record));
        return Result::Ok();
      },
      nullptr);
  ENGINE_RETURN_IF_ERROR(walked);
  const Result digested = attempt.digested.Await();
  if (digested.code() == Code::kInterrupted) return digested;
  if (!digested.ok() || !(written == attempt.table)) return untrusted;
  ENGINE_RETURN_IF_ERROR(pair.Finish());
  ++reused_orders;
  return Result::Ok();
}

// Writes each of `attempts` in its old order (WriteInOldOrder), each
// outcome into the attempt. Where the file system's files work in
// parallel, the digests of the new table's X records and the writing of
// each index run on threads of the file system's (FileSystem::Schedule)
// while this thread reports the writers' progress; else all runs here, one
// index after the other, after one walk of the table for every digest.
void WriteReusable(FileSystem& fs, const TableHeader& db, const std::string& db_path,
                   const std::string& px_path, const Stamps& stamps,
                   const std::vector<SecondaryIndexFiles>& indexes,
                   const std::vector<std::unique_ptr<Attempt>>& attempts, const KeyOrder& keys) {
  std::vector<Attempt*> all;
  for (const auto& a : attempts) all.push_back(a.get());
  KeyedBlocks blocks;
  const Result read = ReadKeyedBlocks(fs, px_path, keys, &blocks);
  if (!read.ok()) {
    for (Attempt* a : all) a->outcome = read;
    return;
  }
  const auto write = [&](Attempt& a, ProgressMeter* meter) {
    a.outcome = WriteInOldOrder(fs, db, stamps, indexes[a.index], a, keys, blocks, meter);
  };
  const std::size_t cores = std::max<std::size_t>(1, std::thread::hardware_concurrency());
  const std::size_t threads = std::min<std::size_t>({2 * all.size(), cores, 8});
  if (!fs.FilesWorkInParallel() || threads < 2) {
    DigestNewTable(fs, db_path, keys, all);
    for (Attempt* a : all) {
      ProgressMeter meter(WorkKind::kIndex, BaseName(indexes[a->index].x_path), db.num_records);
      write(*a, &meter);
      if (a->outcome.ok()) meter.Finish();
    }
    return;
  }
  // Tasks 0 .. n-1 make the digests, n .. 2n-1 write the indexes; each
  // thread takes the next task in turn, so a writer waits only for a
  // digest that a thread has begun.
  const std::size_t tasks = 2 * all.size();
  std::atomic<std::size_t> next{0};
  std::mutex mutex;
  std::condition_variable ended;
  std::size_t running = 0;
  const auto drain = [&]() {
    for (std::size_t t; (t = next.fetch_add(1)) < tasks;) {
      if (t < all.size())
        DigestNewTable(fs, db_path, keys, {all[t]});
      else
        write(*all[t - all.size()], nullptr);
    }
  };
  for (std::size_t w = 0; w < threads; ++w) {
    {
      std::lock_guard<std::mutex> hold(mutex);
      ++running;
    }
    const bool scheduled = fs.Schedule([&]() {
      drain();
      std::lock_guard<std::mutex> hold(mutex);
      --running;
      ended.notify_all();
    });
    if (!scheduled) {
      std::lock_guard<std::mutex> hold(mutex);
      --running;
      break;
    }
  }
  std::vector<std::unique_ptr<ProgressMeter>> meters;
  std::vector<std::uint64_t> counted(all.size(), 0);
  for (Attempt* a : all)
    meters.push_back(std::make_unique<ProgressMeter>(
        WorkKind::kIndex, BaseName(indexes[a->index].x_path), db.num_records));
  const auto report = [&]() {
    for (std::size_t i = 0; i < all.size(); ++i) {
      const std::uint64_t now = all[i]->written.load(std::memory_order_relaxed);
      if (now > counted[i]) (void)meters[i]->Advance(now - counted[i]);
      counted[i] = std::max(counted[i], now);
    }
  };
  {
    std::unique_lock<std::mutex> hold(mutex);
    // With no thread to be had, this one does the work.
    if (running == 0) {
      hold.unlock();
      drain();
      hold.lock();
    }
    while (running > 0) {
      ended.wait_for(hold, std::chrono::milliseconds(50));
      hold.unlock();
      report();
      hold.lock();
    }
  }
  for (std::size_t i = 0; i < all.size(); ++i) {
    if (!all[i]->outcome.ok()) continue;
    (void)meters[i]->Advance(db.num_records > counted[i] ? db.num_records - counted[i] : 0);
    meters[i]->Finish();
  }
}

// The temporary names of `index`'s new files: `temp_stem` + the old
// files' extensions. True for a composite index (T.XGn).
bool TempNamesOf(const SecondaryIndexFiles& index, const std::string& temp_stem,
                 std::string* x_temp, std::string* y_temp) {
  std::string stem, x_extension, y_extension;
  SplitExtension(BaseName(index.x_path), &stem, &x_extension);
  SplitExtension(BaseName(index.y_path), &stem, &y_extension);
  *x_temp = temp_stem + x_extension;
  *y_temp = temp_stem + y_extension;
  return x_extension.size() > 2 && Upper(x_extension[2]) == 'G';
}

// Where the file system would not keep the files of `indexes` anyway
// (FileSystem::CreateUnwritten: the plan's overlay), and their outcome
// does not depend on the records, the files are made there holding only
// their headers (a later rewrite of the table reads those) and *made is
// set. The records decide nothing when every index is either dropped (its
// field gone or no longer indexable) or built: neither unique nor of a
// sort order whose neighbours are checked (the only refusals that read the
// values), and its X and Y files fit the format with the table's number of
// records, which also gives their headers (the sort and the old order
// write the same files). Otherwise nothing is made and the caller builds
// the files.
Result LeaveUnwritten(FileSystem& fs, const TableHeader& db, const std::string& db_path,
                      const Stamps& stamps, const std::vector<SecondaryIndexFiles>& indexes,
                      const std::string& temp_stem, std::vector<IndexFileReplacement>* out,
                      bool* made) {
  *made = false;
  std::vector<IndexFileReplacement> files;
  std::vector<TableHeader> headers;  // one for each of `files`
  for (const SecondaryIndexFiles& index : indexes) {
    XLayout layout;
    const Result r = index_internal::MakeLayout(db, index.definition, db_path, &layout);
    if (r.code() == Code::kFieldNotFound || r.code() == Code::kInvalidFieldType) continue;
    if (!r.ok() || index.definition.unique || !layout.collation.known()) return Result::Ok();
    std::string x_temp, y_temp;
    const bool composite = TempNamesOf(index, temp_stem, &x_temp, &y_temp);
    const TableHeader x =
        index_internal::MakeXHeader(db, stamps.x, layout, index.definition, composite,
                                    index.maintained, BaseName(index.x_path));
    TableHeader x_written, y_written;
    if (!BlockFileWriter::FinishedHeader(x, db.num_records, &x_written).ok() ||
        !IndexFileHeader(index_internal::MakeYHeader(db, x_written, composite, stamps.k,
                                                     BaseName(index.y_path)),
                         x_written.used_blocks, y_temp, &y_written)
             .ok())
      return Result::Ok();
    files.push_back(IndexFileReplacement{x_temp, index.x_path});
    files.push_back(IndexFileReplacement{y_temp, index.y_path});
    headers.push_back(std::move(x_written));
    headers.push_back(std::move(y_written));
  }
  std::size_t created = 0;
  for (std::size_t i = 0; i < files.size(); ++i) {
    const TableHeader& h = headers[i];
    bool unwritten = false;
    const Result r = fs.CreateUnwritten(
        files[i].temp_path, h.raw, h.raw.size() + std::uint64_t{h.used_blocks} * h.block_size(),
        &unwritten);
    if (!r.ok() || !unwritten) break;
    ++created;
  }
  if (created < files.size()) {
    // The build then meets whatever stood in the way, as the run would.
    for (std::size_t i = 0; i < created; ++i) (void)RemoveQuietly(fs, files[i].temp_path);
    return Result::Ok();
  }
  out->insert(out->end(), files.begin(), files.end());
  *made = true;
  return Result::Ok();
}

// Builds fresh files for `indexes` of the table whose new data file is
// `db_path` (see BuildSecondaryIndexFiles); `may_leave_unwritten`: as
// LeaveUnwritten allows.
Result BuildFor(FileSystem& fs, const std::string& db_path, const std::string& px_path,
                const std::vector<SecondaryIndexFiles>& indexes, const std::string& temp_stem,
                bool reuse_order, bool may_leave_unwritten,
                std::vector<IndexFileReplacement>* out) {
  TableHeader db;
  ENGINE_RETURN_IF_ERROR(ReadFileHeader(fs, db_path, &db));
  Stamps stamps;
  ENGINE_RETURN_IF_ERROR(FamilyStamps(fs, db, px_path, indexes, &stamps));
  if (may_leave_unwritten) {
    bool made = false;
    ENGINE_RETURN_IF_ERROR(LeaveUnwritten(fs, db, db_path, stamps, indexes, temp_stem, out, &made));
    if (made) return Result::Ok();
  }
  const auto temp_of = [&](const SecondaryIndexFiles& index, std::string* x_temp,
                           std::string* y_temp) {
    return TempNamesOf(index, temp_stem, x_temp, y_temp);
  };
  // A rewrite that leaves an index's fields and the primary key as they
  // were leaves its X records in the same order, only their blocks moved:
  // such an index is written from its old X file, checked on the way, with
  // the sort as the fallback.
  const KeyOrder keys(db);
  std::vector<std::unique_ptr<Attempt>> reusable;
  if (reuse_order) reusable = ReusableIndexes(fs, db, db_path, indexes, keys);
  const auto forget = [&]() {
    for (const auto& a : reusable)
      if (a->outcome.ok()) {
        (void)RemoveQuietly(fs, a->x_temp);
        (void)RemoveQuietly(fs, a->y_temp);
      }
    reusable.clear();
  };
  if (!reusable.empty()) {
    for (const auto& a : reusable)
      a->composite = temp_of(indexes[a->index], &a->x_temp, &a->y_temp);
    WriteReusable(fs, db, db_path, px_path, stamps, indexes, reusable, keys);
    for (const auto& a : reusable)
      if (a->outcome.code() == Code::kInterrupted) {
        const Result stopped = a->outcome;
        forget();
        return stopped;
      }
    // Any other failure: that old file is not to be trusted; sort afresh.
  }
  std::vector<IndexFileReplacement> made;
  const auto undo = [&]() {
    for (const IndexFileReplacement& r : made) (void)RemoveQuietly(fs, r.temp_path);
    forget();
  };
  for (std::size_t i = 0; i < indexes.size(); ++i) {
    const SecondaryIndexFiles& index = indexes[i];
    std::string x_temp, y_temp;
    const bool composite = temp_of(index, &x_temp, &y_temp);
    const auto candidate = std::find_if(reusable.begin(), reusable.end(),
                                        [i](const auto& a) { return a->index == i; });
    if (candidate != reusable.end() && (*candidate)->outcome.ok()) {
      made.push_back(IndexFileReplacement{x_temp, index.x_path});
      made.push_back(IndexFileReplacement{y_temp, index.y_path});
      reusable.erase(candidate);
      continue;
    }
    // Non-maintained indexes are rebuilt too, keeping their kind: an index
    // left as it was would no longer match the table's fields and records.
    XLayout layout;
    Result r = index_internal::MakeLayout(db, index.definition, db_path, &layout);
    // An index whose field is gone or can no longer be indexed is dropped.
    if (r.code() == Code::kFieldNotFound || r.code() == Code::kInvalidFieldType) continue;
    index_internal::SortedXRecords records(fs, layout, temp_stem);
    ProgressMeter meter(WorkKind::kIndex, BaseName(index.x_path), db.num_records);
    if (r.ok()) r = index_internal::CollectSorted(fs, db_path, layout, &records, &meter);
    if (r.ok()) meter.Finish();
    if (r.ok())
      r = WritePair(fs, db, stamps, layout, index.definition, composite, index.maintained, records,
                    x_temp, y_temp, BaseName(index.x_path), BaseName(index.y_path));
    if (!r.ok()) {
      (void)RemoveQuietly(fs, x_temp);
      (void)RemoveQuietly(fs, y_temp);
      undo();
      return r;
    }
    made.push_back(IndexFileReplacement{x_temp, index.x_path});
    made.push_back(IndexFileReplacement{y_temp, index.y_path});
  }
  out->insert(out->end(), made.begin(), made.end());
  return Result::Ok();
}

// Puts the rebuilt files of `indexes` in place, Y files first (an X file
// is what makes an index visible), and removes the files of the indexes
// that were dropped.
Result ApplyReplacements(FileSystem& fs, const std::string& folder,
                         const std::vector<SecondaryIndexFiles>& indexes,
                         const std::vector<IndexFileReplacement>& replacements) {
  Result first;
  const auto note = [&](const Result& step) {
    if (!step.ok() && first.ok()) first = step;
  };
  // The rebuilt files keep the mode, owner and group of the ones they
  // replace; a process that may not give them those changes nothing.
  for (const IndexFileReplacement& r : replacements) {
    FileAttributes old;
    if (!fs.GetAttributes(r.final_path, &old).ok() || old.kind != FileAttributes::Kind::kFile)
      continue;
    Result kept = fs.SetAttributes(r.temp_path, old);
    if (kept.ok()) kept = fs.CopyExtendedAttributes(r.final_path, r.temp_path);
    if (!kept.ok()) {
      for (const IndexFileReplacement& made : replacements) (void)RemoveQuietly(fs, made.temp_path);
      return kept;
    }
  }
  for (int pass = 0; pass < 2; ++pass)
    for (const IndexFileReplacement& r : replacements) {
      const bool is_y = UpperText(BaseName(r.final_path)).find(".Y") != std::string::npos;
      if (is_y == (pass == 0)) note(fs.Rename(r.temp_path, r.final_path));
    }
  for (const SecondaryIndexFiles& index : indexes) {
    bool kept = false;
    for (const IndexFileReplacement& r : replacements) kept = kept || r.final_path == index.x_path;
    if (kept) continue;
    note(RemoveQuietly(fs, index.x_path));
    note(RemoveQuietly(fs, index.y_path));
  }
  note(fs.SyncDir(folder));
  return first;
}

// A value of an X record's indexed field, as a message shows it.
std::string ShowIndexed(const FieldDesc& field, const std::uint8_t* bytes) {
  const Value v = DecodeValue(field, bytes);
  if (v.is_null) return "<blank>";
  if (field.type == FieldType::kAlpha || field.type == FieldType::kBcd)
    return EscapeControlBytes(v.text);
  if (field.type == FieldType::kNumber || field.type == FieldType::kMoney) {
    std::ostringstream text;
    text << v.number;
    return text.str();
  }
  return std::to_string(v.integer);
}

// kKeyViolation when two records of the table hold the same values in the
// indexed fields of `layout`: how many records repeat a value and the first.
Result CheckUnique(FileSystem& fs, const std::string& db_path, const XLayout& layout,
                   const std::string& temp_stem, const IndexDefinition& definition) {
  index_internal::SortedXRecords records(fs, layout, temp_stem);
  ENGINE_RETURN_IF_ERROR(index_internal::CollectSorted(fs, db_path, layout, &records));
  std::vector<std::uint8_t> previous;
  std::uint64_t repeated = 0;
  std::string first;
  for (;;) {
    const std::uint8_t* record = nullptr;
    ENGINE_RETURN_IF_ERROR(records.Next(&record));
    if (record == nullptr) break;
    if (!previous.empty() && index_internal::SameIndexedValues(layout, previous.data(), record)) {
      if (repeated++ == 0) {
        int at = 0;
        for (int i = 0; i < layout.indexed; ++i) {
          const FieldDesc& field = layout.fields[static_cast<std::size_t>(i)];
          if (i > 0) first += ", ";
          first += ShowIndexed(field, record + at);
          at += layout.widths[static_cast<std::size_t>(i)];
        }
      }
    }
    previous.assign(record, record + layout.record_size);
  }
  if (repeated == 0) return Result::Ok();
  return Result::Error(Code::kKeyViolation, "Index: " + definition.name,
                       "Table: " + db_path + ": " + std::to_string(repeated) +
                           " record(s) repeat the indexed values of another, so the index "
                           "cannot be unique; first repeated value: '" +
                           first + "'");
}

// Where and how a new index on a table is written.
struct NewIndex {
  XLayout layout;
  std::vector<SecondaryIndexFiles> existing;
  bool composite = false;
  std::string folder;  // the table's folder, ending in "/"
  std::string stem;    // the table file's stem
  std::string x_name;
  std::string y_name;
};

// Every check of CreateSecondaryIndex, writing nothing; a unique index is
// checked against the records. A descending or unique index is refused when
// `for_level` is below level 7 (0: not checked).
Result PlanNewIndex(FileSystem& fs, Table& table, const IndexDefinition& definition,
                    std::uint8_t for_level, NewIndex* out) {
  const TableHeader& db = table.header();
  const FamilyFiles& family = table.files();
  if (db.key_fields <= 0)
    return Result::Error(Code::kNotIndexed, "Table: " + family.db,
                         "Secondary indexes need a table with a primary key.");
  NewIndex plan;
  ENGINE_RETURN_IF_ERROR(index_internal::MakeLayout(db, definition, family.db, &plan.layout));
  if (for_level != 0 && (definition.descending || definition.unique) && for_level < kLevel7)
    return Result::Error(Code::kNotSupported, "Index: " + definition.name,
                         "Descending and unique indexes need a level 7 table; " + family.db +
                             " is of a lower level.");
  ENGINE_RETURN_IF_ERROR(ReadIndexes(fs, family, db, &plan.existing));
  for (const SecondaryIndexFiles& index : plan.existing)
    if (SameName(index.definition.name, definition.name))
      return Result::Error(Code::kIndexExists, "Index: " + definition.name, "Table: " + family.db);

  const std::string suffix = IndexSuffix(db, definition, family.indexes, &plan.composite);
  if (suffix.empty()) return Result::Error(Code::kIndexLimit, "Table: " + family.db);
  const FileNamer namer = NamerFor(family.db);
  plan.folder = DirName(family.db);
  plan.stem = namer.stem;
  plan.x_name = namer.Make(".X" + suffix);
  plan.y_name = namer.Make(".Y" + suffix);
  for (const std::string& path : family.indexes)
    if (SameName(BaseName(path), plan.x_name))
      return Result::Error(Code::kIndexExists, "Index: " + definition.name, "File: " + path);
  if (definition.unique)
    ENGINE_RETURN_IF_ERROR(
        CheckUnique(fs, family.db, plan.layout, plan.folder + plan.stem, definition));
  *out = std::move(plan);
  return Result::Ok();
}

}  // namespace

std::uint64_t index_internal::OrdersReused() { return reused_orders.load(); }

Result FindSecondaryIndexes(FileSystem& fs, const std::string& folder,
                            const std::string& table_name, std::vector<SecondaryIndexFiles>* out) {
  FamilyFiles family;
  ENGINE_RETURN_IF_ERROR(FindFamily(fs, FolderPath(folder), table_name, &family));
  if (family.db.empty())
    return Result::Error(Code::kNoSuchTable, "Table: " + FolderPath(folder) + table_name);
  TableHeader db;
  ENGINE_RETURN_IF_ERROR(ReadFileHeader(fs, family.db, &db));
  return ReadIndexes(fs, family, db, out);
}

Result CreateSecondaryIndex(FileSystem& fs, const std::string& folder,
                            const std::string& table_name, const IndexDefinition& definition) {
  std::unique_ptr<Table> table;
  ENGINE_RETURN_IF_ERROR(Table::Open(fs, FolderPath(folder), table_name, true, {}, &table));
  return CreateSecondaryIndex(fs, *table, definition);
}

Result CheckNewSecondaryIndex(FileSystem& fs, Table& table, const IndexDefinition& definition) {
  NewIndex plan;
  return PlanNewIndex(fs, table, definition, /*for_level=*/0, &plan);
}

Result CreateSecondaryIndex(FileSystem& fs, Table& table, const IndexDefinition& definition) {
  const TableHeader& db = table.header();
  const FamilyFiles& family = table.files();
  NewIndex plan;
  ENGINE_RETURN_IF_ERROR(PlanNewIndex(fs, table, definition, db.file_version, &plan));
  const std::string& folder = plan.folder;
  index_internal::SortedXRecords records(fs, plan.layout, folder + plan.stem);
  ENGINE_RETURN_IF_ERROR(index_internal::CollectSorted(fs, family.db, plan.layout, &records));
  Stamps stamps;
  ENGINE_RETURN_IF_ERROR(FamilyStamps(fs, db, family.px, plan.existing, &stamps));
  // Scratch names as a rewrite's: "T.~.X02", cleared with the family's.
  const std::string x_temp = folder + plan.stem + ".~" + plan.x_name.substr(plan.stem.size());
  const std::string y_temp = folder + plan.stem + ".~" + plan.y_name.substr(plan.stem.size());
  ENGINE_RETURN_IF_ERROR(WritePair(fs, db, stamps, plan.layout, definition, plan.composite,
                                   /*maintained=*/true, records, x_temp, y_temp, plan.x_name,
                                   plan.y_name));
  // The new index files take the mode, owner and group of the table's .DB.
  Result r;
  FileAttributes table_attributes;
  if (fs.GetAttributes(family.db, &table_attributes).ok() &&
      table_attributes.kind == FileAttributes::Kind::kFile) {
    r = fs.SetAttributes(x_temp, table_attributes);
    if (r.ok()) r = fs.SetAttributes(y_temp, table_attributes);
  }
  if (!r.ok()) {
    (void)RemoveQuietly(fs, x_temp);
    (void)RemoveQuietly(fs, y_temp);
    return r;
  }
  // Two files to put in place: through the journal, so that a crash
  // between the renames leaves a pair the next open completes, never a Y
  // without its X.
  return ReplaceFamily(fs, folder, plan.stem,
                       {{BaseName(y_temp), plan.y_name}, {BaseName(x_temp), plan.x_name}}, {});
}

Result CreateTableWithIndexes(FileSystem& fs, const std::string& folder, const std::string& name,
                              const TableSchema& schema,
                              const std::vector<IndexDefinition>& indexes) {
  // As Paradox's own tools do, a table made with a descending or unique
  // index is made at level 7, the first level that has them.
  TableSchema leveled = schema;
  for (const IndexDefinition& definition : indexes)
    if ((definition.descending || definition.unique) && leveled.file_version == 0)
      leveled.file_version = kLevel7;
  const auto more = [&](const std::string& db_path, const std::string& px_path,
                        std::vector<FamilyRename>* renames) -> Result {
    TableHeader db;
    ENGINE_RETURN_IF_ERROR(ReadFileHeader(fs, db_path, &db));
    std::string stem, extension;
    SplitExtension(BaseName(db_path), &stem, &extension);  // "T.~DB" -> "T"
    const std::string dir = DirName(db_path);
    const std::string table_path = dir + stem + ".DB";
    if (!indexes.empty() && db.key_fields == 0)
      return Result::Error(Code::kNotIndexed, "Table: " + table_path);
    std::vector<SecondaryIndexFiles> planned;
    std::vector<std::string> taken;
    for (const IndexDefinition& definition : indexes) {
      XLayout layout;
      ENGINE_RETURN_IF_ERROR(index_internal::MakeLayout(db, definition, table_path, &layout));
      if ((definition.descending || definition.unique) && db.file_version < kLevel7)
        return Result::Error(Code::kNotSupported, "Index: " + definition.name,
                             "Descending and unique indexes need a level 7 table; " + table_path +
                                 " is of a lower level.");
      bool composite = false;
      const std::string suffix = IndexSuffix(db, definition, taken, &composite);
      if (suffix.empty()) return Result::Error(Code::kIndexLimit, "Table: " + table_path);
      SecondaryIndexFiles files;
      files.definition = definition;
      files.x_path = dir + stem + ".X" + suffix;
      files.y_path = dir + stem + ".Y" + suffix;
      for (const SecondaryIndexFiles& other : planned)
        if (SameName(other.definition.name, definition.name) || other.x_path == files.x_path)
          return Result::Error(Code::kIndexExists, "Index: " + definition.name,
                               "Table: " + table_path);
      taken.push_back(files.x_path);
      planned.push_back(std::move(files));
    }
    std::vector<IndexFileReplacement> made;
    ENGINE_RETURN_IF_ERROR(
        BuildFor(fs, db_path, px_path, planned, dir + stem + ".~", false, false, &made));
    // Y files before X files: an X file is what makes an index visible.
    for (int pass = 0; pass < 2; ++pass)
      for (const IndexFileReplacement& r : made)
        if ((UpperText(BaseName(r.final_path)).find(".Y") != std::string::npos) == (pass == 0))
          renames->push_back({BaseName(r.temp_path), BaseName(r.final_path)});
    return Result::Ok();
  };
  return CreateTable(fs, folder, name, leveled, more);
}

Result DropSecondaryIndex(FileSystem& fs, const std::string& folder, const std::string& table_name,
                          const std::string& index_name) {
  std::unique_ptr<Table> table;
  ENGINE_RETURN_IF_ERROR(Table::Open(fs, FolderPath(folder), table_name, true, {}, &table));
  std::vector<SecondaryIndexFiles> existing;
  ENGINE_RETURN_IF_ERROR(ReadIndexes(fs, table->files(), table->header(), &existing));
  for (const SecondaryIndexFiles& index : existing) {
    if (!SameName(index.definition.name, index_name)) continue;
    ENGINE_RETURN_IF_ERROR(fs.Remove(index.x_path));
    ENGINE_RETURN_IF_ERROR(fs.Remove(index.y_path));
    return fs.SyncDir(DirName(index.x_path));
  }
  return Result::Error(Code::kNoSuchIndex, "Index: " + index_name, "Table: " + table->files().db);
}

Result BuildSecondaryIndexFiles(FileSystem& fs, const std::string& db_path,
                                const std::string& px_path,
                                const std::vector<SecondaryIndexFiles>& indexes,
                                const std::string& temp_stem,
                                std::vector<IndexFileReplacement>* out) {
  return BuildFor(fs, db_path, px_path, indexes, temp_stem, true, true, out);
}

Result RebuildSecondaryIndexes(FileSystem& fs, const std::string& folder,
                               const std::string& table_name, const std::string& password) {
  std::unique_ptr<Table> table;
  ENGINE_RETURN_IF_ERROR(Table::Open(fs, FolderPath(folder), table_name, true, password, &table));
  ENGINE_RETURN_IF_ERROR(CheckFamilyReplaceable(fs, table->files()));
  std::vector<SecondaryIndexFiles> existing;
  ENGINE_RETURN_IF_ERROR(ReadIndexes(fs, table->files(), table->header(), &existing));
  if (existing.empty()) return Result::Ok();
  const std::string dir = DirName(table->files().db);
  std::vector<IndexFileReplacement> replacements;
  ENGINE_RETURN_IF_ERROR(BuildFor(fs, table->files().db, table->files().px, existing,
                                  dir + NamerFor(table->files().db).stem + ".~ix", true, false,
                                  &replacements));
  return ApplyReplacements(fs, dir, existing, replacements);
}

}  // namespace engine
