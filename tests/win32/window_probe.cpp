// window_probe CAPTION
//
// Measures the top-level window captioned CAPTION as the system sees it,
// for the window test under Wine: waits (up to 90 s, a loaded machine
// starts Wine slowly) until such a window is visible, which the programs
// make it only once its controls are made and it stands where it belongs,
// and then until it is the active window, the one that takes the keys;
// then prints one line per fact, in this order:
//
//   window LEFT TOP WIDTH HEIGHT          outer rectangle on the screen
//   frame sizeable sysmenu minimize maximize   (the styles it has)
//   btnface R G B                         the system's button-face colour
//   client WIDTH HEIGHT
//   control CLASS X Y WIDTH HEIGHT "TEXT" [icon]
//                                         (client coordinates, creation order;
//                                         line breaks in TEXT as \n; "icon"
//                                         for a static showing an icon)
//   centre CLASS SCREEN_X SCREEN_Y        (the middle of each control)
//   active yes|no                         whether it became the active window
//
// Texts are printed in UTF-8. Exits 1 when no such window becomes visible. (Fonts
// cannot be read from another process; the window test looks at the
// picture for them.)
#include <windows.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

std::string Utf8(const std::wstring& text) {
  if (text.empty()) return {};
  const int size = static_cast<int>(text.size());
  const int n = WideCharToMultiByte(CP_UTF8, 0, text.data(), size, nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), size, out.data(), n, nullptr, nullptr);
  return out;
}

std::wstring TextOf(HWND window) {
  std::vector<wchar_t> text(static_cast<std::size_t>(GetWindowTextLengthW(window)) + 1);
  const int n = GetWindowTextW(window, text.data(), static_cast<int>(text.size()));
  return std::wstring(text.data(), static_cast<std::size_t>(n));
}

BOOL CALLBACK EachChild(HWND child, LPARAM list) {
  reinterpret_cast<std::vector<HWND>*>(list)->push_back(child);
  return TRUE;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: window_probe CAPTION\n");
    return 2;
  }
  const std::string caption8 = argv[1];
  const std::wstring caption(caption8.begin(), caption8.end());  // ASCII captions
  const ULONGLONG deadline = GetTickCount64() + 90000;
  HWND window = nullptr;
  for (;;) {
    window = FindWindowW(nullptr, caption.c_str());
    if (window != nullptr && IsWindowVisible(window)) break;
    if (GetTickCount64() > deadline) {
      std::fprintf(stderr, "window_probe: no visible window \"%s\"%s\n", argv[1],
                   window != nullptr ? " (there is one, hidden)" : "");
      return 1;
    }
    Sleep(50);
  }
  bool active = GetForegroundWindow() == window;
  for (; !active && GetTickCount64() <= deadline; active = GetForegroundWindow() == window)
    Sleep(50);
  RECT outer;
  GetWindowRect(window, &outer);
  std::printf("window %ld %ld %ld %ld\n", outer.left, outer.top, outer.right - outer.left,
              outer.bottom - outer.top);
  const LONG_PTR style = GetWindowLongPtrW(window, GWL_STYLE);
  std::printf("frame%s%s%s%s\n", (style & WS_THICKFRAME) ? " sizeable" : "",
              (style & WS_SYSMENU) ? " sysmenu" : "", (style & WS_MINIMIZEBOX) ? " minimize" : "",
              (style & WS_MAXIMIZEBOX) ? " maximize" : "");
  const COLORREF face = GetSysColor(COLOR_BTNFACE);
  std::printf("btnface %d %d %d\n", GetRValue(face), GetGValue(face), GetBValue(face));
  RECT client;
  GetClientRect(window, &client);
  std::printf("client %ld %ld\n", client.right, client.bottom);

  std::vector<HWND> children;
  EnumChildWindows(window, &EachChild, reinterpret_cast<LPARAM>(&children));
  std::vector<std::string> centres;
  for (HWND child : children) {
    wchar_t class_name[64] = {};
    GetClassNameW(child, class_name, 64);
    RECT r;
    GetWindowRect(child, &r);
    const POINT centre{(r.left + r.right) / 2, (r.top + r.bottom) / 2};
    MapWindowPoints(HWND_DESKTOP, window, reinterpret_cast<POINT*>(&r), 2);
    const std::string name = Utf8(class_name);
    std::string text = Utf8(TextOf(child));
    for (std::size_t at = text.find("\r\n"); at != std::string::npos; at = text.find("\r\n", at))
      text.replace(at, 2, "\\n");
    const bool icon = name == "Static" && IsWindowVisible(child) &&
                      (GetWindowLongPtrW(child, GWL_STYLE) & SS_TYPEMASK) == SS_ICON &&
                      SendMessageW(child, STM_GETICON, 0, 0) != 0;
    std::printf("control %s %ld %ld %ld %ld \"%s\"%s\n", name.c_str(), r.left, r.top,
                r.right - r.left, r.bottom - r.top, text.c_str(), icon ? " icon" : "");
    centres.push_back("centre " + name + " " + std::to_string(centre.x) + " " +
                      std::to_string(centre.y));
  }
  for (const std::string& line : centres) std::printf("%s\n", line.c_str());
  std::printf("active %s\n", active ? "yes" : "no");
  return 0;
}
