#pragma once
// The OS seam for processes: the host's one way to start children, and what it does to
// processes it may not have started itself.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolvex::platform {

struct ProcessEntry {
  long pid = 0;
  std::string name;  // as the system reports it: "sing-box" on Linux, "sing-box.exe" on Windows
};

std::vector<ProcessEntry> listProcesses();

// Asks the process to terminate, waits `grace`, then kills it. False when it could not be opened.
bool terminateThenKill(long pid, std::chrono::milliseconds grace);

struct Command {
  std::string program;
  std::vector<std::string> args;
  bool operator==(const Command&) const = default;
};

// Runs a command to its end with a hidden window; the result is ignored by the callers that use it.
int runToCompletion(const Command& command);

// Starts a command in a new process group and does not wait for it; the error text when it could
// not start ("fork/exec <program>: <reason>").
std::optional<std::string> startDetached(const Command& command);

// Children. Every child starts in a process group (Linux: a session) of its own, with a hidden
// window on Windows, standard input from the null device and no handle or descriptor but its
// three standard ones. Handles are file descriptors on Linux and HANDLEs on Windows.
using Handle = std::intptr_t;
inline constexpr Handle kNoHandle = -1;

struct Pipe {
  Handle readEnd = kNoHandle;   // stays with the host
  Handle writeEnd = kNoHandle;  // given to the child, closed by the host once it started
};
// A pipe whose ends no other child inherits by accident; the error text on failure.
std::optional<std::string> createPipe(Pipe& pipe);
void closeHandle(Handle handle);
// Reads what is there (up to `size` bytes): the count, 0 at the end of the stream, -1 on error.
long readHandle(Handle handle, char* buffer, size_t size);

struct SpawnRequest {
  std::string program;                          // a path, or a bare name for the program search
  std::vector<std::string> args;
  std::optional<std::vector<std::string>> env;  // "NAME=value" entries; none: the host's own
  Handle stdoutTo = kNoHandle;                  // kNoHandle: the null device
  Handle stderrTo = kNoHandle;
};

struct Spawned {
  long pid = 0;
  std::string error;  // set when the child did not start
};
// Starts the child. The caller must collect it: waitForExit, or reapWhenDone when nobody waits.
Spawned spawnChild(const SpawnRequest& request);

// Waits for the child to end and collects it: its exit code, or the error text of an abnormal end
// ("signal: killed").
struct ExitStatus {
  int code = 0;
  std::string error;
};
ExitStatus waitForExit(long pid);
// Collects the child on its own once it ends, so that it never stays behind as a zombie.
void reapWhenDone(long pid);

// Asks the process (any process, not only the host's children) to end: a console break to its
// process group on Windows, SIGINT to the group whose id is the pid on Linux (to the process
// itself when no such group exists). Waits up to `grace` for it to end, then kills it and answers
// "timeout waiting for process to exit". The error text, or nothing when it ended.
std::optional<std::string> stopProcess(long pid, std::chrono::milliseconds grace);

// The name of the program a process runs, as the user sees it ("sing-box", "sing-box.exe");
// `error` is set when the process does not exist or its name cannot be read.
std::string processName(long pid, std::string& error);

// Decodes GB18030 (code page 54936) into UTF-8; bytes that are no GB18030 become U+FFFD.
std::string gb18030ToUtf8(std::string_view bytes);

// The host's own environment as "NAME=value" entries.
std::vector<std::string> hostEnvironment();

}  // namespace tolvex::platform
