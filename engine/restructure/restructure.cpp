// The rewrite behind RestructureTable:
//
//   1. open the table exclusively (this also recovers an interrupted
//      replacement) and check the new field list (field_plan.h);
//   2. stream every record through the conversions into a new family
//      written under temporary names ("T.~DB", "T.~PX", "T.~MB"), counting
//      values that would be lost and keys that would collide or move; when
//      every blob field stays a blob of its type, the records keep pointing
//      into the old .MB, which is then part of the new family as it is;
//   3. on any loss, drop the temporary files and fail: the old family has
//      not been touched;
//   4. build the secondary indexes and write the .VAL (read and moved to
//      the new fields before step 2) for the new family;
//   5. put the new family in place through the journal (family_journal.h).
//
// Memory: one record of each shape, the writer's block, and one summary per
// data block. A key change that moves records sorts them in a second pass
// with a fixed memory budget, spilling sorted runs to scratch files beside
// the table (engine/table/record_sorter.h).
//
// Key order: the data file keeps records in key order, as the table's sort
// order compares keys (engine/format/collation.h): a key change that moves
// records sorts them on sort keys made once per record. Under a sort order
// whose order is not known, the keys are put in byte order, and the change
// is refused unless byte order and every known sort order agree on each
// pair of neighbours. A longer or shorter Alpha key keeps its values and so
// the records' order, under any sort order.
#include "engine/restructure/restructure.h"

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>

#include "engine/format/block.h"
#include "engine/format/code_page.h"
#include "engine/format/coding.h"
#include "engine/format/collation.h"
#include "engine/format/short_copy.h"
#include "engine/format/text.h"
#include "engine/format/value.h"
#include "engine/index/secondary_index.h"
#include "engine/io/file_system.h"
#include "engine/progress.h"
#include "engine/restructure/field_convert.h"
#include "engine/restructure/field_plan.h"
#include "engine/restructure/integrity.h"
#include "engine/restructure/streaming_file_system.h"
#include "engine/restructure/val_file.h"
#include "engine/table/blob_file.h"
#include "engine/table/family.h"
#include "engine/table/family_counters.h"
#include "engine/table/family_journal.h"
#include "engine/table/record_sorter.h"
#include "engine/table/table.h"
#include "engine/table/table_shape.h"
#include "engine/table/table_writer.h"

namespace engine {

namespace {

using restructure::FieldAction;
using restructure::FieldPlan;

// "CUSTOMER.DB" -> "CUSTOMER"; the extension case of new family files
// follows the .DB's ("memo.db" -> "memo.mb").
struct NameStyle {
  std::string stem;
  bool lower = false;
  std::string Name(const std::string& upper_extension) const {
    return stem + "." + (lower ? AsciiLower(upper_extension) : upper_extension);
  }
};

NameStyle StyleOf(const std::string& db_path) {
  const std::string base = BaseName(db_path);
  const std::size_t dot = base.rfind('.');
  NameStyle style;
  style.stem = base.substr(0, dot);
  style.lower = dot != std::string::npos && dot + 1 < base.size() && base[dot + 1] == 'd';
  return style;
}

// What the record pass found that forbids the change.
struct Losses {
  std::uint64_t records = 0;  // records that would lose a value
  std::string field;          // field of the first loss
  std::string first_value;
  std::uint64_t duplicate_keys = 0;
  std::string first_key;                 // first duplicate key, as text
  bool reordered = false;                // new keys are not in ascending order
  bool blobs_move = false;               // a blob cannot stay where it is in the kept .MB
  std::uint64_t unknown_order_keys = 0;  // keys whose order the sort order leaves unknown
  std::string unknown_order_field;

  bool refused() const { return records > 0 || duplicate_keys > 0 || unknown_order_keys > 0; }
};

// Writes the value of integer field `from` at `src` as its decimal text
// (as restructure::ConvertValue writes it) to the zeroed Alpha field `dst`
// of `size` characters; a blank stays blank. False for any other type and
// for a text too long, which the general conversion handles and reports.
bool IntegerText(FieldType from, const std::uint8_t* src, std::size_t size, std::uint8_t* dst) {
  // Stored big-endian with the sign bit flipped; all zero is a blank.
  std::int32_t value = 0;
  if (from == FieldType::kShort) {
    const auto u = static_cast<std::uint16_t>((src[0] << 8) | src[1]);
    if (u == 0) return true;
    value = static_cast<std::int16_t>(u ^ 0x8000u);
  } else if (from == FieldType::kLong || from == FieldType::kAutoInc) {
    const std::uint32_t u = (std::uint32_t{src[0]} << 24) | (std::uint32_t{src[1]} << 16) |
                            (std::uint32_t{src[2]} << 8) | std::uint32_t{src[3]};
    if (u == 0) return true;
    value = static_cast<std::int32_t>(u ^ 0x80000000u);
  } else {
    return false;
  }
  // The digits from the last, two at a time.
  static constexpr char kPairs[] =
      "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
      "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
      "8081828384858687888990919293949596979899";
  char text[12];
  char* first = text + sizeof text;
  std::uint32_t rest =
      value < 0 ? 0u - static_cast<std::uint32_t>(value) : static_cast<std::uint32_t>(value);
  for (; rest >= 100; rest /= 100) {
    first -= 2;
    std::memcpy(first, kPairs + 2 * (rest % 100), 2);
  }
  if (rest >= 10) {
    first -= 2;
    std::memcpy(first, kPairs + 2 * rest, 2);
  } else {
    *--first = static_cast<char>('0' + rest);
  }
  if (value < 0) *--first = '-';
  const auto length = static_cast<std::size_t>(text + sizeof text - first);
  if (length > size) return false;
  std::memcpy(dst, first, length);
  return true;
}

class RecordConverter {
 public:
  // `keep_blobs`: blob fields point into the old .MB, kept as it is.
  RecordConverter(Table& table, const FieldPlan& plan, bool keep_blobs)
      : table_(table), plan_(plan), keep_blobs_(keep_blobs), new_offsets_(plan.fields.size()) {
    int at = 0;
    for (std::size_t i = 0; i < plan.fields.size(); ++i) {
      new_offsets_[i] = at;
      at += FieldWidth(plan.fields[i]);
    }
    record_.resize(static_cast<std::size_t>(at));
    // Leading fields copied as they are form one run of bytes (all of them
    // when a field is only appended).
    while (copy_fields_ < plan.fields.size() && plan.actions[copy_fields_] == FieldAction::kCopy &&
           !IsBlob(plan.fields[copy_fields_].type))
      ++copy_fields_;
    copy_bytes_ = copy_fields_ == 0
                      ? 0
                      : static_cast<std::size_t>(new_offsets_[copy_fields_ - 1] +
                                                 FieldWidth(plan.fields[copy_fields_ - 1]));
    // Further fields copied as they are, side by side in both records, are
    // copied as one run of bytes too.
    copy_runs_.resize(plan.fields.size());
    for (std::size_t i = plan.fields.size(); i-- > copy_fields_;) {
      if (!PlainCopy(i)) continue;
      const auto width = static_cast<std::size_t>(FieldWidth(plan.fields[i]));
      CopyRun& run = copy_runs_[i];
      run.fields = 1;
      run.bytes = width;
      const std::size_t next = i + 1;
      if (next < plan.fields.size() && copy_runs_[next].fields > 0 &&
          static_cast<std::size_t>(new_offsets_[next] - new_offsets_[i]) == width &&
          static_cast<std::size_t>(table.field_offset(static_cast<int>(next)) -
                                   table.field_offset(static_cast<int>(i))) == width) {
        run.fields += copy_runs_[next].fields;
        run.bytes += copy_runs_[next].bytes;
      }
    }
    for (std::size_t i = copy_fields_; i < plan.fields.size(); ++i) {
      const FieldDesc& to = plan.fields[i];
      Step step;
      step.field = i;
      step.to = static_cast<std::size_t>(new_offsets_[i]);
      // An added field has nothing in the old record, which may end
      // before it.
      if (plan.actions[i] == FieldAction::kBlank) {
        step.bytes = static_cast<std::size_t>(FieldWidth(to));
        steps_.push_back(step);
        continue;
      }
      const FieldType from = table.fields()[i].type;
      step.from = static_cast<std::size_t>(table.field_offset(static_cast<int>(i)));
      if (copy_runs_[i].fields > 0) {
        step.kind = Step::Kind::kCopy;
        step.bytes = copy_runs_[i].bytes;
        i += copy_runs_[i].fields - 1;
      } else if (plan.actions[i] == FieldAction::kConvert && to.type == FieldType::kAlpha &&
                 (from == FieldType::kShort || from == FieldType::kLong ||
                  from == FieldType::kAutoInc)) {
        step.kind = Step::Kind::kIntegerText;
        step.bytes = static_cast<std::size_t>(FieldWidth(to));
        step.from_type = from;
        step.size = to.size;
      }
      steps_.push_back(step);
    }
    // Integers whose longest text fits ("-32768", "-2147483648").
    const auto text_fits = [](const Step& step) {
      return step.size >= (step.from_type == FieldType::kShort ? 6u : 11u);
    };
    plain_ = std::all_of(steps_.begin(), steps_.end(), [&](const Step& step) {
      switch (step.kind) {
        case Step::Kind::kCopy:
          return true;
        case Step::Kind::kIntegerText:
          return text_fits(step);
        case Step::Kind::kField:
          return plan_.actions[step.field] == FieldAction::kBlank;
      }
      return false;
    });
  }

  std::size_t record_size() const { return record_.size(); }
  std::size_t key_width() const {
    const int k = table_.key_fields();
    return k == 0 ? 0
                  : static_cast<std::size_t>(new_offsets_[k - 1] + FieldWidth(plan_.fields[k - 1]));
  }
  const std::uint8_t* record() const { return record_.data(); }

  // Whether every record converts by copies, zeroed added fields and
  // integers written as text that always fits: nothing can be lost, no
  // blob is read or written, and ConvertPlain may run on any thread.
  bool plain() const { return plain_; }
  // Convert for a plain conversion, building the new record at `built`.
  void ConvertPlain(const std::uint8_t* old, std::uint8_t* built) const {
    if (copy_bytes_ > 0) CopyShort(built, old, copy_bytes_);
    for (const Step& step : steps_) {
      std::uint8_t* dst = built + step.to;
      switch (step.kind) {
        case Step::Kind::kCopy:
          CopyShort(dst, old + step.from, step.bytes);
          break;
        case Step::Kind::kIntegerText:
          std::memset(dst, 0, step.bytes);
          (void)IntegerText(step.from_type, old + step.from, step.size, dst);
          break;
        case Step::Kind::kField:  // an added field
          std::memset(dst, 0, step.bytes);
          break;
      }
    }
  }

  // Builds the new record from `old`; blob fields go to `writer` (null:
  // conversion check only), or keep their place in the old .MB. *lost is
  // set when a value cannot be kept, losses->blobs_move when a kept blob
  // would have to move (the record is then incomplete).
  Result Convert(const std::uint8_t* old, TableWriter* writer, bool* lost, Losses* losses) {
    return ConvertTo(old, record_.data(), writer, lost, losses);
  }
  // Convert, building the new record at `built` (record_size() bytes)
  // instead.
  Result ConvertTo(const std::uint8_t* old, std::uint8_t* built, TableWriter* writer, bool* lost,
                   Losses* losses) {
    std::memcpy(built, old, copy_bytes_);
    *lost = false;
    for (const Step& step : steps_) {
      std::uint8_t* dst = built + step.to;
      switch (step.kind) {
        case Step::Kind::kCopy:
          CopyShort(dst, old + step.from, step.bytes);
          continue;
        case Step::Kind::kIntegerText:
          std::memset(dst, 0, step.bytes);
          if (IntegerText(step.from_type, old + step.from, step.size, dst)) continue;
          break;  // too long: the field's own conversion reports it
        case Step::Kind::kField:
          break;
      }
      ENGINE_RETURN_IF_ERROR(ConvertField(step.field, old, built, writer, lost, losses));
    }
    return Result::Ok();
  }

 private:
  // Builds field `i` of the new record at `built` from `old` (see Convert).
  Result ConvertField(std::size_t i, const std::uint8_t* old, std::uint8_t* built,
                      TableWriter* writer, bool* lost, Losses* losses) {
    const FieldDesc& to = plan_.fields[i];
    std::uint8_t* dst = built + new_offsets_[i];
    // The field starts zeroed: what a conversion leaves unwritten.
    std::memset(dst, 0, static_cast<std::size_t>(FieldWidth(to)));
    if (plan_.actions[i] == FieldAction::kBlank) return Result::Ok();
    const FieldDesc& from = table_.fields()[i];
    const std::uint8_t* src = old + table_.field_offset(static_cast<int>(i));
    if (keep_blobs_ && IsBlob(to.type))
      return KeepBlob(old, i, src, from, to, dst, &losses->blobs_move);
    if (plan_.actions[i] == FieldAction::kCopy && !IsBlob(from.type)) {
      std::memcpy(dst, src, static_cast<std::size_t>(FieldWidth(from)));
      return Result::Ok();
    }
    if (from.type == FieldType::kAlpha && to.type == FieldType::kAlpha) {
      // The text up to its first NUL, as decoding reads it; the rest of
      // the new field stays zero. Text too long for the new size takes
      // the general path, which reports it.
      const void* nul = std::memchr(src, 0, from.size);
      const std::size_t len =
          nul ? static_cast<std::size_t>(static_cast<const std::uint8_t*>(nul) - src) : from.size;
      if (len <= to.size) {
        std::memcpy(dst, src, len);
        return Result::Ok();
      }
    }
    if (to.type == FieldType::kAlpha && IntegerText(from.type, src, to.size, dst))
      return Result::Ok();
    Value in;
    if (IsBlob(from.type)) {
      in.type = from.type;
      ENGINE_RETURN_IF_ERROR(table_.ReadBlob(old, static_cast<int>(i), &in.text));
      in.is_null = in.text.empty();
    } else {
      in = DecodeValue(from, src);
    }
    Value out;
    bool kept = restructure::ConvertValue(in, from, to, &out);
    if (kept && IsBlob(to.type)) {
      if (writer != nullptr)
        ENGINE_RETURN_IF_ERROR(writer->PutBlob(static_cast<int>(i), out.text, built));
    } else if (kept) {
      kept = EncodeValue(to, out, dst);
    }
    if (!kept && !*lost) {
      *lost = true;
      if (losses->records++ == 0) {
        losses->field = from.name;
        losses->first_value = restructure::ShowValue(in);
      }
    }
    return Result::Ok();
  }

  // Fills blob field `i` of the new record from the old one with the same
  // pointer, so that it leads to the same blob of the kept .MB; only the
  // leader follows the new in-record size. A blob of the .MB that the new
  // leader holds goes into the record, as a fresh write would put it (its
  // space in the .MB stays allocated, unused). *moves is set when a blob
  // in the record does not fit the new leader: only a new .MB can take it.
  Result KeepBlob(const std::uint8_t* old, std::size_t i, const std::uint8_t* src,
                  const FieldDesc& from, const FieldDesc& to, std::uint8_t* dst, bool* moves) {
    const auto old_leader = static_cast<std::size_t>(from.size - kBlobPointerSize);
    const auto new_leader = static_cast<std::size_t>(to.size - kBlobPointerSize);
    const BlobPointer p = DecodeBlobPointer(src + old_leader);
    const bool in_leader = p.offset == 0;
    if (in_leader && p.length > new_leader) {
      *moves = true;
      return Result::Ok();
    }
    if (in_leader || new_leader <= old_leader) {
      // The pointer must lead to a sound blob, as a rewrite that read it
      // would have found.
      if (!in_leader) ENGINE_RETURN_IF_ERROR(table_.CheckBlob(old, static_cast<int>(i)));
      std::memcpy(dst + new_leader, src + old_leader, kBlobPointerSize);
      std::memcpy(dst, src, std::min(old_leader, new_leader));
      return Result::Ok();
    }
    std::string data;
    ENGINE_RETURN_IF_ERROR(table_.ReadBlob(old, static_cast<int>(i), &data));
    if (data.size() <= new_leader) {
      BlobPointer inline_blob;
      inline_blob.length = static_cast<std::uint32_t>(data.size());
      std::memcpy(dst, data.data(), data.size());
      EncodeBlobPointer(inline_blob, dst + new_leader);
      return Result::Ok();
    }
    // A longer leader holds more of the blob's first bytes (of the payload
    // after the 8-byte prefix, for graphic and OLE blobs).
    std::memcpy(dst + new_leader, src + old_leader, kBlobPointerSize);
    std::string_view shown = data;
    constexpr std::size_t kPrefix = 8;
    if ((to.type == FieldType::kGraphic || to.type == FieldType::kOle) && shown.size() >= kPrefix)
      shown.remove_prefix(kPrefix);
    std::memcpy(dst, shown.data(), std::min(new_leader, shown.size()));
    return Result::Ok();
  }

  // Field `i` kept as it is, with no blob to follow.
  bool PlainCopy(std::size_t i) const {
    return plan_.actions[i] == FieldAction::kCopy && !IsBlob(plan_.fields[i].type) &&
           !IsBlob(table_.fields()[i].type);
  }

  // Fields from one on copied as they are and side by side, and their bytes
  // (no fields: the field is not copied so).
  struct CopyRun {
    std::size_t fields = 0;
    std::size_t bytes = 0;
  };

  // What Convert does for the new fields after the leading run, worked out
  // once: copy a run of fields, write an integer as text, or convert one
  // field the general way.
  struct Step {
    enum class Kind { kCopy, kIntegerText, kField };
    Kind kind = Kind::kField;
    std::size_t field = 0;                   // the (first) field
    std::size_t from = 0;                    // its offset in the old record
    std::size_t to = 0;                      // and in the new one
    std::size_t bytes = 0;                   // copied (kCopy); else the new field's width
    FieldType from_type = FieldType::kLong;  // kIntegerText: the old type
    std::size_t size = 0;                    // and the Alpha size
  };

  Table& table_;
  const FieldPlan& plan_;
  bool keep_blobs_;
  std::vector<int> new_offsets_;
  std::vector<CopyRun> copy_runs_;  // by field
  std::vector<Step> steps_;
  std::vector<std::uint8_t> record_;
  std::size_t copy_fields_ = 0;  // leading fields copied in one run
  std::size_t copy_bytes_ = 0;
  bool plain_ = false;
};

// A new record made of byte runs of the old one: when every new field is
// an old one kept as it is, an added blank one, or an Alpha field made no
// shorter, a record is built by copying and zeroing, with nothing decoded
// and no value that could be lost.
class CopyPlan {
 public:
  // The plan for `plan` over the fields of `table`; false when some field
  // needs a conversion (or is a blob, whose pointer RecordConverter checks).
  static bool For(const Table& table, const FieldPlan& plan, CopyPlan* out) {
    CopyPlan copy;
    std::size_t to = 0;
    for (std::size_t i = 0; i < plan.fields.size(); ++i) {
      const FieldDesc& field = plan.fields[i];
      const auto width = static_cast<std::size_t>(FieldWidth(field));
      if (IsBlob(field.type)) return false;
      if (plan.actions[i] == FieldAction::kBlank) {
        copy.Add(Kind::kZero, 0, to, width, width);
      } else {
        const FieldDesc& old = table.fields()[i];
        const auto from = static_cast<std::size_t>(table.field_offset(static_cast<int>(i)));
        if (plan.actions[i] == FieldAction::kCopy) {
          copy.Add(Kind::kCopy, from, to, width, width);
        } else if (old.type == FieldType::kAlpha && field.type == FieldType::kAlpha &&
                   field.size >= old.size) {
          copy.Add(Kind::kText, from, to, old.size, width);
        } else {
          return false;
        }
      }
      to += width;
    }
    *out = std::move(copy);
    return true;
  }

  // Builds the new record at `out` (every byte of it) from `old`.
  void Apply(const std::uint8_t* old, std::uint8_t* out) const {
    for (const Run& run : runs_) {
      std::uint8_t* dst = out + run.to;
      switch (run.kind) {
        case Kind::kCopy:
          std::memcpy(dst, old + run.from, run.length);
          break;
        case Kind::kZero:
          std::memset(dst, 0, run.width);
          break;
        case Kind::kText: {
          // The text up to its first NUL, as decoding reads it; the rest of
          // the new field stays zero.
          const std::uint8_t* src = old + run.from;
          const void* nul = std::memchr(src, 0, run.length);
          const std::size_t len =
              nul ? static_cast<std::size_t>(static_cast<const std::uint8_t*>(nul) - src)
                  : run.length;
          std::memcpy(dst, src, len);
          std::memset(dst + len, 0, run.width - len);
          break;
        }
      }
    }
  }

 private:
  enum class Kind { kCopy, kZero, kText };
  struct Run {
    Kind kind;
    std::size_t from;    // in the old record
    std::size_t to;      // in the new record
    std::size_t length;  // bytes read (kCopy, kText)
    std::size_t width;   // bytes written
  };

  // Appends a run, joined to the one before when it continues it.
  void Add(Kind kind, std::size_t from, std::size_t to, std::size_t length, std::size_t width) {
    if (!runs_.empty() && kind != Kind::kText) {
      Run& last = runs_.back();
      if (last.kind == kind && last.to + last.width == to &&
          (kind == Kind::kZero || last.from + last.length == from)) {
        last.length += length;
        last.width += width;
        return;
      }
    }
    runs_.push_back({kind, from, to, length, width});
  }

  std::vector<Run> runs_;
};

// Streams the records of `cursor` through `copy` into `writer`, a block of
// them at a time, built in the writer's own block.
Result CopyRecords(RecordCursor& cursor, const CopyPlan& copy, std::size_t old_size,
                   std::size_t new_size, ProgressMeter& converted, TableWriter& writer) {
  for (;;) {
    const std::uint8_t* old = nullptr;
    int left = 0;
    ENGINE_RETURN_IF_ERROR(cursor.NextRecords(&old, &left));
    if (left == 0) return Result::Ok();
    ENGINE_RETURN_IF_ERROR(converted.Advance(static_cast<std::uint64_t>(left)));
    auto n = static_cast<std::size_t>(left);
    while (n > 0) {
      std::uint8_t* room = nullptr;
      std::size_t fit = 0;
      ENGINE_RETURN_IF_ERROR(writer.Room(&room, &fit));
      const std::size_t k = std::min(fit, n);
      for (std::size_t i = 0; i < k; ++i) copy.Apply(old + i * old_size, room + i * new_size);
      ENGINE_RETURN_IF_ERROR(writer.Commit(k));
      old += k * old_size;
      n -= k;
    }
  }
}

// Whether the `n` bytes at `a` and `b` are equal; neighbouring sorted keys
// mostly differ in their first eight bytes, compared here as one word.
bool SameBytes(const std::uint8_t* a, const std::uint8_t* b, std::size_t n) {
  for (; n >= 8; n -= 8, a += 8, b += 8) {
    std::uint64_t x = 0, y = 0;
    std::memcpy(&x, a, 8);
    std::memcpy(&y, b, 8);
    if (x != y) return false;
  }
  return n == 0 || std::memcmp(a, b, n) == 0;
}

std::string KeyText(const FieldPlan& plan, int key_fields, const std::uint8_t* record) {
  std::string text;
  int at = 0;
  for (int i = 0; i < key_fields; ++i) {
    if (i > 0) text += ", ";
    text += restructure::ShowValue(DecodeValue(plan.fields[i], record + at));
    at += FieldWidth(plan.fields[i]);
  }
  return text;
}

// How the rewrite treats the new keys.
struct KeyRule {
  bool check = false;                                 // compare each new key with the one before it
  Collation collation = Collation::Find("ascii", 0);  // the table's sort order
  // Bytes of the sort key that orders new keys as the sort order does; 0
  // when the key bytes themselves do (no Alpha key field, or byte order).
  std::size_t sort_key_width = 0;
  std::size_t key_width = 0;  // bytes of the key
};

// The sort key of the new key of `record` (see KeyRule): each Alpha key
// field as the collation orders it, the others as their bytes.
void MakeKey(const FieldPlan& plan, int key_fields, const KeyRule& keys, const std::uint8_t* record,
             std::uint8_t* out) {
  std::uint8_t* const start = out;
  for (int i = 0; i < key_fields; ++i) {
    const FieldDesc& f = plan.fields[static_cast<std::size_t>(i)];
    const auto width = static_cast<std::size_t>(FieldWidth(f));
    if (f.type == FieldType::kAlpha) {
      out += keys.collation.MakeKey(record, width, out);
    } else {
      std::memcpy(out, record, width);
      out += width;
    }
    record += width;
  }
  std::memset(out, 0, keys.sort_key_width - static_cast<std::size_t>(out - start));
}

// Under a sort order whose order is not known: the first Alpha key field
// on which records `a` and `b` (neighbours in byte order) differ and which
// byte order and the known sort orders do not all order alike, or -1.
int UnknownOrderKeyField(const FieldPlan& plan, int key_fields, const KeyRule& keys,
                         const std::uint8_t* a, const std::uint8_t* b) {
  if (keys.collation.known()) return -1;
  for (int i = 0; i < key_fields; ++i) {
    const FieldDesc& f = plan.fields[static_cast<std::size_t>(i)];
    const auto width = static_cast<std::size_t>(FieldWidth(f));
    if (std::memcmp(a, b, width) != 0)
      return f.type == FieldType::kAlpha && !Collation::SameOrderEverywhere(a, b, width) ? i : -1;
    a += width;
    b += width;
  }
  return -1;
}

// Gathered records and all runs' read buffers of a key change's sort.
constexpr std::size_t kSortMemoryBytes = 16u << 20;

// One pass of the records of `table` into a new family. It holds
// references: a change to `paths` between passes is seen by the next one.
struct RecordPass {
  FileSystem& fs;       // the table's reads and the new family's writes
  FileSystem& scratch;  // the sort's scratch file; must not buffer
  Table& table;
  const FieldPlan& plan;
  const TableHeader& header;       // of the new .DB
  const TableHeader* px_template;  // the old .PX's header, or null
  const TablePaths& paths;         // of the new family
  const KeyRule& keys;
  const std::string& run_prefix;  // the sort's scratch file is run_prefix + "R0"
};

// How a pass puts the records down: in the table's order, or sorted on
// their new keys (a key change that moves records).
enum class RecordOrder { kStream, kSort };

// The first pass of a sort: every record of `cursor` converted straight
// into `sorted`'s memory, a block of the table at a time, each behind its
// sort key when the key bytes do not order the records. A record that
// loses a value ends the adding (*writing false); the rest are still
// converted, to count the losses.
Result GatherSorted(RecordCursor& cursor, RecordConverter& converter, const RecordPass& pass,
                    TableWriter& writer, RecordSorter& sorted, ProgressMeter& converted,
                    bool* writing, Losses* losses) {
  const std::size_t sort_key = pass.keys.sort_key_width;
  const std::size_t entry_size = sort_key + converter.record_size();
  const std::size_t old_size = pass.table.header().record_size;
  const int key_fields = pass.table.key_fields();
  std::uint8_t* room = nullptr;
  std::size_t fit = 0, used = 0;
  for (;;) {
    const std::uint8_t* old = nullptr;
    int left = 0;
    ENGINE_RETURN_IF_ERROR(cursor.NextRecords(&old, &left));
    if (left == 0) break;
    ENGINE_RETURN_IF_ERROR(converted.Advance(static_cast<std::uint64_t>(left)));
    for (; left > 0; --left, old += old_size) {
      bool lost = false;
      if (!*writing) {
        ENGINE_RETURN_IF_ERROR(converter.Convert(old, nullptr, &lost, losses));
        if (losses->blobs_move) return Result::Ok();
        continue;
      }
      if (used == fit) {
        if (used > 0) ENGINE_RETURN_IF_ERROR(sorted.Commit(used));
        ENGINE_RETURN_IF_ERROR(sorted.Room(&room, &fit));
        used = 0;
      }
      std::uint8_t* entry = room + used * entry_size;
      ENGINE_RETURN_IF_ERROR(converter.ConvertTo(old, entry + sort_key, &writer, &lost, losses));
      if (losses->blobs_move) return Result::Ok();
      if (lost) {
        *writing = false;
        continue;
      }
      if (sort_key > 0) MakeKey(pass.plan, key_fields, pass.keys, entry + sort_key, entry);
      ++used;
    }
  }
  if (*writing && used > 0) ENGINE_RETURN_IF_ERROR(sorted.Commit(used));
  return Result::Ok();
}

// Runs convert(src, dst, k) over `n` records (`src_size` and `dst_size`
// bytes apart) in parts of a few thousand: jobs of `fs` take all but the
// first, which this thread takes (a refused job too). Returns once every
// part is done.
template <typename Convert>
void ConvertInParts(FileSystem& fs, const Convert& convert, const std::uint8_t* src,
                    std::uint8_t* dst, std::size_t n, std::size_t src_size, std::size_t dst_size) {
  constexpr std::size_t kMostParts = 3;
  constexpr std::size_t kLeastPart = 1024;  // records worth a job
  const std::size_t parts = std::clamp<std::size_t>(n / kLeastPart, 1, kMostParts);
  const std::size_t per_part = (n + parts - 1) / parts;
  std::mutex mutex;
  std::condition_variable done;
  std::size_t running = 0;
  for (std::size_t from = per_part; from < n; from += per_part) {
    const std::size_t k = std::min(per_part, n - from);
    const std::uint8_t* part_src = src + from * src_size;
    std::uint8_t* part_dst = dst + from * dst_size;
    {
      std::lock_guard<std::mutex> hold(mutex);
      ++running;
    }
    const bool scheduled = fs.Schedule([&, part_src, part_dst, k] {
      convert(part_src, part_dst, k);
      // Notified under the lock: the waiter cannot return (and end the
      // lock's life) before this job lets go of it.
      std::lock_guard<std::mutex> hold(mutex);
      if (--running == 0) done.notify_one();
    });
    if (!scheduled) {
      {
        std::lock_guard<std::mutex> hold(mutex);
        --running;
      }
      convert(part_src, part_dst, k);
    }
  }
  convert(src, dst, std::min(per_part, n));
  std::unique_lock<std::mutex> hold(mutex);
  done.wait(hold, [&running] { return running == 0; });
}

// The first pass of a sort whose records convert plainly
// (RecordConverter::plain()): the table's blocks are copied a few hundred
// kilobytes at a time and their records converted into `sorted`'s room in
// parts, on jobs of `pass.scratch` beside this thread, each behind its sort
// key when there is one. The records go in in the table's order, as
// GatherSorted puts them.
Result GatherPlain(RecordCursor& cursor, const RecordConverter& converter, const RecordPass& pass,
                   RecordSorter& sorted, ProgressMeter& converted) {
  constexpr std::size_t kStagedBytes = 512u << 10;
  const std::size_t sort_key = pass.keys.sort_key_width;
  const std::size_t entry_size = sort_key + converter.record_size();
  const std::size_t old_size = pass.table.header().record_size;
  const int key_fields = pass.table.key_fields();
  const auto convert = [&](const std::uint8_t* old, std::uint8_t* entry, std::size_t n) {
    for (; n > 0; --n, old += old_size, entry += entry_size) {
      converter.ConvertPlain(old, entry + sort_key);
      if (sort_key > 0) MakeKey(pass.plan, key_fields, pass.keys, entry + sort_key, entry);
    }
  };
  std::vector<std::uint8_t> staged;
  staged.reserve(kStagedBytes + std::size_t{kMaxBlockKb} * 1024);
  for (bool end = false; !end;) {
    staged.clear();
    while (staged.size() < kStagedBytes) {
      const std::uint8_t* old = nullptr;
      int left = 0;
      ENGINE_RETURN_IF_ERROR(cursor.NextRecords(&old, &left));
      if (left == 0) {
        end = true;
        break;
      }
      ENGINE_RETURN_IF_ERROR(converted.Advance(static_cast<std::uint64_t>(left)));
      staged.insert(staged.end(), old, old + static_cast<std::size_t>(left) * old_size);
    }
    const std::size_t n = staged.size() / old_size;
    for (std::size_t done = 0; done < n;) {
      std::uint8_t* room = nullptr;
      std::size_t fit = 0;
      ENGINE_RETURN_IF_ERROR(sorted.Room(&room, &fit));
      const std::size_t k = std::min(fit, n - done);
      ConvertInParts(pass.scratch, convert, staged.data() + done * old_size, room, k, old_size,
                     entry_size);
      ENGINE_RETURN_IF_ERROR(sorted.Commit(k));
      done += k;
    }
  }
  return Result::Ok();
}

// Streams (or sorts) the records into a new family. The sort spills its
// runs through `pass.scratch` when the records do not fit its memory
// budget; that file system must not buffer, so that the runs cost the
// sort's budget and nothing per run file.
Result WriteRecords(const RecordPass& pass, RecordOrder order, Losses* losses) {
  FileSystem& fs = pass.fs;
  Table& table = pass.table;
  const FieldPlan& plan = pass.plan;
  const TableHeader* px_template = pass.px_template;
  const TablePaths& paths = pass.paths;
  const KeyRule& keys = pass.keys;
  const bool sort = order == RecordOrder::kSort;
  std::unique_ptr<TableWriter> writer;
  ENGINE_RETURN_IF_ERROR(TableWriter::Create(fs, pass.header, px_template, paths, &writer));
  // The new .PX keeps the family's offset between its stamp and the .DB's.
  if (px_template != nullptr)
    writer->SetFamilyOffset(CounterOffset(px_template->index_stamp, table.header().change_count1));
  // Key bytes that do not change keep the order the table already has,
  // whatever its sort order.
  if (!sort && !keys.check) writer->KeepSourceKeyOrder();
  RecordConverter converter(table, plan, paths.existing_mb);
  const std::size_t key_width = converter.key_width();
  const bool check_keys = keys.check && key_width > 0;
  const int key_fields = table.key_fields();
  // The order a national sort order gives is checked here, not by the
  // writer (which compares bytes).
  if (keys.sort_key_width > 0) writer->KeepSourceKeyOrder();
  // Keys are compared through their sort keys when the bytes do not order
  // them; a sorted record is its sort key followed by the record.
  const std::size_t sort_key = keys.sort_key_width;
  const std::size_t compared = sort_key > 0 ? sort_key : key_width;
  std::vector<std::uint8_t> entry(sort_key + converter.record_size());
  std::unique_ptr<RecordSorter> sorted;
  if (sort)
    sorted = std::make_unique<RecordSorter>(pass.scratch, pass.run_prefix + "R", entry.size(),
                                            compared, kSortMemoryBytes);
  const auto note_unknown_order = [&](int field, const std::uint8_t* record) {
    if (losses->unknown_order_keys++ == 0) {
      losses->unknown_order_field = plan.fields[static_cast<std::size_t>(field)].name;
      losses->first_key = KeyText(plan, key_fields, record);
    }
  };
  std::vector<std::uint8_t> previous_key;  // sort key, or key bytes
  std::vector<std::uint8_t> previous_record;
  bool have_previous = false;
  bool writing = true;
  std::unique_ptr<RecordCursor> cursor;
  ENGINE_RETURN_IF_ERROR(table.NewCursor(&cursor));
  const std::string name = BaseName(table.files().db);
  ProgressMeter converted(WorkKind::kRewrite, name, table.header().num_records);
  // Records that keep their order and need no conversion are copied.
  CopyPlan copy;
  if (!sort && !check_keys && CopyPlan::For(table, plan, &copy)) {
    ENGINE_RETURN_IF_ERROR(CopyRecords(*cursor, copy, table.header().record_size,
                                       converter.record_size(), converted, *writer));
    converted.Finish();
    return writer->Finish();
  }
  if (sort && converter.plain() && pass.scratch.FilesWorkInParallel()) {
    ENGINE_RETURN_IF_ERROR(GatherPlain(*cursor, converter, pass, *sorted, converted));
  } else if (sort) {
    ENGINE_RETURN_IF_ERROR(
        GatherSorted(*cursor, converter, pass, *writer, *sorted, converted, &writing, losses));
    if (losses->blobs_move) return Result::Ok();
  } else {
    for (;;) {
      bool has = false;
      ENGINE_RETURN_IF_ERROR(cursor->Next(&has));
      if (!has) break;
      ENGINE_RETURN_IF_ERROR(converted.Advance());
      bool lost = false;
      ENGINE_RETURN_IF_ERROR(
          converter.Convert(cursor->record(), writing ? writer.get() : nullptr, &lost, losses));
      if (losses->blobs_move) return Result::Ok();
      if (lost) writing = false;
      const std::uint8_t* record = converter.record();
      if (sort_key > 0) MakeKey(plan, key_fields, keys, record, entry.data());
      if (check_keys) {
        const std::uint8_t* key = sort_key > 0 ? entry.data() : record;
        if (have_previous) {
          const int c = std::memcmp(key, previous_key.data(), compared);
          if (c < 0) {
            losses->reordered = true;
            writing = false;
          } else if (c == 0) {
            if (losses->duplicate_keys++ == 0 && losses->unknown_order_keys == 0)
              losses->first_key = KeyText(plan, key_fields, record);
            writing = false;
          } else {
            const int field =
                UnknownOrderKeyField(plan, key_fields, keys, previous_record.data(), record);
            if (field >= 0) {
              note_unknown_order(field, record);
              writing = false;
            }
          }
        }
        previous_key.assign(key, key + compared);
        if (!keys.collation.known()) previous_record.assign(record, record + key_width);
        have_previous = true;
      }
      if (!writing) continue;
      ENGINE_RETURN_IF_ERROR(writer->Append(record));
    }
  }
  if (losses->refused()) return Result::Ok();
  converted.Finish();
  if (losses->reordered) return Result::Ok();
  if (sort) {
    ENGINE_RETURN_IF_ERROR(sorted->Finish());
    ProgressMeter placed(WorkKind::kSort, name, sorted->count());
    previous_record.resize(key_width);
    // Records go straight into the writer's block, a block's room at a time.
    const std::size_t record_size = converter.record_size();
    std::uint8_t* room = nullptr;
    std::size_t fit = 0, placed_in_room = 0;
    // Progress is counted a batch of records at a time; the looks fall on
    // the same counts.
    constexpr std::uint64_t kProgressBatch = 1024;
    std::uint64_t uncounted = 0;
    const std::size_t entry_size = entry.size();
    for (;;) {
      const std::uint8_t* sorted_entries = nullptr;
      std::size_t count = 0;
      ENGINE_RETURN_IF_ERROR(sorted->NextRecords(&sorted_entries, &count));
      if (count == 0) break;
      // The record before, among these or the one kept from before them.
      const std::uint8_t* previous = have_previous ? previous_record.data() : nullptr;
      for (const std::uint8_t* sorted_entry = sorted_entries; count > 0;
           --count, sorted_entry += entry_size) {
        if (++uncounted == kProgressBatch) {
          ENGINE_RETURN_IF_ERROR(placed.Advance(uncounted));
          uncounted = 0;
        }
        const std::uint8_t* record = sorted_entry + sort_key;
        if (previous != nullptr && SameBytes(previous, record, key_width)) {
          if (losses->duplicate_keys++ == 0) losses->first_key = KeyText(plan, key_fields, record);
          continue;
        }
        if (previous != nullptr) {
          const int field = UnknownOrderKeyField(plan, key_fields, keys, previous, record);
          if (field >= 0) note_unknown_order(field, record);
        }
        previous = record;
        if (losses->duplicate_keys > 0 || losses->unknown_order_keys > 0) continue;
        if (placed_in_room == fit) {
          if (placed_in_room > 0) ENGINE_RETURN_IF_ERROR(writer->Commit(placed_in_room));
          ENGINE_RETURN_IF_ERROR(writer->Room(&room, &fit));
          placed_in_room = 0;
        }
        CopyShort(room + placed_in_room * record_size, record, record_size);
        ++placed_in_room;
      }
      // These records last until the next are asked for: the last key is kept.
      if (previous != nullptr && previous != previous_record.data()) {
        std::memcpy(previous_record.data(), previous, key_width);
        have_previous = true;
      }
    }
    ENGINE_RETURN_IF_ERROR(placed.Advance(uncounted));
    if (losses->refused()) return Result::Ok();
    if (placed_in_room > 0) ENGINE_RETURN_IF_ERROR(writer->Commit(placed_in_room));
    placed.Finish();
    // The scratch files go now: their pages are freed while the new family
    // is finished and put in place.
    sorted.reset();
  }
  return writer->Finish();
}

// The names of the key fields the change converts ("CODIGO, NOME").
std::string ChangedKeyFields(const FieldPlan& plan, int key_fields) {
  std::string names;
  for (int i = 0; i < key_fields; ++i) {
    if (plan.actions[static_cast<std::size_t>(i)] != FieldAction::kConvert) continue;
    if (!names.empty()) names += ", ";
    names += plan.fields[static_cast<std::size_t>(i)].name;
  }
  return names;
}

Result LossError(const Losses& losses, const FieldPlan& plan, int key_fields,
                 const std::string& table_path, const KeyRule& keys) {
  if (losses.records > 0)
    return Result::Error(Code::kInvalidFieldXform, "Table: " + table_path,
                         "Field: " + losses.field + ": " + std::to_string(losses.records) +
                             " record(s) would lose data; first value: '" + losses.first_value +
                             "'");
  if (losses.unknown_order_keys > 0)
    return Result::Error(Code::kNotSupported, "Table: " + table_path,
                         "Field: " + losses.unknown_order_field + ": the order of " +
                             std::to_string(losses.unknown_order_keys) +
                             " changed key(s) under sort order '" + keys.collation.name() +
                             "' is not known; first key: '" + losses.first_key + "'");
  return Result::Error(Code::kKeyViolation, "Table: " + table_path,
                       "Field: " + ChangedKeyFields(plan, key_fields) + ": " +
                           std::to_string(losses.duplicate_keys) +
                           " record(s) would repeat a key; first key: '" + losses.first_key + "'");
}

// A key field kept as it is, or an Alpha key field given another length
// (its values stay as they are, so it keeps the records' order), leaves the
// key order alone. Any other key change must be checked and may need a
// sort, which orders the new keys as the table's sort order does
// (engine/format/collation.h); under a sort order whose order is not known,
// only keys that byte order and every known order sort alike.
// Whether a key field of `old` becomes Alpha from another type, or another
// type from Alpha.
bool KeyMovesBetweenTextAndNumber(const TableHeader& old, const FieldPlan& plan) {
  for (int i = 0; i < old.key_fields && static_cast<std::size_t>(i) < plan.fields.size(); ++i) {
    const auto at = static_cast<std::size_t>(i);
    if (plan.actions[at] != FieldAction::kConvert) continue;
    if ((old.fields[at].type == FieldType::kAlpha) != (plan.fields[at].type == FieldType::kAlpha))
      return true;
  }
  return false;
}

KeyRule KeyRuleFor(const TableHeader& old, const FieldPlan& plan) {
  KeyRule rule;
  rule.collation = Collation::For(old);
  bool keeps_order = true;
  for (int i = 0; i < old.key_fields; ++i) {
    const auto n = static_cast<std::size_t>(i);
    const FieldDesc& to = plan.fields[n];
    const auto width = static_cast<std::size_t>(FieldWidth(to));
    rule.key_width += width;
    rule.sort_key_width += to.type == FieldType::kAlpha ? rule.collation.KeyWidth(width) : width;
    if (plan.actions[n] == FieldAction::kConvert &&
        !(old.fields[n].type == FieldType::kAlpha && to.type == FieldType::kAlpha))
      keeps_order = false;
  }
  if (rule.collation.kind() != Collation::Kind::kWeights) rule.sort_key_width = 0;
  rule.check = !keeps_order;
  return rule;
}

// A table raised from level 3 to level 4 or later gains the extended
// header at 0x58-0x77, where the old header held its field list: those bytes
// start as in a new table, the password checksum moves from 0x25 to 0x5C (so
// the table stays encrypted) and 0x25 takes the level-4 marker. The sort
// order keeps its byte and gets its name and code page recorded: level 3
// tables record neither, their text is in the DOS code page of their sort
// order, and stays in it.
void StartExtendedHeader(const TableHeader& old, const DosSortOrder& order, TableHeader* header) {
  std::vector<std::uint8_t>& raw = header->raw;
  if (raw.size() < kExtendedHeaderEnd) raw.resize(kExtendedHeaderEnd, 0);
  std::fill(raw.begin() + kFixedHeaderSize, raw.begin() + kExtendedHeaderEnd, 0);
  raw[0x56] = 0x20;
  raw[0x6C] = 1;
  raw[0x6D] = 1;
  raw[0x70] = 1;
  header->encryption2 = old.encryption1;
  header->encryption1 = 0xFF00FF00;
  header->code_page = order.code_page;
  header->sort_order_name = order.name;
}

Result ReadHeaderOf(FileSystem& fs, const std::string& path, TableHeader* out) {
  std::unique_ptr<File> file;
  ENGINE_RETURN_IF_ERROR(fs.Open(path, OpenMode::kRead, &file));
  return ReadHeader(*file, out);
}

// The new .DB's header: the old one with the new fields, a level and block
// size that hold them (at least `min_level`), and the counters moved on.
Result NewTableHeader(const TableHeader& old, const FieldPlan& plan, std::uint8_t min_level,
                      const std::string& table_path, TableHeader* out) {
  TableHeader header = old;
  header.fields = plan.fields;
  header.field_numbers.clear();
  header.hi_field_id =
      std::max<std::uint16_t>(old.hi_field_id, static_cast<std::uint16_t>(plan.fields.size() + 1));
  TableShape shape;
  ENGINE_RETURN_IF_ERROR(ChooseTableShape(
      plan.fields, old.key_fields, old.num_records,
      {LevelForFields(plan.fields, std::max(old.file_version, min_level)), old.block_kb},
      table_path, &shape));
  header.file_version = shape.level;
  header.block_kb = shape.block_kb;
  if (!old.has_extended() && header.has_extended()) {
    const DosSortOrder* order = FindDosSortOrder(old.sort_order);
    if (order == nullptr) {
      char id[8];
      std::snprintf(id, sizeof id, "0x%02X", static_cast<unsigned>(old.sort_order));
      return Result::Error(Code::kNotSupported, "Table: " + table_path,
                           std::string("Its sort order (byte ") + id +
                               ") is none of Paradox's DOS sort orders, so the code page of its "
                               "text is not known, and the level the change needs records it.");
    }
    StartExtendedHeader(old, *order, &header);
  }
  if (header.has_extended() && header.sort_order_name.empty()) header.sort_order_name = "ascii";
  // The counters tie the indexes and the .VAL to this state of the table
  // (engine/table/family_counters.h).
  header.change_count1 = std::max<std::uint8_t>(2, NextCounter(old.change_count1));
  header.change_count2 = NextCounter(old.change_count2);
  *out = std::move(header);
  return Result::Ok();
}

// The temporary files the new family is written to. Blob fields that stay
// blobs of their type keep their blobs where they are: the new records
// point into the old .MB, which is kept as it is (nothing of it is read but
// what a longer leader shows).
TablePaths NewFamilyPaths(const TableHeader& old, const FieldPlan& plan, const FamilyFiles& family,
                          const std::string& temp_prefix) {
  bool has_blobs = false;
  for (const FieldDesc& f : plan.fields) has_blobs = has_blobs || IsBlob(f.type);
  bool keep_mb = has_blobs && !family.mb.empty();
  for (std::size_t i = 0; i < plan.fields.size(); ++i) {
    const bool was_blob = i < old.fields.size() && IsBlob(old.fields[i].type);
    if (plan.actions[i] == FieldAction::kBlank) continue;
    if (was_blob != IsBlob(plan.fields[i].type) ||
        (was_blob && old.fields[i].type != plan.fields[i].type))
      keep_mb = false;
  }
  TablePaths paths;
  paths.db = temp_prefix + "DB";
  if (old.key_fields > 0) paths.px = temp_prefix + "PX";
  if (has_blobs && !keep_mb) paths.mb = temp_prefix + "MB";
  paths.existing_mb = keep_mb;
  return paths;
}

// The family's .VAL moved to the new fields, as bytes to write (empty when
// the family has none). Read before any record is, so that a .VAL that
// cannot be understood or a check value that would be lost stops the change
// before anything is written.
Result MovedChecks(FileSystem& fs, const FamilyFiles& family, const TableHeader& old,
                   const FieldPlan& plan, const TableHeader& header,
                   std::vector<std::uint8_t>* val_bytes) {
  if (family.val.empty()) return Result::Ok();
  restructure::ValFile val;
  ENGINE_RETURN_IF_ERROR(restructure::ReadValFile(fs, family.val, old.fields, &val));
  restructure::ValTarget target;
  target.fields = plan.fields;
  target.structure_counter = header.change_count2;
  target.level = header.file_version;
  target.key_fields = header.key_fields;
  target.table_name = BaseName(family.db);
  return restructure::BuildValFile(val, old.fields, target, val_bytes);
}

// The renames that put the new family in place of `family` and the old
// files that have no successor.
void FamilyReplacements(const FamilyFiles& family, const NameStyle& style, const TablePaths& paths,
                        const std::string& temp_val,
                        const std::vector<IndexFileReplacement>& index_files,
                        std::vector<FamilyRename>* renames, std::vector<std::string>* removals) {
  renames->push_back({BaseName(paths.db), BaseName(family.db)});
  if (!paths.px.empty())
    renames->push_back(
        {BaseName(paths.px), family.px.empty() ? style.Name("PX") : BaseName(family.px)});
  if (!paths.mb.empty())
    renames->push_back(
        {BaseName(paths.mb), family.mb.empty() ? style.Name("MB") : BaseName(family.mb)});
  else if (!family.mb.empty() && !paths.existing_mb)
    removals->push_back(BaseName(family.mb));
  if (!family.val.empty()) renames->push_back({BaseName(temp_val), BaseName(family.val)});
  for (const IndexFileReplacement& r : index_files)
    renames->push_back({BaseName(r.temp_path), BaseName(r.final_path)});
  // Index files with no successor would be taken for indexes of the new table.
  for (const std::string& path : family.indexes) {
    bool kept = false;
    for (const IndexFileReplacement& r : index_files)
      kept = kept || BaseName(r.final_path) == BaseName(path);
    if (!kept) removals->push_back(BaseName(path));
  }
}

// `bulk` carries the record passes (the table's reads, the new family's
// writes); `fs` everything else, the sort's scratch file among them: the
// sorter reads and writes them in pieces of its own budget. The new family
// is at least of level `min_level`.
Result Rewrite(FileSystem& fs, FileSystem& bulk, Table& table, const FieldPlan& plan,
               const std::string& folder, const FamilyFiles& family, std::uint8_t min_level) {
  const std::string& table_path = family.db;
  const TableHeader& old = table.header();
  TableHeader header;
  ENGINE_RETURN_IF_ERROR(NewTableHeader(old, plan, min_level, table_path, &header));

  const NameStyle style = StyleOf(family.db);
  const std::string temp_prefix = family.folder + style.stem + ".~";
  TablePaths paths = NewFamilyPaths(old, plan, family, temp_prefix);
  TableHeader px_template;
  const bool have_px = !family.px.empty();
  if (have_px) ENGINE_RETURN_IF_ERROR(ReadHeaderOf(fs, family.px, &px_template));

  std::vector<SecondaryIndexFiles> indexes;
  ENGINE_RETURN_IF_ERROR(FindSecondaryIndexes(fs, family.folder, family.name, &indexes));

  std::vector<std::uint8_t> val_bytes;
  ENGINE_RETURN_IF_ERROR(MovedChecks(fs, family, old, plan, header, &val_bytes));

  const KeyRule keys = KeyRuleFor(old, plan);
  const TableHeader* px = have_px ? &px_template : nullptr;
  Losses losses;
  const RecordPass pass{bulk, fs, table, plan, header, px, paths, keys, temp_prefix};
  // A key field that turns from text to a number or back puts the records
  // in another order: they are sorted at once instead of after a pass that
  // finds out.
  const RecordOrder first = keys.check && KeyMovesBetweenTextAndNumber(old, plan)
                                ? RecordOrder::kSort
                                : RecordOrder::kStream;
  Result outcome = WriteRecords(pass, first, &losses);
  if (outcome.ok() && losses.blobs_move) {
    // Some blob must move: the .MB is written afresh after all.
    paths.existing_mb = false;
    paths.mb = temp_prefix + "MB";
    losses = Losses();
    outcome = WriteRecords(pass, first, &losses);
  }
  if (outcome.ok() && losses.reordered && !losses.refused()) {
    // The new keys move records: a second pass sorts them.
    losses = Losses();
    outcome = WriteRecords(pass, RecordOrder::kSort, &losses);
  }
  if (outcome.ok() && losses.refused())
    outcome = LossError(losses, plan, old.key_fields, table_path, keys);

  std::vector<IndexFileReplacement> index_files;
  if (outcome.ok() && !indexes.empty())
    outcome = BuildSecondaryIndexFiles(fs, paths.db, paths.px, indexes, temp_prefix, &index_files);
  const std::string temp_val = temp_prefix + "VAL";
  if (outcome.ok() && !family.val.empty())
    outcome = restructure::WriteValFile(fs, temp_val, val_bytes);
  if (!outcome.ok()) {
    (void)RemoveTemporaryFiles(fs, folder, style.stem);
    return outcome;
  }

  std::vector<FamilyRename> renames;
  std::vector<std::string> removals;
  FamilyReplacements(family, style, paths, temp_val, index_files, &renames, &removals);
  // Where open files cannot be replaced (Windows), the table lets go of its
  // files and its lock only now, when nothing is left but the renames.
  if (!fs.ReplacesOpenFiles()) table.Close();
  return ReplaceFamily(fs, family.folder, style.stem, renames, removals);
}

}  // namespace

Result RestructureTable(FileSystem& fs, const std::string& folder, const std::string& table_name,
                        const std::vector<RestructureField>& fields, const std::string& password) {
  // The record passes read and write through large sequential pieces.
  restructure::StreamingFileSystem bulk(fs);
  std::unique_ptr<Table> table;
  ENGINE_RETURN_IF_ERROR(
      Table::Open(bulk, folder, table_name, /*exclusive=*/true, password, &table));
  const FamilyFiles family = table->files();
  FieldPlan plan;
  ENGINE_RETURN_IF_ERROR(restructure::PlanFields(table->header(), family.db, fields, &plan));
  if (plan.changes_nothing) return Result::Ok();
  ENGINE_RETURN_IF_ERROR(
      restructure::CheckIntegrityLinks(fs, family, table->fields(), plan.fields));
  ENGINE_RETURN_IF_ERROR(CheckFamilyReplaceable(fs, family));
  // The table stays open (and locked) until the new family is in place.
  return Rewrite(fs, bulk, *table, plan, family.folder, family, /*min_level=*/0);
}

Result RaiseTableLevel(FileSystem& fs, const std::string& folder, const std::string& table_name,
                       std::uint8_t level, const std::string& password) {
  restructure::StreamingFileSystem bulk(fs);
  std::unique_ptr<Table> table;
  ENGINE_RETURN_IF_ERROR(
      Table::Open(bulk, folder, table_name, /*exclusive=*/true, password, &table));
  if (table->header().file_version >= level) return Result::Ok();
  const FamilyFiles family = table->files();
  std::vector<RestructureField> fields;
  for (std::size_t i = 0; i < table->fields().size(); ++i) {
    const FieldDesc& f = table->fields()[i];
    fields.push_back({FieldOp::kNoop, static_cast<int>(i) + 1, f.name, PhysicalType(f.type), 0,
                      Units1(f), Units2(f)});
  }
  FieldPlan plan;
  ENGINE_RETURN_IF_ERROR(restructure::PlanFields(table->header(), family.db, fields, &plan));
  return Rewrite(fs, bulk, *table, plan, family.folder, family, level);
}

}  // namespace engine
