#include "engine/tools/dump.h"

namespace engine {

Result DescribeTable(FileSystem&, const std::string&, const std::string&, const std::string&,
                     std::ostream&) {
  return Result::Error(Code::kNotSupported);
}
Result DumpTable(FileSystem&, const std::string&, const std::string&, const std::string&,
                 std::ostream&) {
  return Result::Error(Code::kNotSupported);
}
std::string FormatValue(const Value&) { return {}; }
std::uint64_t Fnv1a64(std::string_view bytes) {
  std::uint64_t h = 0xcbf29ce484222325ull;
  for (unsigned char c : bytes) {
    h ^= c;
    h *= 0x100000001b3ull;
  }
  return h;
}

}  // namespace engine
