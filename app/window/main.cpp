// The window program: its database is the folder it was started from
// (the executable's folder, whatever the working directory) when that
// folder holds the definition file, as delivered; otherwise (installed,
// started from a menu) the folder dialog asks for it on the first click.
#include <QApplication>
#include <cstdio>

#include "app/program_folder.h"
#include "app/window/main_window.h"

int main(int argc, char** argv) {
  // The window is laid out in screen pixels at its designed 96-dpi metrics
  // and is not scaled to the screen's pixel density.
  if (qEnvironmentVariableIsEmpty("QT_ENABLE_HIGHDPI_SCALING"))
    qputenv("QT_ENABLE_HIGHDPI_SCALING", "0");
  // Without a display Qt would abort over its platform plugin; say it plainly.
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM") && qEnvironmentVariableIsEmpty("DISPLAY") &&
      qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY")) {
    std::fprintf(stderr,
                 "AtualizaMerkalo: no display to open the window on (DISPLAY and WAYLAND_DISPLAY "
                 "are not set); the terminal program atualiza runs the same update.\n");
    return 1;
  }
  QApplication application(argc, argv);
  app::TForm1 Form1(app::ExecutableFolder());
  Form1.SetFolderAsker(&app::AskDatabaseFolder);
  Form1.show();
  return application.exec();
}
