// The window program: its database is the folder it was started from
// (the executable's folder, whatever the working directory) when that
// folder holds the definition file, as delivered; otherwise (installed,
// started from a menu) the folder dialog asks for it on the first click.
#include <CLI/CLI.hpp>
#include <QApplication>
#include <cstdio>
#include <iostream>
#include <string>

#include "app/program_folder.h"
#include "app/window/main_window.h"
#include "app/window/qt_translation.h"

int main(int argc, char** argv) {
  // --help and --version print and exit, display or not; every other
  // argument is Qt's (-platform, -style, ...).
  CLI::App cli(
      "Brings the tables of the Paradox database in this program's folder up to the "
      "structure its field definition file asks for, in a window. Installed elsewhere, "
      "it asks for the database folder. The terminal program atualiza runs the same update.",
      "AtualizaMerkalo");
  cli.allow_extras();
  cli.set_version_flag("--version", std::string("AtualizaMerkalo ") + AM_VERSION);
  try {
    cli.parse(argc, argv);
  } catch (const CLI::ParseError& error) {
    return cli.exit(error, std::cout, std::cerr);
  }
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
  app::InstallQtPortuguese();
  app::TForm1 Form1(app::ExecutableFolder());
  Form1.SetFolderAsker(&app::AskDatabaseFolder);
  Form1.show();
  return application.exec();
}
