#include "engine/io/prefix_filter.h"

namespace engine {

namespace {

char LowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool StartsWithIgnoringCase(const std::string& name, const std::string& lower_prefix) {
  if (name.size() < lower_prefix.size()) return false;
  for (std::size_t i = 0; i < lower_prefix.size(); ++i)
    if (LowerAscii(name[i]) != lower_prefix[i]) return false;
  return true;
}

}  // namespace

std::string LowerAscii(const std::string& s) {
  std::string out = s;
  for (char& c : out) c = LowerAscii(c);
  return out;
}

void FilterByPrefix(const std::vector<std::string>& all, const std::string& prefix,
                    std::vector<std::string>* names) {
  const std::string lower_prefix = LowerAscii(prefix);
  names->clear();
  for (const std::string& name : all)
    if (StartsWithIgnoringCase(name, lower_prefix)) names->push_back(name);
}

}  // namespace engine
