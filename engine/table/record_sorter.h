// Sorting fixed-size records with bounded memory, for rewrites whose
// records must come out in another order (a key change, an index build).
//
// Records are ordered by memcmp of their first key_width bytes (a sort key
// made once per record: engine/format/collation.h makes Alpha values into
// such keys), ties in the order they were added. They are gathered in
// memory up to a budget and sorted there by a radix sort on eight key bytes
// at a time. When more follow, the gathered records go out as a sorted run
// to a scratch file through the FileSystem seam. Where the file system lets
// files work on other threads (FileSystem::FilesWorkInParallel), the budget
// is split in three buffers: while one gathers, the other two are sorted
// and written out by jobs of the file system (FileSystem::Schedule), each
// buffer's runs one after another in a scratch file of its own,
// "<prefix>0", "<prefix>1", "<prefix>2", and the last records gathered stay
// in memory instead of going out. Otherwise one buffer gathers and every
// run goes to "<prefix>0". Finish() then merges the runs, reading each
// through a share of the budget (so the file system given should not
// buffer the scratch files on its own: whatever it holds comes on top).
// With jobs, the merge runs a few batches of records ahead of Next(),
// copied into batch buffers of their own (1 MiB at most besides the
// budget): on one job, or, of four runs or more, on two, one merging the
// earlier runs and one the later, whose two streams Next() merges. A failed write of a run comes
// back from the Add() or Finish() after it, a failed read from a Next() (after the records merged
// before it); the sorter is then to be abandoned. The destructor stops the merge job, waits for the
// writes in flight and removes the scratch files (before closing them where the file system lets an
// open file lose its name).
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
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
  // `run_prefix` is a path: the scratch file is named by appending "0".
  RecordSorter(FileSystem& fs, std::string run_prefix, std::size_t record_size,
               std::size_t key_width, std::size_t memory_bytes);
  ~RecordSorter();
  RecordSorter(const RecordSorter&) = delete;
  RecordSorter& operator=(const RecordSorter&) = delete;

  // Adds one record. Not after Finish().
  Result Add(const std::uint8_t* record);
  // Records built in place: *room gets the place of the next record and
  // *count how many records fit there (at least one); Commit(n) then adds
  // the first n of them (n <= *count), as n calls of Add would. Room fails
  // as Add does; nothing but Room may come between Room and Commit.
  Result Room(std::uint8_t** room, std::size_t* count);
  Result Commit(std::size_t n);
  // Ends adding; the records can then be read with Next().
  Result Finish();
  // The next record in order, or nullptr after the last; valid until the
  // next call. Fails with the read error of a run.
  Result Next(const std::uint8_t** record);
  // The next records in order: *count of them (at least one; none after
  // the last) side by side from *records on, valid until the next call of
  // Next or NextRecords. Fails as Next does.
  Result NextRecords(const std::uint8_t** records, std::size_t* count);

  std::uint64_t count() const { return count_; }
  // Runs written to the scratch files so far (0 when everything fitted in
  // memory).
  std::size_t runs() const { return disk_runs_.size(); }

 private:
  // A gathered record: eight bytes of its key (big-endian) and its slot.
  struct Slot {
    std::uint64_t prefix;
    std::uint32_t index;
  };
  // Records gathered in arrival order, and their slots, made when they are
  // sorted (in key order then); `spare` is the radix sort's second array.
  // Each buffer writes its runs to a scratch file of its own.
  struct Gathered {
    std::unique_ptr<std::uint8_t[]> records;
    std::size_t room = 0;   // records the buffer holds
    std::size_t count = 0;  // records gathered
    std::vector<Slot> slots;
    std::vector<Slot> spare;
    std::unique_ptr<File> file;
    std::uint64_t file_bytes = 0;  // written or being written
    bool writing = false;          // a job sorts and writes it (under mutex_)
  };
  // A run on disk: where it lies in which scratch file.
  struct DiskRun {
    File* file = nullptr;
    std::uint64_t offset = 0;
    std::uint64_t records = 0;
  };
  // A run being merged: its current record and what follows it.
  struct Source {
    const std::uint8_t* current = nullptr;  // null once the run is used up
    // Of current's key: bytes 0-7 (the highest value once used up), 8-15.
    std::uint64_t prefix = ~std::uint64_t{0};
    std::uint64_t prefix2 = 0;
    // A run on disk: its window of the read buffer.
    const DiskRun* disk = nullptr;
    std::uint64_t read = 0;  // records read from disk so far
    std::uint8_t* window = nullptr;
    std::size_t room = 0;      // records the window holds
    std::size_t buffered = 0;  // records in the window
    std::size_t position = 0;  // current's place in the window, or in the
                               // slots of the records kept in memory
  };

  void Grow(Gathered& g) const;
  void Sort(Gathered& g) const;
  void SortRange(const std::uint8_t* records, Slot* slots, Slot* spare, std::uint32_t* counts,
                 std::size_t n, std::size_t depth) const;
  Result WriteRun(const Gathered& g, std::uint64_t offset) const;
  Result Spill();
  Result RunJob(Gathered& g, std::function<Result()> work);
  Result WaitForBuffer(const Gathered& g);
  Result WaitForJobs();
  // Records merged ahead of Next() by a job: batches filled by the job in
  // turn, handed to Next() in order.
  struct Batch {
    std::unique_ptr<std::uint8_t[]> records;
    std::size_t count = 0;
    bool last = false;  // the merge ends with it (with `result`)
    Result result = Result::Ok();
  };
  // A merge of runs: its sources in run order and their tree of losers
  // (tree[0] the winner). Merged ahead, its batches; under mutex_: batches
  // filled and handed over, batches Next() is done with, whether a job
  // fills them now, whether the last one is filled. Next()'s own: the
  // batch it hands out records of, where it is in it, and how many it
  // handed out last.
  struct Merge {
    std::vector<Source> sources;
    std::vector<std::size_t> tree;
    bool pending_advance = false;  // the winner handed out its record last
    std::vector<Batch> batches;    // none: Next() merges itself
    std::uint64_t filled = 0;
    std::uint64_t done = 0;
    bool running = false;
    bool ended = false;
    // A job waits for a free batch, Next() for a filled one.
    bool filler_waits = false;
    bool reader_waits = false;
    std::condition_variable space;
    std::condition_variable filled_one;
    Batch* reading = nullptr;
    std::size_t reading_at = 0;
    std::size_t handed = 0;  // of it, handed out by the last call
  };

  Result Refill(Source& s);
  Result Advance(Merge& m, std::size_t source);
  bool Before(const Merge& m, std::size_t a, std::size_t b) const;
  bool TieBefore(const Source& a, const Source& b, bool a_earlier) const;
  void SetPrefixes(Source& s) const;
  void Replay(Merge& m, std::size_t source);
  void ReplayBuilt(Merge& m, std::size_t source);
  bool StartMergeJob(Merge& m);
  void MergeAhead(Merge& m, bool on_reader);
  void FillBatch(Merge& m, Batch& b);
  Result Peek(Merge& m, const std::uint8_t** first, std::size_t* left);
  bool KeyLess(const Source& a, const Source& b) const;
  Source Head(const std::uint8_t* record) const;
  Result NextUpTo(const std::uint8_t** records, std::size_t* count, std::size_t most);

  FileSystem& fs_;
  std::string run_prefix_;
  std::size_t record_size_;
  std::size_t key_width_;
  std::size_t capacity_;  // records gathered in one buffer at most
  // Key bytes 0-7 and 8-15 of a record read as two big-endian numbers:
  // which of their bits are key.
  std::uint64_t prefix_mask_ = 0;
  std::uint64_t prefix2_mask_ = 0;
  bool parallel_;  // three buffers, runs written by jobs
  std::vector<Gathered> buffers_;
  std::size_t filling_ = 0;  // the buffer records are added to
  std::vector<DiskRun> disk_runs_;
  // The jobs writing runs.
  std::mutex mutex_;
  std::condition_variable done_;
  std::size_t jobs_running_ = 0;
  Result job_result_ = Result::Ok();
  // Merging. The runs' windows lie in the buffers no longer gathered, or
  // here when those cannot give each run a record's room.
  std::unique_ptr<std::uint8_t[]> windows_;
  const Gathered* kept_ = nullptr;  // the records sorted in memory, if any
  std::vector<Merge> merges_;       // one, or two whose streams Next() merges
  bool merge_stop_ = false;         // (under mutex_) the jobs are to stop
  bool finished_ = false;
  std::uint64_t count_ = 0;
};

}  // namespace engine
