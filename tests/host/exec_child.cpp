// A child program for the process tests: each mode writes one kind of output.
//   exec_child MODE [ARG...]
#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

extern char** environ;

namespace {

void put(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n <= 0) std::_Exit(3);
    done += static_cast<size_t>(n);
  }
}

void onSignal(int) {
  put(1, "got SIGINT\n");
  std::_Exit(0);
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "crlf") {
    put(1, "a\r\nb");
  } else if (mode == "stderr-only") {
    put(2, "first\nsecond\n");
  } else if (mode == "empty-line") {
    put(1, "one\n\nthree\n");
  } else if (mode == "interleave") {
    put(1, "1\n");
    put(2, "2\n");
    put(1, "3\n");
  } else if (mode == "long-line") {
    put(1, std::string(100 * 1024, 'x') + "\nafter one\nafter two\n");
  } else if (mode == "many") {
    // many N: N short numbered lines, written in large blocks.
    long n = argc > 2 ? std::atol(argv[2]) : 0;
    std::string block;
    for (long i = 0; i < n; ++i) {
      block += "line " + std::to_string(i) + "\n";
      if (block.size() > 60000) {
        put(1, block);
        block.clear();
      }
    }
    put(1, block);
  } else if (mode == "grandchild") {
    // The grandchild keeps both streams open for a while after this process has ended.
    if (::fork() == 0) {
      ::usleep(static_cast<useconds_t>(std::atoi(argc > 2 ? argv[2] : "500")) * 1000);
      put(1, "grandchild done\n");
      std::_Exit(0);
    }
    put(1, "parent " + std::to_string(::getpid()) + "\n");
  } else if (mode == "args-env") {
    for (int i = 2; i < argc; ++i) put(1, std::string("arg ") + argv[i] + "\n");
    for (char** e = environ; *e; ++e) put(1, std::string("env ") + *e + "\n");
  } else if (mode == "exit") {
    put(1, "some output\n");
    return std::atoi(argc > 2 ? argv[2] : "1");
  } else if (mode == "gb18030") {
    put(1, "\xD6\xD0\xCE\xC4 ok\n");  // "中文 ok"
  } else if (mode == "fds") {
    // The descriptors this process got, besides the one listing them.
    DIR* d = ::opendir("/proc/self/fd");
    std::string out;
    while (dirent* e = ::readdir(d))
      if (e->d_name[0] != '.' && std::atoi(e->d_name) != ::dirfd(d)) out += std::string(e->d_name) + " ";
    ::closedir(d);
    put(1, out + "\n");
  } else if (mode == "group") {
    put(1, "pid " + std::to_string(::getpid()) + " pgid " + std::to_string(::getpgid(0)) + " sid " +
               std::to_string(::getsid(0)) + "\n");
  } else if (mode == "wait-int") {
    // Ends on SIGINT, saying so.
    ::signal(SIGINT, onSignal);
    put(1, "ready\n");
    for (;;) ::pause();
  } else if (mode == "ignore-int") {
    ::signal(SIGINT, SIG_IGN);
    put(1, "ready\n");
    long ms = argc > 2 ? std::atol(argv[2]) : 600000;
    ::usleep(static_cast<useconds_t>(ms) * 1000);
  } else if (mode == "flood") {
    // A lot of output, for the null device.
    std::string block(1 << 16, 'z');
    for (int i = 0; i < 64; ++i) put(1, block);
    put(1, "\n");
  } else {
    std::fprintf(stderr, "unknown mode %s\n", mode.c_str());
    return 2;
  }
  return 0;
}
