// The window program: its database is the folder it was started from
// (the executable's folder, whatever the working directory).
#include <QApplication>

#include "app/main_window.h"
#include "app/program_folder.h"

int main(int argc, char** argv) {
  QApplication application(argc, argv);
  app::TForm1 Form1(app::ExecutableFolder());
  Form1.show();
  return application.exec();
}
