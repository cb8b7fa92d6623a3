// The fuzz harnesses: one entry per parser of outside input. Each takes the
// raw bytes of one input, feeds them to the parser it covers and aborts
// (through a sanitizer or FUZZ_CHECK) when the code under test misbehaves:
// a crash, an out-of-bounds access, a hang, an exception that should have
// been an error, or an error without a clear message. Bad input that is
// reported cleanly is fine. The libFuzzer binaries of fuzz/ call these
// entries, and the regression test replays every saved input through them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace fuzz {

using HarnessEntry = int (*)(const std::uint8_t* data, std::size_t size);

struct Harness {
  std::string_view name;  // also the folder of its saved inputs under fuzz/regressions/
  HarnessEntry entry;
};

// Every harness, in a fixed order.
const std::vector<Harness>& AllHarnesses();

// The harness called `name`, or nullptr.
const Harness* FindHarness(std::string_view name);

int FuzzDefinitionFile(const std::uint8_t* data, std::size_t size);
int FuzzSql(const std::uint8_t* data, std::size_t size);
int FuzzTable(const std::uint8_t* data, std::size_t size);
int FuzzBlobFile(const std::uint8_t* data, std::size_t size);
int FuzzPrimaryIndex(const std::uint8_t* data, std::size_t size);
int FuzzSecondaryIndex(const std::uint8_t* data, std::size_t size);
int FuzzValFile(const std::uint8_t* data, std::size_t size);
int FuzzRestructure(const std::uint8_t* data, std::size_t size);
int FuzzFamilyJournal(const std::uint8_t* data, std::size_t size);
int FuzzVerify(const std::uint8_t* data, std::size_t size);

}  // namespace fuzz
