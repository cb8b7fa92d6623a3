// Copies of the short byte runs records are made of (a field, a run of
// fields, a whole narrow record), where a call to memcpy with a length
// known only at run time costs more than the copy.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace engine {

// memcpy of `n` bytes between buffers that do not overlap, in 16-byte
// moves; the last move ends at the run's end and may repeat bytes of the
// one before.
inline void CopyShort(std::uint8_t* dst, const std::uint8_t* src, std::size_t n) {
  if (n < 16) {
    std::memcpy(dst, src, n);
    return;
  }
  std::size_t at = 0;
  for (; at + 16 <= n; at += 16) std::memcpy(dst + at, src + at, 16);
  if (at < n) std::memcpy(dst + n - 16, src + n - 16, 16);
}

}  // namespace engine
