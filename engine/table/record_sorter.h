// Sorting fixed-size records with bounded memory, for rewrites whose
// records must come out in another order (a key change, an index build).
//
// Records are ordered by memcmp of their first key_width bytes (a sort key
// made once per record: engine/format/collation.h makes Alpha values into
// such keys), ties in the order they were added. They are gathered in
// memory up to a budget, sorted there (on the first eight key bytes held
// beside each record's slot, the rest of the key compared only when those
// tie) and, when more follow, written out as a sorted run to a scratch file "<prefix>0",
// "<prefix>1", ... through the FileSystem seam. Finish() then merges the
// runs, reading each through a share of the budget (so the file system
// given should not buffer run files on its own: whatever it holds per open
// file comes on top, once per run). The destructor removes the run files.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/result.h"

namespace engine {

class File;
class FileSystem;

class RecordSorter {
 public:
  // Records of `record_size` bytes ordered on their first `key_width`
  // bytes (at most record_size); `memory_bytes` is the budget for gathered
  // records with their slots and, later, all runs' read buffers.
  // `run_prefix` is a path: run files are named by appending a number.
  RecordSorter(FileSystem& fs, std::string run_prefix, std::size_t record_size,
               std::size_t key_width, std::size_t memory_bytes);
  ~RecordSorter();
  RecordSorter(const RecordSorter&) = delete;
  RecordSorter& operator=(const RecordSorter&) = delete;

  // Adds one record. Not after Finish().
  Result Add(const std::uint8_t* record);
  // Ends adding; the records can then be read with Next().
  Result Finish();
  // The next record in order, or nullptr after the last; valid until the
  // next call. Fails with the read error of a run file.
  Result Next(const std::uint8_t** record);

  std::uint64_t count() const { return count_; }
  // Run files written so far (0 when everything fitted in memory).
  std::size_t runs() const { return runs_.size(); }

 private:
  struct Run;
  // A gathered record: its key's first eight bytes (big-endian) and slot.
  struct Slot {
    std::uint64_t prefix;
    std::uint32_t index;
  };
  void SortGathered();
  Result Spill();
  Result Refill(Run& run);
  bool RunAfter(std::size_t a, std::size_t b) const;

  FileSystem& fs_;
  std::string run_prefix_;
  std::size_t record_size_;
  std::size_t key_width_;
  std::size_t capacity_;              // records gathered in memory at most
  std::vector<std::uint8_t> buffer_;  // records gathered, in arrival order
  std::vector<Slot> order_;           // their slots, in sorted order once sorted
  std::size_t next_in_memory_ = 0;
  std::vector<std::unique_ptr<Run>> runs_;
  std::vector<std::size_t> heap_;  // runs with records left, smallest on top
  bool finished_ = false;
  bool pending_pop_ = false;  // the run on top handed out its record last
  std::uint64_t count_ = 0;
};

}  // namespace engine
