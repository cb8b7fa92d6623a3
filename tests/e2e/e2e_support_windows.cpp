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

// CreateProcessW, tried again when it fails. Wine on a loaded machine now
// and then loses a new process before it is set up (seen about once in a
// dozen runs of these tests on two busy cores): CreateProcessW fails with
// ERROR_INTERNAL_ERROR and the program never ran. Each refusal is said on
// standard error; after the third, false with the reason in *why. `what`
// names the program.
bool Start(const std::wstring& command, bool inherit, const wchar_t* cwd, STARTUPINFOW* start,
           PROCESS_INFORMATION* process, const std::string& what, std::string* why) {
  for (int attempt = 1;; ++attempt) {
    std::wstring line = command;  // CreateProcessW may write into it
    if (CreateProcessW(nullptr, line.data(), nullptr, nullptr, inherit ? TRUE : FALSE, 0, nullptr,
                       cwd, start, process))
      return true;
    *why = "CreateProcessW failed (error " + std::to_string(GetLastError()) + ")";
    if (attempt == 3) return false;
    std::fprintf(stderr, "note: %s: %s; tried again\n", what.c_str(), why->c_str());
  }
}

}  // namespace

Outcome Atualiza(const std::string& args, const std::filesystem::path& cwd) {
  std::string quoted = args;
  std::replace(quoted.begin(), quoted.end(), '\'', '"');
  const std::string line = "\"" AM_ATUALIZA_EXE "\" " + quoted;
  const std::wstring command(line.begin(), line.end());
  const std::filesystem::path out = cwd / "out.txt";
  const std::filesystem::path err = cwd / "err.txt";
  STARTUPINFOW start{};
  start.cb = sizeof start;
  start.dwFlags = STARTF_USESTDHANDLES;
  start.hStdInput = Inheritable(L"NUL", GENERIC_READ, OPEN_EXISTING);
  start.hStdOutput = Inheritable(out.wstring(), GENERIC_WRITE, CREATE_ALWAYS);
  start.hStdError = Inheritable(err.wstring(), GENERIC_WRITE, CREATE_ALWAYS);
  PROCESS_INFORMATION process{};
  // What the program ended with is what the test sees, whatever the code
  // (a crash is never tried again); -1, and the reason at the end of err,
  // when it could not be started or its code not read.
  int status = -1;
  std::string why;
  if (Start(command, true, cwd.wstring().c_str(), &start, &process, "atualiza " + args, &why)) {
    WaitForSingleObject(process.hProcess, INFINITE);
    DWORD code = 0;
    if (GetExitCodeProcess(process.hProcess, &code))
      status = static_cast<int>(code);
    else
      why = "no exit code (error " + std::to_string(GetLastError()) + ")";
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
  }
  CloseHandle(start.hStdInput);
  CloseHandle(start.hStdOutput);
  CloseHandle(start.hStdError);
  Outcome o{status, ReadText(out), ReadText(err)};
  std::filesystem::remove(out);
  std::filesystem::remove(err);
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
// and waits until `done` holds, a minute at most (a loaded machine starts
// a program slowly). False outside Wine or when `done` does not come to
// hold.
bool RunLinux(const std::wstring& command, const std::function<bool()>& done) {
  if (GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") == nullptr) return false;
  STARTUPINFOW start{};
  start.cb = sizeof start;
  PROCESS_INFORMATION process{};
  std::string why;
  const std::string what(command.begin(), command.end());
  if (!Start(command, false, nullptr, &start, &process, what, &why)) return false;
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  const ULONGLONG deadline = GetTickCount64() + 60000;
  for (;;) {
    if (done()) return true;
    if (GetTickCount64() > deadline) return false;
    Sleep(10);
  }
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
  const std::wstring command(line.begin(), line.end());
  STARTUPINFOW start{};
  start.cb = sizeof start;
  start.dwFlags = STARTF_USESTDHANDLES;
  start.hStdInput = child_in;
  start.hStdOutput = child_out;
  start.hStdError = GetStdHandle(STD_ERROR_HANDLE);
  PROCESS_INFORMATION process{};
  std::string why;
  const bool started = Start(command, true, nullptr, &start, &process, "the lock holder", &why);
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
