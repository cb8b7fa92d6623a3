// Where the running program lives: its folder is the database folder.
#pragma once

#include <string>

namespace app {

// The executable's folder, ending in "/"; "./" when the path is unknown.
std::string ExecutableFolder();

// `folder` with a "/" appended unless it already ends in one (empty stays
// empty).
std::string WithTrailingSeparator(std::string folder);

}  // namespace app
