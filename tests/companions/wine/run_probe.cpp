// Runs one command through the companions' Windows runner and prints what the runner made of
// it: "ok" or "error: <text>", then the output. Usage: run_probe.exe PROGRAM [ARG...]
#include <cstdio>
#include <string>
#include <vector>

#include "windows_process.h"

int wmain(int argc, wchar_t** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: run_probe PROGRAM [ARG...]\n");
    return 2;
  }
  std::vector<std::string> args;
  for (int i = 2; i < argc; ++i) args.push_back(companions::narrow(argv[i]));
  auto result = companions::runProgram(companions::narrow(argv[1]), args, companions::Capture::Combined);
  std::printf("%s\n", result.error ? ("error: " + *result.error).c_str() : "ok");
  std::fputs(result.output.c_str(), stdout);
  return 0;
}
