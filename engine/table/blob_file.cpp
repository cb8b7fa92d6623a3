#include "engine/table/blob_file.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "engine/format/coding.h"
#include "engine/format/crypt.h"
#include "engine/io/file_system.h"

namespace engine {

namespace {

constexpr std::size_t kMbBlock = 4096;
constexpr int kSlots = 64;
constexpr std::size_t kSlotTable = 12;       // slots start here in a sub-allocated block
constexpr int kFirstDataChunk = 0x150 / 16;  // first 16-byte chunk after the slot table
constexpr int kChunks = static_cast<int>(kMbBlock / 16);
constexpr std::size_t kPrefix = 8;  // graphic/OLE prefix before the payload

bool HasPrefix(FieldType type) { return type == FieldType::kGraphic || type == FieldType::kOle; }

}  // namespace

BlobPointer DecodeBlobPointer(const std::uint8_t* p) {
  BlobPointer b;
  b.offset = Le32(p);
  b.length = Le32(p + 4);
  b.mod = Le16(p + 8);
  return b;
}

void EncodeBlobPointer(const BlobPointer& pointer, std::uint8_t* p) {
  PutLe32(p, pointer.offset);
  PutLe32(p + 4, pointer.length);
  PutLe16(p + 8, pointer.mod);
}

bool ReadInlineBlob(const FieldDesc& field, const std::uint8_t* field_bytes, std::string* out) {
  const std::size_t leader = field.size - kBlobPointerSize;
  BlobPointer p = DecodeBlobPointer(field_bytes + leader);
  if (p.offset != 0) return false;
  if (p.length > leader) return false;
  out->assign(reinterpret_cast<const char*>(field_bytes), p.length);
  return true;
}

// ---- Reading -----------------------------------------------------------------

struct BlobReader::Rep {
  std::string path;
  std::unique_ptr<File> file;
  std::uint64_t size = 0;
  std::uint32_t checksum = 0;
  std::vector<std::uint8_t> buf;

  // Reads `n` bytes (a multiple of 4096) at block offset `offset`, decrypted.
  Result ReadBlocks(std::uint64_t offset, std::size_t n) {
    buf.resize(n);
    ENGINE_RETURN_IF_ERROR(file->ReadAt(offset, buf.data(), n));
    if (checksum != 0) DecryptMbData(buf.data(), n, checksum);
    return Result::Ok();
  }
  Result Bad(std::uint64_t offset, const std::string& what) const {
    return Result::Corrupt(Code::kMemoCorrupt, path, offset, what);
  }
};

Result BlobReader::Open(FileSystem& fs, const std::string& path, std::uint32_t checksum,
                        std::unique_ptr<BlobReader>* out) {
  auto rep = std::make_unique<Rep>();
  rep->path = path;
  rep->checksum = checksum;
  if (path.empty() || !fs.IsFile(path))
    return Result::Error(Code::kBlobFileMissing, "File: " + path);
  ENGINE_RETURN_IF_ERROR(fs.Open(path, OpenMode::kRead, &rep->file));
  ENGINE_RETURN_IF_ERROR(rep->file->Size(&rep->size));
  if (rep->size < kMbBlock) return rep->Bad(0, "file is shorter than its header block");
  ENGINE_RETURN_IF_ERROR(rep->ReadBlocks(0, kMbBlock));
  if (rep->buf[0] != 0 || Le16(rep->buf.data() + 1) == 0)
    return rep->Bad(0, "not a blob file header");
  std::unique_ptr<BlobReader> reader(new BlobReader());
  reader->rep_ = std::move(rep);
  *out = std::move(reader);
  return Result::Ok();
}

BlobReader::~BlobReader() = default;

const std::string& BlobReader::path() const { return rep_->path; }

Result BlobReader::Check(const FieldDesc& field, const std::uint8_t* field_bytes) {
  return Locate(field, field_bytes, nullptr);
}

Result BlobReader::Read(const FieldDesc& field, const std::uint8_t* field_bytes, std::string* out) {
  return Locate(field, field_bytes, out);
}

Result BlobReader::Locate(const FieldDesc& field, const std::uint8_t* field_bytes,
                          std::string* out) {
  std::string inline_blob;
  if (ReadInlineBlob(field, field_bytes, out != nullptr ? out : &inline_blob)) return Result::Ok();
  Rep& r = *rep_;
  const std::size_t leader = field.size - kBlobPointerSize;
  BlobPointer p = DecodeBlobPointer(field_bytes + leader);
  const std::uint64_t block = p.offset & ~std::uint32_t{0xFF};
  const unsigned index = p.offset & 0xFF;
  if (p.offset == 0) return r.Bad(0, "blob longer than its field but not in the blob file");
  if (block == 0 || block % kMbBlock != 0) return r.Bad(block, "blob pointer not on a block");
  if (block + kMbBlock > r.size) return r.Bad(block, "blob pointer past the end of the file");
  ENGINE_RETURN_IF_ERROR(r.ReadBlocks(block, kMbBlock));
  const std::uint8_t* b = r.buf.data();
  if (index == 0xFF) {
    if (b[0] != 2) return r.Bad(block, "blob pointer does not lead to a blob block");
    std::uint64_t units = Le16(b + 1);
    std::uint32_t length = Le32(b + 3);
    std::uint16_t mod = Le16(b + 7);
    if (length != p.length || mod != p.mod)
      return r.Bad(block, "blob length or modification number does not match the record");
    if (units == 0 || 9 + std::uint64_t{length} > units * kMbBlock ||
        block + units * kMbBlock > r.size)
      return r.Bad(block, "blob block runs past the end of the file");
    if (out == nullptr) return Result::Ok();
    ENGINE_RETURN_IF_ERROR(r.ReadBlocks(block, static_cast<std::size_t>(units * kMbBlock)));
    out->assign(reinterpret_cast<const char*>(r.buf.data() + 9), length);
    return Result::Ok();
  }
  if (index >= static_cast<unsigned>(kSlots)) return r.Bad(block, "blob slot number out of range");
  if (b[0] != 3) return r.Bad(block, "blob pointer does not lead to a sub-allocated block");
  const std::uint8_t* slot = b + kSlotTable + 5 * index;
  unsigned chunk = slot[0], chunks = slot[1], last = slot[4];
  std::uint16_t mod = Le16(slot + 2);
  if (chunk == 0) return r.Bad(block + kSlotTable + 5 * index, "blob slot is free");
  if (chunks == 0 || last < 1 || last > 16)
    return r.Bad(block + kSlotTable + 5 * index, "blob slot size not valid");
  std::uint32_t length = (chunks - 1) * 16 + last;
  if (length != p.length || mod != p.mod)
    return r.Bad(block + kSlotTable + 5 * index,
                 "blob length or modification number does not match the record");
  if (chunk < static_cast<unsigned>(kFirstDataChunk) || chunk * 16 + length > kMbBlock)
    return r.Bad(block + kSlotTable + 5 * index, "blob slot data outside its block");
  if (out != nullptr) out->assign(reinterpret_cast<const char*>(b + chunk * 16), length);
  return Result::Ok();
}

// ---- Writing -----------------------------------------------------------------

struct BlobWriter::Rep {
  std::unique_ptr<File> file;
  std::uint32_t checksum = 0;
  std::uint64_t next_offset = kMbBlock;  // where the next block goes
  std::vector<std::uint8_t> sub;         // the pending sub-allocated block, or empty
  std::uint64_t sub_offset = 0;
  int next_slot = kSlots - 1;  // slots are handed out from 63 down
  int next_chunk = kFirstDataChunk;
  std::uint64_t hint_offset = 0;  // last sub-allocated block and its free chunks
  int hint_free = 0;
  bool finished = false;

  Result WriteBlocks(std::uint64_t offset, std::vector<std::uint8_t>& data) {
    if (checksum != 0) EncryptMbData(data.data(), data.size(), checksum);
    return file->WriteAt(offset, data.data(), data.size());
  }
  Result FlushSub() {
    if (sub.empty()) return Result::Ok();
    hint_offset = sub_offset;
    hint_free = kChunks - next_chunk;
    Result r = WriteBlocks(sub_offset, sub);
    sub.clear();
    return r;
  }
};

Result BlobWriter::Create(FileSystem& fs, const std::string& path, std::uint32_t checksum,
                          std::unique_ptr<BlobWriter>* out) {
  auto rep = std::make_unique<Rep>();
  rep->checksum = checksum;
  ENGINE_RETURN_IF_ERROR(fs.Open(path, OpenMode::kCreateNew, &rep->file));
  std::unique_ptr<BlobWriter> writer(new BlobWriter());
  writer->rep_ = std::move(rep);
  *out = std::move(writer);
  return Result::Ok();
}

BlobWriter::~BlobWriter() = default;

Result BlobWriter::Put(const FieldDesc& field, std::string_view data, std::uint8_t* field_bytes) {
  Rep& r = *rep_;
  if (r.finished) return Result::Error(Code::kInvalidParameter, "blob file already finished");
  const std::size_t leader = field.size - kBlobPointerSize;
  std::memset(field_bytes, 0, field.size);
  if (data.empty()) return Result::Ok();
  if (data.size() > 0xFFFFFFF0u) return Result::Error(Code::kRecordTooBig, "blob too large");
  BlobPointer p;
  p.length = static_cast<std::uint32_t>(data.size());
  if (data.size() <= leader) {
    std::memcpy(field_bytes, data.data(), data.size());
    EncodeBlobPointer(p, field_bytes + leader);
    return Result::Ok();
  }
  // The leader keeps a copy of the first bytes (of the payload for G and O).
  std::string_view shown = data;
  if (HasPrefix(field.type) && shown.size() >= kPrefix) shown.remove_prefix(kPrefix);
  std::memcpy(field_bytes, shown.data(), std::min(leader, shown.size()));
  p.mod = 1;
  if (data.size() <= kMaxSubAllocatedBlob) {
    const int chunks = static_cast<int>((data.size() + 15) / 16);
    if (r.sub.empty() || r.next_slot < 0 || r.next_chunk + chunks > kChunks) {
      ENGINE_RETURN_IF_ERROR(r.FlushSub());
      r.sub.assign(kMbBlock, 0);
      r.sub[0] = 3;
      PutLe16(&r.sub[1], 1);
      r.sub_offset = r.next_offset;
      r.next_offset += kMbBlock;
      r.next_slot = kSlots - 1;
      r.next_chunk = kFirstDataChunk;
    }
    std::uint8_t* slot = &r.sub[kSlotTable + 5 * static_cast<std::size_t>(r.next_slot)];
    slot[0] = static_cast<std::uint8_t>(r.next_chunk);
    slot[1] = static_cast<std::uint8_t>(chunks);
    PutLe16(slot + 2, 1);
    slot[4] = static_cast<std::uint8_t>(data.size() - static_cast<std::size_t>(chunks - 1) * 16);
    std::memcpy(&r.sub[static_cast<std::size_t>(r.next_chunk) * 16], data.data(), data.size());
    p.offset = static_cast<std::uint32_t>(r.sub_offset) | static_cast<std::uint32_t>(r.next_slot);
    r.next_chunk += chunks;
    --r.next_slot;
  } else {
    const std::uint64_t units = (data.size() + 9 + kMbBlock - 1) / kMbBlock;
    if (units > 0xFFFF || r.next_offset + units * kMbBlock > 0xFFFFF000u)
      return Result::Error(Code::kRecordTooBig, "blob file would exceed its size limit");
    std::vector<std::uint8_t> block(static_cast<std::size_t>(units * kMbBlock), 0);
    block[0] = 2;
    PutLe16(&block[1], static_cast<std::uint16_t>(units));
    PutLe32(&block[3], p.length);
    PutLe16(&block[7], 1);
    std::memcpy(&block[9], data.data(), data.size());
    p.offset = static_cast<std::uint32_t>(r.next_offset) | 0xFFu;
    ENGINE_RETURN_IF_ERROR(r.WriteBlocks(r.next_offset, block));
    r.next_offset += units * kMbBlock;
  }
  if (r.next_offset > 0xFFFFF000u)
    return Result::Error(Code::kRecordTooBig, "blob file would exceed its size limit");
  EncodeBlobPointer(p, field_bytes + leader);
  return Result::Ok();
}

Result BlobWriter::Finish() {
  Rep& r = *rep_;
  if (r.finished) return Result::Ok();
  ENGINE_RETURN_IF_ERROR(r.FlushSub());
  std::vector<std::uint8_t> h(kMbBlock, 0);
  h[0x00] = 0;
  PutLe16(&h[0x01], 1);  // size in 4 KiB units
  PutLe16(&h[0x03], 1);  // modification count (all blobs carry 1)
  const std::uint8_t constant[] = {0x82, 0x73, 0x02, 0x00, 0x29, 0x00};
  std::memcpy(&h[0x05], constant, sizeof constant);
  PutLe16(&h[0x0B], 0x1000);  // base block size
  PutLe16(&h[0x0D], 0x1000);  // sub-allocated block size
  h[0x10] = 0x10;             // sub-allocation chunk
  PutLe16(&h[0x11], 64);      // slots per sub-allocated block
  PutLe16(&h[0x13], 0x0800);  // sub-allocation threshold
  PutLe16(&h[0x29], 0x02A1);
  if (r.hint_offset != 0 && r.hint_free > 0) {  // where free space is left
    PutLe32(&h[0x38], static_cast<std::uint32_t>(r.hint_offset) | 0x02);
    h[0x3C] = static_cast<std::uint8_t>(r.hint_free);
  }
  ENGINE_RETURN_IF_ERROR(r.WriteBlocks(0, h));
  ENGINE_RETURN_IF_ERROR(r.file->Truncate(r.next_offset));
  ENGINE_RETURN_IF_ERROR(r.file->Sync());
  r.finished = true;
  return Result::Ok();
}

}  // namespace engine
