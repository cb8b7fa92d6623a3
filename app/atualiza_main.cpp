// The terminal program "atualiza"; see app/command_line.h.
#include <filesystem>
#include <iostream>
#include <system_error>

#include "app/command_line.h"

int main(int argc, char** argv) {
  // Like other administrators' tools it works on the working folder unless
  // told otherwise.
  std::error_code error;
  const std::filesystem::path here = std::filesystem::current_path(error);
  return app::RunCommandLine(argc, argv, std::cout, std::cerr, error ? "." : here.string());
}
