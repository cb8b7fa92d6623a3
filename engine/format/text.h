// Letter case as names are compared everywhere in the program: only the
// letters A to Z fold to a to z; every other byte (the accented letters of
// the code page included) stands for itself.
#pragma once

#include <string>
#include <string_view>

namespace engine {

std::string AsciiLower(std::string_view text);

// True when `a` and `b` differ at most in the case of A to Z.
bool EqualIgnoringCase(std::string_view a, std::string_view b);

// `text` with its control bytes (00-1F, 7F) and backslashes written as
// \xHH, so that a value or a name quoted in a message or a listing line
// can neither split the line nor reach the terminal as a control sequence.
// Every other byte stays as it is.
std::string EscapeControlBytes(std::string_view text);

}  // namespace engine
