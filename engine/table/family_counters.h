// The header counters that tie the files of a table family to one state of
// its table. Paradox software reads an index whose counters do not match as
// out of date. Every counter stays within 0-254 and moves modulo 255:
//
//   .DB 2D   changes with every rewrite (keyed tables keep it at 2 or more)
//   .DB 2E   the structure counter; the .VAL's byte 00 and every X file's
//            byte 2E copy it
//   .PX 2C   (.DB 2D + k) mod 255
//   X 2F     the .PX's 2C (keyed table), (.DB 2D + k) mod 255 (unkeyed)
//   Y 2C     (its X file's 2D + k) mod 255
//
// k is the family's own offset: one value for all its files, kept through
// every rewrite, 0 for a new family. What it counts is not known.
#pragma once

#include <cstdint>

namespace engine {

// (a + b) mod 255.
constexpr std::uint8_t CounterSum(std::uint8_t a, std::uint8_t b) {
  return static_cast<std::uint8_t>((a % 255 + b % 255) % 255);
}

// (a - b) mod 255: the k that gives `a` from `b`.
constexpr std::uint8_t CounterOffset(std::uint8_t a, std::uint8_t b) {
  return static_cast<std::uint8_t>((a % 255 + 255 - b % 255) % 255);
}

// The value after `counter`.
constexpr std::uint8_t NextCounter(std::uint8_t counter) { return CounterSum(counter, 1); }

}  // namespace engine
