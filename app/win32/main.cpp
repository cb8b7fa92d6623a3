// The window program on Windows: its database is the folder it was started
// from (the executable's folder, whatever the working directory).
#include <windows.h>

#include "app/program_folder.h"
#include "app/win32/main_window.h"

int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR, int) {
  app::win32::TForm1 Form1(app::ExecutableFolder());
  MSG msg;
  while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
    if (Form1.PreTranslate(msg)) continue;
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
  return 0;
}
