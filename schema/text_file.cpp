#include "schema/text_file.h"

#include <cerrno>
#include <cstdio>
#include <string_view>

#include "definitions/definition_file.h"
#include "definitions/errors.h"
#include "engine/format/code_page.h"
#include "engine/io/file_system.h"
#include "engine/io/whole_file.h"

namespace schema {
namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// The length of the valid UTF-8 sequence at `at` (1 for ASCII), 0 when the
// bytes there are not UTF-8.
std::size_t Utf8Length(std::string_view text, std::size_t at) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(at);
  if (lead < 0x80) return 1;
  std::size_t length = 0;
  unsigned char low = 0x80, high = 0xBF;  // the range of the second byte
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;   // no overlong forms
    if (lead == 0xED) high = 0x9F;  // no surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;  // nothing past U+10FFFF
  } else {
    return 0;
  }
  if (at + length > text.size()) return 0;
  if (byte(at + 1) < low || byte(at + 1) > high) return 0;
  for (std::size_t k = 2; k < length; ++k)
    if ((byte(at + k) & 0xC0) != 0x80) return 0;
  return length;
}

// Whether every line is UTF-8 (*multi_byte: some sequence is longer than
// one byte); *bad_line is the first line that is not.
bool AllUtf8(const std::vector<std::string>& lines, bool* multi_byte, std::size_t* bad_line) {
  *multi_byte = false;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::string& line = lines[i];
    for (std::size_t at = 0; at < line.size();) {
      const std::size_t length = Utf8Length(line, at);
      if (length == 0) {
        *bad_line = i;
        return false;
      }
      *multi_byte = *multi_byte || length > 1;
      at += length;
    }
  }
  return true;
}

std::string CodePointText(char32_t c) {
  char text[16];
  std::snprintf(text, sizeof text, "U+%04X", static_cast<unsigned>(c));
  return text;
}

}  // namespace

std::vector<std::string> LoadTextLines(const std::string& path, const TextFileLimits& limits) {
  engine::FileSystem& fs = engine::DefaultFileSystem();
  if (fs.IsDir(path)) throw definitions::EFileError::CannotOpen(path, EISDIR);
  engine::WholeFileRead how;
  how.shared_lock = true;
  const std::string too_large =
      "The file is larger than " + std::to_string(limits.max_bytes) + " bytes";
  if (limits.max_bytes > 0) {
    how.max_bytes = limits.max_bytes;
    how.too_large_code = engine::Code::kRecordTooBig;
    how.too_large_what = too_large;
  }
  std::string text;
  const engine::Result r = engine::ReadWholeFile(fs, path, &text, how);
  if (limits.max_bytes > 0 && r.code() == engine::Code::kRecordTooBig)
    throw definitions::EFileError::CannotOpen(path, too_large);
  if (r.code() == engine::Code::kFileBusy)
    throw definitions::EFileError::CannotOpen(path, "The file is being written by another process");
  if (r.code() == engine::Code::kUnknownFile)
    throw definitions::EFileError::CannotOpen(path, "Not a regular file");
  if (!r.ok()) {
    // The system's or the fault layer's own words: the message's last line.
    const std::string& message = r.message();
    const std::size_t eol = message.rfind('\n');
    throw definitions::EFileError::CannotOpen(
        path, eol == std::string::npos ? message : message.substr(eol + 1));
  }
  if (limits.refuse_text_after_nul) {
    const std::size_t nul = text.find('\0');
    if (nul != std::string::npos && text.find_first_not_of('\0', nul) != std::string::npos)
      throw definitions::EFileError::CannotOpen(
          path, "It holds a NUL byte at offset " + std::to_string(nul) +
                    ", and the text after it would be ignored");
  }
  std::vector<std::string> lines = definitions::SplitLines(text);
  if (limits.secret) {
    text.resize(text.capacity());
    volatile char* bytes = text.data();
    for (std::size_t i = 0; i < text.size(); ++i) bytes[i] = 0;
  }
  if (limits.max_lines > 0 && lines.size() > limits.max_lines)
    throw definitions::EFileError::CannotOpen(
        path, "The file has more than " + std::to_string(limits.max_lines) + " lines");
  return lines;
}

std::vector<std::string> LoadWindows1252Lines(const std::string& path, bool* utf8,
                                              const TextFileLimits& limits) {
  std::vector<std::string> lines = LoadTextLines(path, limits);
  if (utf8 != nullptr) *utf8 = false;
  const bool marked = !lines.empty() && lines[0].rfind(kByteOrderMark, 0) == 0;
  if (marked) lines[0].erase(0, kByteOrderMark.size());
  bool multi_byte = false;
  std::size_t bad_line = 0;
  if (!AllUtf8(lines, &multi_byte, &bad_line)) {
    if (!marked) return lines;  // Windows-1252 (or any 8-bit text): as it is
    throw definitions::EFileError::CannotOpen(
        path, "Line " + std::to_string(bad_line + 1) +
                  ": the file starts with the UTF-8 byte-order mark, but this line is not "
                  "UTF-8");
  }
  if (!marked && !multi_byte) return lines;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    std::string converted;
    char32_t unheld = 0;
    if (!engine::Utf8ToCodePage(engine::kWindows1252, lines[i], &converted, &unheld))
      throw definitions::EFileError::CannotOpen(
          path, "Line " + std::to_string(i + 1) + ": the file is UTF-8, and its character " +
                    CodePointText(unheld) + " has no place in Windows-1252");
    lines[i] = std::move(converted);
  }
  if (utf8 != nullptr) *utf8 = true;
  return lines;
}

}  // namespace schema
