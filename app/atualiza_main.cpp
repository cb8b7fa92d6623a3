// The terminal program "atualiza"; see app/command_line.h.
#include <filesystem>
#include <iostream>
#include <string>
#include <system_error>
#include <vector>

#include "app/command_line.h"
#include "app/platform.h"

int main(int argc, char** argv) {
  // Arguments as the engine takes paths and names (Windows-1252 on Windows).
  const std::vector<std::string> arguments = app::TerminalArguments(argc, argv);
  std::vector<const char*> pointers;
  for (const std::string& argument : arguments) pointers.push_back(argument.c_str());
  pointers.push_back(nullptr);
  // Like other administrators' tools it works on the working folder unless
  // told otherwise.
  std::error_code error;
  const std::filesystem::path here = std::filesystem::current_path(error);
  return app::RunCommandLine(static_cast<int>(arguments.size()), pointers.data(), std::cout,
                             std::cerr, error ? "." : here.string());
}
