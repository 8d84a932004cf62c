// The Linux half of the code-signature check: Debian's osslsigncode verifies the Authenticode
// signature against the system's CA bundle (plus a dev-mode extra CA) and prints the signer.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "shell/code_signature.h"
#include "shell/files_util.h"

extern char** environ;

namespace tolvex::platform {
namespace {

constexpr const char* kSystemBundle = "/etc/ssl/certs/ca-certificates.crt";

struct Captured {
  int exitCode = -1;
  std::string output;
  std::string error;  // the program could not be run
};

// Runs a program with stdout and stderr into one pipe and waits for it.
Captured runCaptured(const std::vector<std::string>& argv) {
  Captured result;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    result.error = std::strerror(errno);
    return result;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  int rc = ::posix_spawnp(&pid, argv[0].c_str(), &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  if (rc != 0) {
    ::close(fds[0]);
    result.error = argv[0] + ": " + std::strerror(rc);
    return result;
  }
  char buffer[4096];
  for (;;) {
    ssize_t n = ::read(fds[0], buffer, sizeof buffer);
    if (n > 0) {
      result.output.append(buffer, static_cast<size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  ::close(fds[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

// A temporary file removed with the object.
struct TempBundle {
  std::string path;
  ~TempBundle() {
    if (!path.empty()) ::unlink(path.c_str());
  }
};

}  // namespace

SignatureInfo inspectCodeSignature(const std::string& file, const SignatureOptions& options) {
  SignatureInfo info;
  std::error_code ec;
  if (!std::filesystem::is_regular_file(file, ec)) {
    info.error = "the file " + file + " cannot be read";
    return info;
  }
  // osslsigncode takes one CA file: with an extra root, hand it the system bundle and that root together.
  std::string caFile = kSystemBundle;
  TempBundle bundle;
  if (!options.extraCaFile.empty()) {
    auto extra = readWholeFile(options.extraCaFile);
    if (!extra) {
      info.error = "the extra CA file cannot be read: " + extra.error();
      return info;
    }
    auto system = readWholeFile(kSystemBundle);
    std::string text = (system ? *system + "\n" : std::string()) + *extra;
    std::string tmpl = (std::filesystem::temp_directory_path() / "tolvex-ca-XXXXXX").string();
    int fd = ::mkstemp(tmpl.data());
    if (fd < 0) {
      info.error = std::string("cannot write the CA bundle: ") + std::strerror(errno);
      return info;
    }
    ::close(fd);
    bundle.path = tmpl;
    if (auto err = writeFileWithMode(bundle.path, text, 0600)) {
      info.error = "cannot write the CA bundle: " + *err;
      return info;
    }
    caFile = bundle.path;
  }
  Captured run = runCaptured({"osslsigncode", "verify", "-CAfile", caFile, "-in", file});
  if (!run.error.empty()) {
    info.error = "osslsigncode could not be run (" + run.error + ")";
    return info;
  }
  return parseOsslsigncodeVerify(run.exitCode, run.output);
}

}  // namespace tolvex::platform
