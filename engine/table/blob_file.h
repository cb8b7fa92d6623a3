// The blob file (.MB) beside a table with memo, binary, formatted memo, OLE
// or graphic fields, and the 10-byte blob pointer at the end of each such
// field in a record.
//
// A blob field of fSize bytes is a leader of fSize - 10 bytes followed by:
//   +0 u32 offset of the .MB block (a multiple of 4096) with the slot index
//          in its low byte: 0xFF = a block of its own, 0-63 = a slot of a
//          sub-allocated block; 0 = the blob is not in the .MB
//   +4 u32 length of the blob in bytes
//   +8 u16 modification number
// Empty blob: everything zero. A blob no longer than the leader lives in the
// leader (pointer 0). A longer one lives in the .MB and the leader holds a
// copy of its first bytes (of the payload after the 8-byte prefix, for
// graphic and OLE blobs).
//
// .MB blocks are multiples of 4096 bytes: the 4096-byte header block (type
// 0), single-blob blocks (type 2: u16 size in 4 KiB units, u32 length, u16
// mod, data from +9), sub-allocated blocks (type 3: 64 five-byte slots from
// +12, data in 16-byte chunks) and free blocks (type 4).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "engine/format/field_type.h"
#include "engine/result.h"

namespace engine {

class File;
class FileSystem;

// The 10 bytes after a blob field's leader.
struct BlobPointer {
  std::uint32_t offset = 0;  // block offset | slot index (low byte)
  std::uint32_t length = 0;  // blob length in bytes
  std::uint16_t mod = 0;     // modification number
};
BlobPointer DecodeBlobPointer(const std::uint8_t* p);
void EncodeBlobPointer(const BlobPointer& pointer, std::uint8_t* p);

// Blobs larger than this go to a block of their own.
constexpr std::uint32_t kMaxSubAllocatedBlob = 2048;

// Reads blobs of one .MB file. Holds the file open; reads one block at a
// time. Not thread-safe.
class BlobReader {
 public:
  // Opens `path` (kBlobFileMissing when absent) and checks its header block
  // (kMemoCorrupt naming the file). `checksum` is the table's stored
  // password checksum (0 when not encrypted).
  static Result Open(FileSystem& fs, const std::string& path, std::uint32_t checksum,
                     std::unique_ptr<BlobReader>* out);
  ~BlobReader();
  BlobReader(const BlobReader&) = delete;
  BlobReader& operator=(const BlobReader&) = delete;

  // The blob of a field whose bytes (leader + pointer, `field.size` bytes)
  // are at `field_bytes`: the stored bytes (with the 8-byte prefix of
  // graphic and OLE blobs). Fails with kMemoCorrupt naming the file and
  // offset when the pointer does not lead to a matching blob (past the end
  // of the file, wrong block type, free slot, length or mod mismatch).
  Result Read(const FieldDesc& field, const std::uint8_t* field_bytes, std::string* out);

  // Read's checks of the pointer without reading a blob's own data: for a
  // blob that stays where it is in the file.
  Result Check(const FieldDesc& field, const std::uint8_t* field_bytes);

  const std::string& path() const;

 private:
  BlobReader() = default;
  Result Locate(const FieldDesc& field, const std::uint8_t* field_bytes, std::string* out);
  struct Rep;
  std::unique_ptr<Rep> rep_;
};

// A blob stored in the leader only needs no .MB; this reads it (or an empty
// blob) without a reader. False when the blob lives in the .MB.
bool ReadInlineBlob(const FieldDesc& field, const std::uint8_t* field_bytes, std::string* out);

// Writes a fresh .MB file front to back: small blobs (<= 2048 bytes) share
// sub-allocated blocks, larger ones get blocks of their own; every mod
// number is 1. Holds at most one sub-allocated block in memory.
class BlobWriter {
 public:
  // Creates `path` (truncating it). `checksum` != 0 encrypts the file.
  static Result Create(FileSystem& fs, const std::string& path, std::uint32_t checksum,
                       std::unique_ptr<BlobWriter>* out);
  ~BlobWriter();
  BlobWriter(const BlobWriter&) = delete;
  BlobWriter& operator=(const BlobWriter&) = delete;

  // Fills the `field.size` bytes at `field_bytes` (leader and pointer) for
  // blob `data` (its stored bytes, prefix included for graphic and OLE):
  // empty -> zeros; fits the leader -> in the leader; else written to the
  // file with the leader holding a copy of its first bytes.
  Result Put(const FieldDesc& field, std::string_view data, std::uint8_t* field_bytes);

  // Writes the pending block and the header, and syncs. Nothing may be Put
  // afterwards.
  Result Finish();

 private:
  BlobWriter() = default;
  struct Rep;
  std::unique_ptr<Rep> rep_;
};

}  // namespace engine
