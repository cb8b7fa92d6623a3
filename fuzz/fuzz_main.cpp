// The libFuzzer entry of one harness; AM_FUZZ_HARNESS names it.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "fuzz/harnesses/harnesses.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const fuzz::Harness* harness = [] {
    const fuzz::Harness* h = fuzz::FindHarness(AM_FUZZ_HARNESS);
    if (h == nullptr) {
      std::fprintf(stderr, "no harness %s\n", AM_FUZZ_HARNESS);
      std::abort();
    }
    return h;
  }();
  return harness->entry(data, size);
}
