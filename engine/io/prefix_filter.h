// Names compared by prefix without ASCII letter case, as
// FileSystem::ListDirPrefix answers on every layer.
#pragma once

#include <string>
#include <vector>

namespace engine {

// `s` with A-Z made a-z; every other byte as it is.
std::string LowerAscii(const std::string& s);

// *names = the names of `all` that begin with `prefix` without ASCII letter
// case, in the order of `all`.
void FilterByPrefix(const std::vector<std::string>& all, const std::string& prefix,
                    std::vector<std::string>* names);

}  // namespace engine
