#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <system_error>

#include "tests/e2e/e2e_support.h"

namespace e2e {
namespace {

HANDLE Inheritable(const std::wstring& path, DWORD access, DWORD disposition) {
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  return CreateFileW(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                     disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
}

}  // namespace

namespace {

// One start of the program; status -1 and the reason in *why when Windows
// did not start it.
Outcome StartOnce(std::wstring command, const std::filesystem::path& cwd, std::string* why) {
  const std::filesystem::path out = cwd / "out.txt";
  const std::filesystem::path err = cwd / "err.txt";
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
    if (GetExitCodeProcess(process.hProcess, &code))
      status = static_cast<int>(code);
    else
      *why = "no exit code (error " + std::to_string(GetLastError()) + ")";
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
  } else {
    *why = "CreateProcessW failed (error " + std::to_string(GetLastError()) + ")";
  }
  CloseHandle(start.hStdInput);
  CloseHandle(start.hStdOutput);
  CloseHandle(start.hStdError);
  Outcome o{status, ReadText(out), ReadText(err)};
  std::filesystem::remove(out);
  std::filesystem::remove(err);
  return o;
}

}  // namespace

Outcome Atualiza(const std::string& args, const std::filesystem::path& cwd) {
  std::string quoted = args;
  std::replace(quoted.begin(), quoted.end(), '\'', '"');
  const std::string line = "\"" AM_ATUALIZA_EXE "\" " + quoted;
  const std::wstring command(line.begin(), line.end());
  // The program never ends silently with -1 or an NTSTATUS code of its
  // own; under a loaded Wine a start can fail that way before main() runs
  // (seen once in CI). Such a start is tried again, once, and said.
  std::string why;
  Outcome o = StartOnce(command, cwd, &why);
  const auto code = static_cast<unsigned>(o.status);
  if (o.out.empty() && o.err.empty() && (code == 0xFFFFFFFFu || code >= 0xC0000000u)) {
    std::fprintf(stderr, "note: atualiza %s: start ended with code 0x%08X%s%s; tried again\n",
                 args.c_str(), code, why.empty() ? "" : ", ", why.c_str());
    why.clear();
    o = StartOnce(command, cwd, &why);
  }
  if (!why.empty()) o.err += "(test harness: " + why + ")";
  return o;
}

namespace {

bool IsReparsePoint(const std::filesystem::path& path) {
  const DWORD a = GetFileAttributesW(path.wstring().c_str());
  return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

// Under Wine: starts the Linux program `command` (Wine starts one as it
// starts a Windows program, but does not wait for it through its handle)
// and waits until `done` holds, 5 s at most. False outside Wine or when
// `done` does not come to hold.
bool RunLinux(std::wstring command, const std::function<bool()>& done) {
  if (GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") == nullptr) return false;
  STARTUPINFOW start{};
  start.cb = sizeof start;
  PROCESS_INFORMATION process{};
  if (!CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &start,
                      &process))
    return false;
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  for (int i = 0; i < 500; ++i) {
    if (done()) return true;
    Sleep(10);
  }
  return false;
}

// The Linux path of `path` under Wine, quoted (a relative path keeps its
// form); empty outside Wine.
std::wstring LinuxPath(const std::filesystem::path& path) {
  using UnixName = char*(CDECL*)(const wchar_t*);
  const auto unix_name = reinterpret_cast<UnixName>(reinterpret_cast<void (*)()>(
      GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name")));
  if (unix_name == nullptr) return {};
  std::wstring text = path.wstring();
  if (path.is_absolute()) {
    char* name = unix_name(text.c_str());
    if (name == nullptr) return {};
    text.assign(name, name + std::strlen(name));
    HeapFree(GetProcessHeap(), 0, name);
  }
  std::replace(text.begin(), text.end(), L'\\', L'/');
  return L"\"" + text + L"\"";
}

}  // namespace

bool MakeFolderLink(const std::filesystem::path& target, const std::filesystem::path& link,
                    std::string* why) {
  std::error_code error;
  std::filesystem::create_directory_symlink(target, link, error);
  if (!error) return true;
  *why = "the system makes no links (" + error.message() + ")";
  const std::wstring from = LinuxPath(target), to = LinuxPath(link);
  if (from.empty() || to.empty()) return false;
  if (RunLinux(L"Z:\\bin\\ln -s " + from + L" " + to, [&] { return IsReparsePoint(link); }))
    return true;
  // Wine can, so that is a fault of the test's own.
  *why += "; ln(1) made no link either";
  ADD_FAILURE() << *why;
  return false;
}

bool IsLink(const std::filesystem::path& path, std::string* target) {
  target->clear();
  return IsReparsePoint(path);
}

void RemoveLink(const std::filesystem::path& link) {
  if (!IsReparsePoint(link)) return;
  // Wine would take the folder the link leads to (when empty) for the link:
  // there rm(1) removes it.
  const std::wstring path = LinuxPath(link);
  if (path.empty() ? RemoveDirectoryW(link.wstring().c_str()) != 0
                   : RunLinux(L"Z:\\bin\\rm " + path, [&] { return !IsReparsePoint(link); }))
    return;
  ADD_FAILURE() << "cannot remove the link " << link.string();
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
