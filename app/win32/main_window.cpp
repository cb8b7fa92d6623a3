#include "app/win32/main_window.h"

#include <exception>
#include <memory>
#include <optional>

#include "app/texts.h"
#include "app/update_run.h"
#include "app/win32/boxes.h"
#include "engine/io/windows_text.h"
#include "schema/messages.h"

namespace app::win32 {
namespace {

constexpr wchar_t kWindowClass[] = L"AtualizaMerkaloTForm1";
constexpr int kButtonId = 1;
constexpr COLORREF kMaroon = RGB(128, 0, 0);
constexpr COLORREF kBlue = RGB(0, 0, 255);

// What the run thread hands to the window's thread; each is sent (the run
// waits until the window has done it), except kRunEnded, which is posted.
enum : UINT {
  kShowStatus = WM_APP + 1,  // lparam: const std::string* caption
  kShowMessage,              // lparam: const std::string* text
  kAskPassword,              // lparam: PasswordRequest*
  kRunEnded,                 // wparam: 1 when it reached the end; lparam: std::string* error
};

struct PasswordRequest {
  const std::string* table;
  int attempt;
  std::optional<std::string> answer;
};

// "MS Sans Serif" at height -11: 8 points at 96 pixels per inch. The
// program declares no awareness of the screen's pixel density, so the
// system keeps these metrics on any screen.
HFONT DesignFont(bool bold) {
  return CreateFontW(-11, 0, 0, 0, bold ? FW_BOLD : FW_NORMAL, FALSE, FALSE, FALSE, DEFAULT_CHARSET,
                     OUT_DEFAULT_PRECIS, CLIP_DEFAULT_PRECIS, DEFAULT_QUALITY,
                     DEFAULT_PITCH | FF_SWISS, L"MS Sans Serif");
}

}  // namespace

TForm1::TForm1(std::string program_folder) : program_folder_(std::move(program_folder)) {
  HINSTANCE instance = GetModuleHandleW(nullptr);
  WNDCLASSEXW window_class{};
  window_class.cbSize = sizeof window_class;
  window_class.lpfnWndProc = &TForm1::WindowProc;
  window_class.hInstance = instance;
  window_class.hCursor = LoadCursorW(nullptr, IDC_ARROW);
  window_class.hIcon = LoadIconW(nullptr, IDI_APPLICATION);
  window_class.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_BTNFACE + 1);
  window_class.lpszClassName = kWindowClass;
  RegisterClassExW(&window_class);

  font_ = DesignFont(false);
  bold_font_ = DesignFont(true);
  status_caption_ = kInitialStatus;
  // The designed place, which FormCreate overrides; the size is the outer
  // one, frame included.
  window_ =
      CreateWindowExW(0, kWindowClass, engine::Wide(kWindowCaption).c_str(), WS_OVERLAPPEDWINDOW,
                      242, 156, kOuterWidth, kOuterHeight, nullptr, nullptr, instance, this);
  SendMessageW(window_, WM_SETFONT, reinterpret_cast<WPARAM>(font_), FALSE);

  // Created in the order of the window's resource: the label, then the
  // button, which is first (and only) in the tab order.
  lbStatus =
      CreateWindowExW(0, L"STATIC", L"", WS_CHILD | WS_VISIBLE | SS_OWNERDRAW, kStatusRect.left,
                      kStatusRect.top, kStatusRect.right - kStatusRect.left,
                      kStatusRect.bottom - kStatusRect.top, window_, nullptr, instance, nullptr);
  BitBtn1 = CreateWindowExW(
      0, L"BUTTON", engine::Wide(kButtonCaption).c_str(),
      WS_CHILD | WS_VISIBLE | WS_TABSTOP | BS_OWNERDRAW, kButtonRect.left, kButtonRect.top,
      kButtonRect.right - kButtonRect.left, kButtonRect.bottom - kButtonRect.top, window_,
      reinterpret_cast<HMENU>(static_cast<INT_PTR>(kButtonId)), instance, nullptr);
  SetWindowTextW(lbStatus, engine::Wide(status_caption_).c_str());
  for (HWND control : {lbStatus, BitBtn1})
    SendMessageW(control, WM_SETFONT, reinterpret_cast<WPARAM>(bold_font_), FALSE);

  // The run calls these on its own thread; each is done on the window's.
  schema::SetMessageHandlers(
      {[this](const std::string& text) {
         SendMessageW(window_, kShowMessage, 0, reinterpret_cast<LPARAM>(&text));
       },
       [this](const std::string& caption) {
         SendMessageW(window_, kShowStatus, 0, reinterpret_cast<LPARAM>(&caption));
       }});
  schema::SetPasswordHandler([this](const std::string& table, int attempt) {
    PasswordRequest request{&table, attempt, std::nullopt};
    SendMessageW(window_, kAskPassword, 0, reinterpret_cast<LPARAM>(&request));
    return request.answer;
  });

  FormCreate();
  ShowWindow(window_, SW_SHOWNORMAL);
  UpdateWindow(window_);
  SetFocus(BitBtn1);
  FormShow();
}

TForm1::~TForm1() {
  if (run_.joinable()) run_.join();
  schema::SetPasswordHandler({});
  schema::SetMessageHandlers({});
  if (window_ != nullptr) DestroyWindow(window_);
  DeleteObject(bold_font_);
  DeleteObject(font_);
}

void TForm1::FormCreate() {
  RECT r;
  GetWindowRect(window_, &r);
  SetWindowPos(window_, nullptr, r.left, 1, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
  SetWindowPos(window_, nullptr, 1, 1, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
}

void TForm1::FormShow() {}

void TForm1::BitBtn1Click() {
  if (running_.exchange(true)) return;  // one run at a time
  if (run_.joinable()) run_.join();
  SetCursor(LoadCursorW(nullptr, IDC_WAIT));
  run_ = std::thread([this] {
    bool ok = false;
    std::string error;
    try {
      UpdateRun run(Table1, program_folder_);
      run.Execute();
      ok = true;
    } catch (const std::exception& e) {
      error = e.what();
    } catch (...) {
      error = "Unknown error";
    }
    PostMessageW(window_, kRunEnded, ok ? 1 : 0,
                 reinterpret_cast<LPARAM>(new std::string(std::move(error))));
  });
}

bool TForm1::PreTranslate(const MSG& msg) {
  if (msg.message == WM_KEYDOWN && msg.wParam == VK_RETURN && msg.hwnd == BitBtn1) {
    SendMessageW(BitBtn1, BM_CLICK, 0, 0);
    return true;
  }
  return false;
}

void TForm1::ShowStatusNow(const std::string& caption) {
  status_caption_ = caption;
  SetWindowTextW(lbStatus, engine::Wide(caption).c_str());
  // Painted at once: the label, then the whole window.
  InvalidateRect(lbStatus, nullptr, TRUE);
  UpdateWindow(lbStatus);
  RedrawWindow(window_, nullptr, nullptr, RDW_INVALIDATE | RDW_ERASE | RDW_ALLCHILDREN);
  UpdateWindow(window_);
}

void TForm1::RunEnded(bool ok, const std::string& error) {
  if (run_.joinable()) run_.join();
  running_ = false;
  POINT at;
  RECT area;
  GetCursorPos(&at);
  GetWindowRect(window_, &area);
  if (PtInRect(&area, at)) SetCursor(LoadCursorW(nullptr, IDC_ARROW));
  if (ok) {
    DestroyWindow(window_);  // the end of the run closes the program
    return;
  }
  ShowErrorDisplay(window_, error);
}

void TForm1::DrawStatus(const DRAWITEMSTRUCT& item) {
  HDC dc = item.hDC;
  RECT r = item.rcItem;
  FillRect(dc, &r, GetSysColorBrush(COLOR_BTNFACE));
  SetBkMode(dc, TRANSPARENT);
  SetTextColor(dc, kMaroon);
  HGDIOBJ old = SelectObject(dc, bold_font_);
  // Centred on one line; text wider than the label is cut at both ends.
  // An "&" marks the next character (underlined), "&&" shows one "&".
  const std::wstring text = engine::Wide(status_caption_);
  DrawTextW(dc, text.c_str(), static_cast<int>(text.size()), &r,
            DT_CENTER | DT_TOP | DT_SINGLELINE);
  SelectObject(dc, old);
}

void TForm1::DrawButton(const DRAWITEMSTRUCT& item) {
  HDC dc = item.hDC;
  RECT r = item.rcItem;
  const bool pushed = (item.itemState & ODS_SELECTED) != 0;
  const bool focused = (item.itemState & ODS_FOCUS) != 0;
  FillRect(dc, &r, GetSysColorBrush(COLOR_BTNFACE));
  if (focused) {
    // The focused button is the default one: a black outline around it.
    FrameRect(dc, &r, static_cast<HBRUSH>(GetStockObject(BLACK_BRUSH)));
    InflateRect(&r, -1, -1);
  }
  DrawFrameControl(dc, &r, DFC_BUTTON, DFCS_BUTTONPUSH | (pushed ? DFCS_PUSHED | DFCS_FLAT : 0));
  if (pushed) FrameRect(dc, &r, GetSysColorBrush(COLOR_BTNSHADOW));
  RECT text_area = r;
  if (pushed) OffsetRect(&text_area, 1, 1);
  SetBkMode(dc, TRANSPARENT);
  SetTextColor(dc, kBlue);
  HGDIOBJ old = SelectObject(dc, bold_font_);
  const std::wstring caption = engine::Wide(kButtonCaption);
  DrawTextW(dc, caption.c_str(), static_cast<int>(caption.size()), &text_area,
            DT_CENTER | DT_VCENTER | DT_SINGLELINE);
  SelectObject(dc, old);
  if (focused) {
    RECT mark = r;
    InflateRect(&mark, -3, -3);
    DrawFocusRect(dc, &mark);
  }
}

LRESULT CALLBACK TForm1::WindowProc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == WM_NCCREATE) {
    auto* create = reinterpret_cast<CREATESTRUCTW*>(lparam);
    auto* form = static_cast<TForm1*>(create->lpCreateParams);
    form->window_ = window;
    SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(form));
  }
  auto* form = reinterpret_cast<TForm1*>(GetWindowLongPtrW(window, GWLP_USERDATA));
  if (form == nullptr) return DefWindowProcW(window, message, wparam, lparam);
  return form->Handle(window, message, wparam, lparam);
}

LRESULT TForm1::Handle(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  switch (message) {
    case WM_COMMAND:
      if (LOWORD(wparam) == kButtonId && HIWORD(wparam) == BN_CLICKED) BitBtn1Click();
      return 0;
    case WM_DRAWITEM: {
      const auto& item = *reinterpret_cast<const DRAWITEMSTRUCT*>(lparam);
      if (item.hwndItem == lbStatus) DrawStatus(item);
      if (item.hwndItem == BitBtn1) DrawButton(item);
      return TRUE;
    }
    case WM_SETFOCUS:
      SetFocus(BitBtn1);
      return 0;
    case WM_SETCURSOR:
      if (running_ && LOWORD(lparam) == HTCLIENT) {
        SetCursor(LoadCursorW(nullptr, IDC_WAIT));
        return TRUE;
      }
      break;
    case WM_CLOSE:
      if (running_) return 0;  // the run ends first
      DestroyWindow(window);
      return 0;
    case WM_DESTROY:
      window_ = nullptr;
      PostQuitMessage(0);
      return 0;
    case kShowStatus:
      ShowStatusNow(*reinterpret_cast<const std::string*>(lparam));
      return 0;
    case kShowMessage:
      ShowMessageBox(window_, *reinterpret_cast<const std::string*>(lparam));
      return 0;
    case kAskPassword: {
      auto* request = reinterpret_cast<PasswordRequest*>(lparam);
      request->answer = AskTablePassword(window_, *request->table, request->attempt);
      return 0;
    }
    case kRunEnded: {
      std::unique_ptr<std::string> error(reinterpret_cast<std::string*>(lparam));
      RunEnded(wparam == 1, *error);
      return 0;
    }
    default:
      break;
  }
  return DefWindowProcW(window, message, wparam, lparam);
}

}  // namespace app::win32
