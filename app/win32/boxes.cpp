#include "app/win32/boxes.h"

#include <cwctype>
#include <vector>

#include "app/texts.h"
#include "engine/io/windows_text.h"

namespace app::win32 {
namespace {

// The password box's template, built in memory: a text, a masked entry and
// OK / Cancel, in "MS Sans Serif" 8 points as the window's other boxes.
// Dialog units throughout.
class DialogTemplate {
 public:
  DialogTemplate(const std::wstring& title, short width, short height) {
    DLGTEMPLATE head{};
    head.style = DS_MODALFRAME | DS_CENTER | DS_SETFONT | WS_POPUP | WS_CAPTION | WS_SYSMENU;
    head.cx = width;
    head.cy = height;
    Append(&head, sizeof head);
    Word(0);  // no menu
    Word(0);  // the standard dialog class
    Text(title);
    Word(8);  // points
    Text(L"MS Sans Serif");
  }

  void Item(WORD id, WORD atom, DWORD style, short x, short y, short cx, short cy,
            const std::wstring& text) {
    Align();
    DLGITEMTEMPLATE item{};
    item.style = style | WS_CHILD | WS_VISIBLE;
    item.x = x;
    item.y = y;
    item.cx = cx;
    item.cy = cy;
    item.id = id;
    Append(&item, sizeof item);
    Word(0xFFFF);
    Word(atom);
    Text(text);
    Word(0);  // no creation data
    reinterpret_cast<DLGTEMPLATE*>(bytes_.data())->cdit++;
  }

  const DLGTEMPLATE* get() { return reinterpret_cast<const DLGTEMPLATE*>(bytes_.data()); }

 private:
  void Append(const void* data, std::size_t n) {
    const auto* p = static_cast<const unsigned char*>(data);
    bytes_.insert(bytes_.end(), p, p + n);
  }
  void Word(WORD w) { Append(&w, sizeof w); }
  void Text(const std::wstring& s) { Append(s.c_str(), (s.size() + 1) * sizeof(wchar_t)); }
  void Align() {
    while (bytes_.size() % 4 != 0) bytes_.push_back(0);
  }

  std::vector<unsigned char> bytes_;
};

constexpr WORD kButtonAtom = 0x0080;
constexpr WORD kEditAtom = 0x0081;
constexpr WORD kStaticAtom = 0x0082;
constexpr int kTextId = 100;
constexpr int kEntryId = 101;

struct PasswordAsk {
  std::wstring text;
  std::optional<std::string> password;
};

INT_PTR CALLBACK PasswordProc(HWND box, UINT message, WPARAM wparam, LPARAM lparam) {
  auto* ask = reinterpret_cast<PasswordAsk*>(GetWindowLongPtrW(box, DWLP_USER));
  switch (message) {
    case WM_INITDIALOG:
      SetWindowLongPtrW(box, DWLP_USER, lparam);
      ask = reinterpret_cast<PasswordAsk*>(lparam);
      SetDlgItemTextW(box, kTextId, ask->text.c_str());
      SendDlgItemMessageW(box, kEntryId, EM_LIMITTEXT, 255, 0);
      SetFocus(GetDlgItem(box, kEntryId));
      return FALSE;  // the focus is set
    case WM_COMMAND:
      if (LOWORD(wparam) == IDOK) {
        HWND entry = GetDlgItem(box, kEntryId);
        std::vector<wchar_t> typed(static_cast<std::size_t>(GetWindowTextLengthW(entry)) + 1);
        const int length = GetWindowTextW(entry, typed.data(), static_cast<int>(typed.size()));
        std::string password;
        if (length > 0) {
          const int bytes =
              WideCharToMultiByte(1252, 0, typed.data(), length, nullptr, 0, nullptr, nullptr);
          password.resize(static_cast<std::size_t>(bytes));
          WideCharToMultiByte(1252, 0, typed.data(), length, password.data(), bytes, nullptr,
                              nullptr);
        }
        SecureZeroMemory(typed.data(), typed.size() * sizeof(wchar_t));
        SetWindowTextW(entry, L"");
        ask->password = std::move(password);
        EndDialog(box, IDOK);
        return TRUE;
      }
      if (LOWORD(wparam) == IDCANCEL) {
        SetDlgItemTextW(box, kEntryId, L"");
        EndDialog(box, IDCANCEL);
        return TRUE;
      }
      return FALSE;
    default:
      return FALSE;
  }
}

}  // namespace

std::wstring BoxText(const std::string& text) {
  const std::wstring wide = engine::Wide(text);
  std::wstring out;
  for (std::size_t i = 0; i < wide.size(); ++i) {
    const wchar_t c = wide[i];
    if (c == L'\r' || c == L'\n') {
      out += L"\r\n";
      if (c == L'\r' && i + 1 < wide.size() && wide[i + 1] == L'\n') ++i;
    } else {
      out += c;
    }
  }
  return out;
}

std::wstring ApplicationTitle(const std::wstring& executable_path) {
  std::wstring name = executable_path;
  const std::size_t slash = name.find_last_of(L"\\/");
  if (slash != std::wstring::npos) name.erase(0, slash + 1);
  const std::size_t dot = name.find(L'.');
  if (dot != std::wstring::npos) name.erase(dot);
  for (std::size_t i = 1; i < name.size(); ++i)
    name[i] = static_cast<wchar_t>(std::towlower(static_cast<wint_t>(name[i])));
  return name;
}

std::wstring ApplicationTitle() {
  std::vector<wchar_t> path(MAX_PATH);
  for (;;) {
    const DWORD n = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (n == 0) return {};
    if (n < path.size()) return ApplicationTitle(std::wstring(path.data(), n));
    path.resize(path.size() * 2);
  }
}

void ShowMessageBox(HWND owner, const std::string& text) {
  MessageBoxW(owner, BoxText(text).c_str(), ApplicationTitle().c_str(), MB_OK);
}

void ShowErrorDisplay(HWND owner, const std::string& message) {
  MessageBoxW(owner, BoxText(ErrorDisplayText(message)).c_str(), ApplicationTitle().c_str(),
              MB_OK | MB_ICONERROR);
}

std::optional<std::string> AskTablePassword(HWND owner, const std::string& table, int attempt) {
  PasswordAsk ask{BoxText(PasswordBoxText(table, attempt)), std::nullopt};
  DialogTemplate form(ApplicationTitle(), 186, 78);
  form.Item(kTextId, kStaticAtom, SS_LEFT | SS_NOPREFIX, 7, 7, 172, 24, L"");
  form.Item(kEntryId, kEditAtom, ES_PASSWORD | ES_AUTOHSCROLL | WS_BORDER | WS_TABSTOP, 7, 36, 172,
            12, L"");
  form.Item(IDOK, kButtonAtom, BS_DEFPUSHBUTTON | WS_TABSTOP, 39, 56, 50, 14, L"OK");
  form.Item(IDCANCEL, kButtonAtom, BS_PUSHBUTTON | WS_TABSTOP, 97, 56, 50, 14, L"Cancel");
  const INT_PTR answer = DialogBoxIndirectParamW(GetModuleHandleW(nullptr), form.get(), owner,
                                                 &PasswordProc, reinterpret_cast<LPARAM>(&ask));
  if (answer != IDOK) return std::nullopt;
  return ask.password;
}

}  // namespace app::win32
