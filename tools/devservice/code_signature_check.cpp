// code_signature_check <file> <expected signer>: the Windows signature check from the command
// line. Prints "ok" or the refusal and exits 0 or 1.
#include <windows.h>

#include <cstdio>
#include <string>

#include "shell/code_signature.h"

namespace {
std::string narrow(const wchar_t* text) {
  int size = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  std::string out(size > 0 ? size - 1 : 0, '\0');
  WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), size, nullptr, nullptr);
  return out;
}
}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: code_signature_check <file> <expected signer>\n");
    return 2;
  }
  auto refusal = tolvex::verifyCodeSignature(narrow(argv[1]), narrow(argv[2]));
  std::printf("%s\n", refusal ? refusal->c_str() : "ok");
  return refusal ? 1 : 0;
}
