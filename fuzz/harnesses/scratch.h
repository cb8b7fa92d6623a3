// Scratch space shared by the harnesses: a private folder per process (on
// /dev/shm when there is one, so that inputs never touch a real disk),
// emptied before each input, and helpers to lay out several files from one
// input.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace fuzz {

// Aborts with `what` on stderr when `cond` is false: a finding.
#define FUZZ_CHECK(cond, what)                              \
  do {                                                      \
    if (!(cond)) ::fuzz::Finding(__FILE__, __LINE__, what); \
  } while (0)

[[noreturn]] void Finding(const char* file, int line, std::string_view what);

// The work folder, ending in "/": empty when the harness gets it. Its parent
// holds nothing else, so a write outside the folder shows up there.
const std::string& ScratchFolder();

// Removes everything in the work folder and checks that nothing appeared
// beside it (a finding otherwise).
void ResetScratch();

// Names (not paths) in the work folder, sorted.
std::vector<std::string> ScratchEntries();

void WriteScratchFile(const std::string& name, std::string_view bytes);

// Splits an input into up to `count` files: each but the last is a 4-byte
// little-endian length followed by that many bytes; the last takes the rest.
// A length past the end cuts the part short. Missing parts are absent
// (empty views with present = false).
struct Part {
  std::string_view bytes;
  bool present = false;
};
std::vector<Part> SplitParts(const std::uint8_t* data, std::size_t size, std::size_t count);

}  // namespace fuzz
