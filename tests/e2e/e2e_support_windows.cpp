#include <windows.h>

#include <algorithm>

#include "tests/e2e/e2e_support.h"

namespace e2e {
namespace {

HANDLE Inheritable(const std::wstring& path, DWORD access, DWORD disposition) {
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  return CreateFileW(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                     disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
}

}  // namespace

Outcome Atualiza(const std::string& args, const std::filesystem::path& cwd) {
  const std::filesystem::path out = cwd / "out.txt";
  const std::filesystem::path err = cwd / "err.txt";
  std::string quoted = args;
  std::replace(quoted.begin(), quoted.end(), '\'', '"');
  const std::string line = "\"" AM_ATUALIZA_EXE "\" " + quoted;
  std::wstring command(line.begin(), line.end());
  STARTUPINFOW start{};
  start.cb = sizeof start;
  start.dwFlags = STARTF_USESTDHANDLES;
  start.hStdInput = Inheritable(L"NUL", GENERIC_READ, OPEN_EXISTING);
  start.hStdOutput = Inheritable(out.wstring(), GENERIC_WRITE, CREATE_ALWAYS);
  start.hStdError = Inheritable(err.wstring(), GENERIC_WRITE, CREATE_ALWAYS);
  PROCESS_INFORMATION process{};
  int status = -1;
  if (CreateProcessW(nullptr, command.data(), nullptr, nullptr, TRUE, 0, nullptr,
                     cwd.wstring().c_str(), &start, &process)) {
    WaitForSingleObject(process.hProcess, INFINITE);
    DWORD code = 0;
    if (GetExitCodeProcess(process.hProcess, &code)) status = static_cast<int>(code);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
  }
  CloseHandle(start.hStdInput);
  CloseHandle(start.hStdOutput);
  CloseHandle(start.hStdError);
  Outcome o{status, ReadText(out), ReadText(err)};
  std::filesystem::remove(out);
  std::filesystem::remove(err);
  return o;
}

LockHolder::LockHolder(const std::filesystem::path& file, const std::string& offset,
                       const std::string& length) {
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE child_in = nullptr, to_child = nullptr, from_child = nullptr, child_out = nullptr;
  if (!CreatePipe(&child_in, &to_child, &inherit, 0)) return;
  if (!CreatePipe(&from_child, &child_out, &inherit, 0)) {
    CloseHandle(child_in);
    CloseHandle(to_child);
    return;
  }
  // The ends this process keeps are not the child's.
  SetHandleInformation(to_child, HANDLE_FLAG_INHERIT, 0);
  SetHandleInformation(from_child, HANDLE_FLAG_INHERIT, 0);
  const std::string line =
      "\"" AM_LOCK_HOLDER_EXE "\" \"" + file.string() + "\" " + offset + " " + length;
  std::wstring command(line.begin(), line.end());
  STARTUPINFOW start{};
  start.cb = sizeof start;
  start.dwFlags = STARTF_USESTDHANDLES;
  start.hStdInput = child_in;
  start.hStdOutput = child_out;
  start.hStdError = GetStdHandle(STD_ERROR_HANDLE);
  PROCESS_INFORMATION process{};
  const bool started = CreateProcessW(nullptr, command.data(), nullptr, nullptr, TRUE, 0, nullptr,
                                      nullptr, &start, &process);
  CloseHandle(child_in);
  CloseHandle(child_out);
  input_ = reinterpret_cast<std::intptr_t>(to_child);
  if (!started) {
    CloseHandle(from_child);
    return;
  }
  CloseHandle(process.hThread);
  child_ = reinterpret_cast<std::intptr_t>(process.hProcess);
  std::string said;
  char c = 0;
  DWORD got = 0;
  while (said.size() < 255 && ReadFile(from_child, &c, 1, &got, nullptr) && got == 1 && c != '\n')
    said += c;
  CloseHandle(from_child);
  if (!said.empty() && said.back() == '\r') said.pop_back();
  held_ = said == "held";
}

LockHolder::~LockHolder() {
  if (input_ != -1) CloseHandle(reinterpret_cast<HANDLE>(input_));
  if (child_ != -1) {
    WaitForSingleObject(reinterpret_cast<HANDLE>(child_), INFINITE);
    CloseHandle(reinterpret_cast<HANDLE>(child_));
  }
}

}  // namespace e2e
