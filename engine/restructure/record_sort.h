// Sorting the records of a rewritten table on their key bytes with bounded
// memory, for a key change that moves records.
//
// Records are gathered in memory up to a budget, sorted there and, when more
// follow, written out as a sorted run to a scratch file "<prefix>R0",
// "<prefix>R1", ... (the prefix is the rewrite's temporary prefix, so the
// family's clean-up and recovery remove runs a crash left behind). Finish()
// then merges the runs, reading each through a small buffer. Records with
// equal keys come out in the order they were added.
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

namespace restructure {

class SortedRecords {
 public:
  static constexpr std::size_t kMemoryBytes = 16u << 20;  // gathered records, all runs' buffers

  // Records of `record_size` bytes, ordered on memcmp of their first
  // `key_width` bytes. Requires: 0 < key_width <= record_size.
  SortedRecords(FileSystem& fs, std::string run_prefix, std::size_t record_size,
                std::size_t key_width, std::size_t memory_bytes = kMemoryBytes);
  ~SortedRecords();  // removes the run files
  SortedRecords(const SortedRecords&) = delete;
  SortedRecords& operator=(const SortedRecords&) = delete;

  // Adds one record. Not after Finish().
  Result Add(const std::uint8_t* record);
  // Ends adding; the records can then be read with Next().
  Result Finish();
  // The next record in key order, or nullptr after the last; valid until the
  // next call. Fails with the read error of a run file.
  Result Next(const std::uint8_t** record);

  std::uint64_t count() const { return count_; }
  // Run files written so far (0 when everything fitted in memory).
  std::size_t runs() const { return runs_.size(); }

 private:
  struct Run;
  Result Spill();
  Result Refill(Run& run);
  bool RunAfter(std::size_t a, std::size_t b) const;

  FileSystem& fs_;
  std::string run_prefix_;
  std::size_t record_size_;
  std::size_t key_width_;
  std::size_t memory_bytes_;
  std::size_t capacity_;              // records gathered in memory at most
  std::vector<std::uint8_t> buffer_;  // records gathered, in arrival order
  std::vector<std::uint32_t> order_;  // their slots in key order
  std::size_t next_in_memory_ = 0;
  std::vector<std::unique_ptr<Run>> runs_;
  std::vector<std::size_t> heap_;  // runs with records left, smallest on top
  bool finished_ = false;
  bool pending_pop_ = false;  // the run on top handed out its record last
  std::uint64_t count_ = 0;
};

}  // namespace restructure
}  // namespace engine
