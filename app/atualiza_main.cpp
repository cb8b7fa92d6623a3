// The terminal program "atualiza"; see app/command_line.h.
#include <iostream>

#include "app/command_line.h"
#include "app/program_folder.h"

int main(int argc, char** argv) {
  return app::RunCommandLine(argc, argv, std::cout, std::cerr, app::ExecutableFolder());
}
