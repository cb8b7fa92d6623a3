// TForm1 on Windows: the program's one window as a native Win32 window, the
// same window as on Linux (app/window/main_window.h): a bit button
// "Atualizar" that starts the update run and a status label that shows the
// definition being worked on.
//
//   +-- Atualiza Merkalo -------------------+   outer 348 x 157 with the
//   |          [   Atualizar   ]            |   sizeable frame, at 1, 1
//   |                                       |
//   |     CLIENTES - NOME - A - 40          |   lbStatus, maroon, centred
//   +---------------------------------------+
//
// The run works on a thread of its own, so the window keeps repainting and
// shows the busy cursor meanwhile. What the run shows (status captions,
// message boxes, the password box) is handed to the window's thread and
// shown there, the run waiting until it is done; a second press, and
// closing the window, are ignored until the run ends. A run that reaches
// its end closes the window; one that an error ends shows the error
// display and leaves the window open.
#pragma once

#include <windows.h>

#include <atomic>
#include <string>
#include <thread>

#include "schema/engine_interface.h"

namespace app::win32 {

class TForm1 {
 public:
  // `program_folder` (ending in a separator) is the database folder. The
  // window is created and shown; while it exists it receives the program's
  // status captions, shows its message boxes and asks for the passwords of
  // encrypted tables.
  explicit TForm1(std::string program_folder);
  ~TForm1();
  TForm1(const TForm1&) = delete;
  TForm1& operator=(const TForm1&) = delete;

  HWND handle() const { return window_; }
  // A message of the loop meant for the window's keyboard handling: Return
  // presses the focused button (as Space does). True when it was handled.
  bool PreTranslate(const MSG& msg);

  HWND BitBtn1 = nullptr;   // owned by the window
  schema::TTable Table1;    // pointed at the database folder by each run
  HWND lbStatus = nullptr;  // owned by the window

  // Starts one whole update run (unless one is running).
  void BitBtn1Click();
  void FormShow();
  // Places the window one pixel from the top-left corner of the screen.
  void FormCreate();

  // The designed outer size, frame included, and the controls' places in
  // the client area.
  static constexpr int kOuterWidth = 348;
  static constexpr int kOuterHeight = 157;
  static constexpr RECT kStatusRect = {8, 80, 8 + 316, 80 + 17};
  static constexpr RECT kButtonRect = {103, 17, 103 + 122, 17 + 29};

 private:
  static LRESULT CALLBACK WindowProc(HWND window, UINT message, WPARAM wparam, LPARAM lparam);
  LRESULT Handle(HWND window, UINT message, WPARAM wparam, LPARAM lparam);
  void DrawStatus(const DRAWITEMSTRUCT& item);
  void DrawButton(const DRAWITEMSTRUCT& item);
  void ShowStatusNow(const std::string& caption);
  void RunEnded(bool ok, const std::string& error);

  std::string program_folder_;
  std::string status_caption_;  // Windows-1252
  HWND window_ = nullptr;
  HFONT font_ = nullptr;       // the window's: MS Sans Serif, height -11
  HFONT bold_font_ = nullptr;  // the label's and the button's
  std::thread run_;
  std::atomic<bool> running_{false};
};

}  // namespace app::win32
