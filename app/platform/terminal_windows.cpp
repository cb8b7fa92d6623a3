#include <windows.h>
// After windows.h, which it needs.
#include <fcntl.h>
#include <io.h>
#include <shellapi.h>

#include <cstdio>

#include "app/platform.h"
#include "engine/io/windows_text.h"

namespace app {

std::string ExecutablePath() {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (n == 0) return {};
    if (n < path.size()) {
      path.resize(n);
      break;
    }
    path.resize(path.size() * 2);
  }
  std::string narrow = engine::Narrow(path.c_str());
  for (char& c : narrow)
    if (c == '\\') c = '/';
  return narrow;
}

std::vector<std::string> TerminalArguments(int argc, char** argv) {
  // The same bytes as on Linux: UTF-8, lines ending in a line feed alone
  // (which the console shows as a line break too).
  SetConsoleOutputCP(CP_UTF8);
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
  int count = 0;
  wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &count);
  if (wide == nullptr) return std::vector<std::string>(argv, argv + argc);
  std::vector<std::string> arguments;
  for (int i = 0; i < count; ++i) arguments.push_back(engine::Narrow(wide[i]));
  LocalFree(wide);
  return arguments;
}

}  // namespace app
