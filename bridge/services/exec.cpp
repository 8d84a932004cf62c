/*
 * Runs other programs for the interface, in one of two ways. Exec blocks until the child has
 * finished and returns its whole output, while ExecBackground returns the process id at once and
 * sends output as events. Both resolve the program and build its environment through the same
 * helpers. In the background case two detached threads, one per stream, share a Streams object
 * whose counter decides which of them reports the end. ProcessInfo and KillProcess work on a
 * process id, such as the one ExecBackground returned.
 */
#include "services/exec.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <memory>
#include <thread>

#include "host.h"
#include "platform/processes.h"
#include "shell/debug_log.h"
#include "shell/env.h"
#include "shell/paths.h"
#include "shell/trace.h"

namespace tolvex {
namespace {

// Only ENOENT counts as missing. A failure such as a denied folder becomes OtherError, so
// ExecBackground still tries to start the program and reports what the spawn says.
PathCheck checkPath(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) return PathCheck::Exists;
  return errno == ENOENT ? PathCheck::NotFound : PathCheck::OtherError;
}

std::string resolveProgram(const std::string& path) { return chooseProgram(path, GetPath(path), checkPath(GetPath(path))); }

std::vector<std::string> environmentFor(const std::string& program, const ExecOptions& options) {
  const std::string& os = Environment::get().record().os;
  return childEnvironment(os, options.env, platform::hostEnvironment(), isCoreProgram(os, program));
}

// A string is taken without its JSON quotes and null becomes empty text; everything else keeps its
// JSON form, so 8080 becomes "8080" and true becomes "true".
std::string valueText(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_null()) return "";
  return v.dump();
}

// One background child's output: each reader thread splits its stream into lines and hands on
// the lines of each read as one run (one debug-log write, one bridge message); the reader that
// finishes last plays the end watcher, so the end event follows every output event.
struct Streams {
  long pid = 0;
  std::string outEvent, endEvent;
  ExecEvents events;
  // Must equal the number of reader threads ExecBackground starts, one for stdout and one for
  // stderr.
  std::atomic<int> open{2};

  // Runs on its own thread until the stream ends. The splitter's callback only collects lines in
  // `run`, and handOn sends them after each read, so a read that completes no line sends nothing.
  void read(platform::Handle handle, const char* tag) {
    const std::string prefix = std::string("[") + tag + " PID:" + std::to_string(pid) + "] ";
    std::vector<std::string> run;
    LineSplitter lines([&](std::string_view line) { run.emplace_back(line); });
    auto handOn = [&] {
      if (run.empty()) return;
      // The log is written first because the next call moves the lines away; clear() then makes
      // the moved-from vector usable again.
      ForceSaveLogLines(prefix, run);
      events.lines(outEvent, std::move(run));
      run.clear();
    };
    std::vector<char> buffer(1 << 16);
    for (;;) {
      long n = platform::readHandle(handle, buffer.data(), buffer.size());
      if (n <= 0) break;  // the end of the stream or a read error
      lines.feed({buffer.data(), static_cast<size_t>(n)});
      handOn();
    }
    // Finishing the splitter can still add to `run`, so handOn is needed once more.
    lines.finish();
    handOn();
    platform::closeHandle(handle);
    // fetch_sub returns the count before the subtraction, so the reader that sees 1 is the last.
    // Both readers have handed on all their lines by then. The end is taken from the streams
    // closing, not from an exit status.
    if (open.fetch_sub(1) == 1) {
      ForceSaveLog("Процесс PID:" + std::to_string(pid) + " завершился");
      if (!endEvent.empty()) events.end(endEvent);
    }
  }
};

}  // namespace

// Options that are absent or of the wrong type are ignored and keep their defaults, so a null
// argument gives plain ExecOptions.
ExecOptions execOptionsFromJson(const Json& options) {
  ExecOptions out;
  if (!options.is_object()) return out;
  if (auto c = options.find("convert"); c != options.end() && c->is_boolean()) out.convert = c->get<bool>();
  if (auto e = options.find("env"); e != options.end() && e->is_object())
    for (const auto& [name, value] : e->items()) out.env.emplace_back(name, valueText(value));
  return out;
}

FlagResult Exec(const std::string& path, const std::vector<std::string>& args, const ExecOptions& options) {
  traceLine("Exec: " + path + " " + formatArgs(args) + " " + formatExecOptions(options.convert, options.env));
  const std::string program = resolveProgram(path);
  platform::Pipe pipe;
  if (auto err = platform::createPipe(pipe)) return FlagResult::fail(*err);
  // One pipe for both streams keeps their bytes interleaved as the child wrote them.
  platform::Spawned child =
      platform::spawnChild({program, args, environmentFor(program, options), pipe.writeEnd, pipe.writeEnd});
  // The parent must drop its own write end, or the read loop would never see the end of the
  // stream.
  platform::closeHandle(pipe.writeEnd);
  if (!child.error.empty()) {
    platform::closeHandle(pipe.readEnd);
    return FlagResult::fail(child.error);
  }
  std::string output;
  std::vector<char> buffer(1 << 16);
  // Reading comes before waiting: a child that fills the pipe would block, and waiting for it
  // first would hang both sides.
  for (long n; (n = platform::readHandle(pipe.readEnd, buffer.data(), buffer.size())) > 0;)
    output.append(buffer.data(), static_cast<size_t>(n));
  platform::closeHandle(pipe.readEnd);
  platform::ExitStatus status = platform::waitForExit(child.pid);
  if (!status.error.empty()) return FlagResult::fail(status.error);
  // On a nonzero exit the collected output is dropped and the caller gets only the code, as in
  // "exit status 2".
  if (status.code != 0) return FlagResult::fail("exit status " + std::to_string(status.code));
  // Converting the whole output at once keeps a multibyte character intact even when two reads
  // split it.
  return FlagResult::ok(options.convert ? platform::gb18030ToUtf8(output) : output);
}

// Success means the child was started, not that it succeeded, and events may arrive before the
// caller has the process id. endEvent is sent only when outEvent is given too, since the reader
// threads send it.
FlagResult ExecBackground(const std::string& path, const std::vector<std::string>& args,
                          const std::string& outEvent, const std::string& endEvent, const ExecOptions& options,
                          const ExecEvents& events) {
  const std::string program = resolveProgram(path);
  if (checkPath(program) == PathCheck::NotFound) {
    std::string text = "Error: Executable file not found: " + program;
    ForceSaveLog(text);
    return FlagResult::fail(text);
  }
  const auto& rec = Environment::get().record();
  std::vector<std::string> childArgs = args;
  if (isCoreProgram(rec.os, program)) {
    auto rewritten = rewriteCoreArguments(rec.os, args, Paths::appData());
    for (const auto& [from, to] : rewritten.changes) ForceSaveLog("Transformed argument path: " + from + " -> " + to);
    childArgs = std::move(rewritten.args);
  }
  platform::SpawnRequest request{program, childArgs, environmentFor(program, options)};
  platform::Pipe out, err;
  if (!outEvent.empty()) {
    // Without an output event the child writes to the null device: unread pipes would fill up
    // and stop it.
    if (auto e = platform::createPipe(out)) {
      ForceSaveLog("Error creating stdout pipe: " + *e);
      return FlagResult::fail(*e);
    }
    if (auto e = platform::createPipe(err)) {
      ForceSaveLog("Error creating stderr pipe: " + *e);
      for (auto h : {out.readEnd, out.writeEnd}) platform::closeHandle(h);
      return FlagResult::fail(*e);
    }
    // Room for a burst of output (up to the system's limit, 1 MiB by default) while the reader
    // is not scheduled, so the child goes on writing; failing that, the default size serves.
#ifdef F_SETPIPE_SZ
    for (auto h : {out.readEnd, err.readEnd}) ::fcntl(static_cast<int>(h), F_SETPIPE_SZ, 1 << 20);
#endif
    request.stdoutTo = out.writeEnd;
    request.stderrTo = err.writeEnd;
  }
  platform::Spawned child = platform::spawnChild(request);
  // The child holds its own copies of the write ends; keeping these open would stop the readers
  // from ever reaching the end.
  platform::closeHandle(out.writeEnd);
  platform::closeHandle(err.writeEnd);
  if (!child.error.empty()) {
    platform::closeHandle(out.readEnd);
    platform::closeHandle(err.readEnd);
    ForceSaveLog("Error starting process: " + child.error);
    return FlagResult::fail(child.error);
  }
  platform::reapWhenDone(child.pid);
  if (!outEvent.empty()) {
    // Each thread's lambda holds a share, so the object lives until the later reader is done. Its
    // fields are filled before either thread starts and need no lock.
    auto streams = std::make_shared<Streams>();
    streams->pid = child.pid;
    streams->outEvent = outEvent;
    streams->endEvent = endEvent;
    streams->events = events;
    std::thread([streams, h = out.readEnd] { streams->read(h, "STDOUT"); }).detach();
    std::thread([streams, h = err.readEnd] { streams->read(h, "STDERR"); }).detach();
  }
  return FlagResult::ok(std::to_string(child.pid));
}

FlagResult ProcessInfo(long long pid) {
  std::string error;
  std::string name = platform::processName(static_cast<long>(pid), error);
  return error.empty() ? FlagResult::ok(name) : FlagResult::fail(error);
}

FlagResult KillProcess(long long pid, std::chrono::milliseconds grace) {
  auto error = platform::stopProcess(static_cast<long>(pid), grace);
  return error ? FlagResult::fail(*error) : FlagResult::ok();
}

namespace {
// A missing or null argument means an empty list, but another non-list value throws, counting from
// one: index 1 is reported as "argument 2".
std::vector<std::string> argList(const Json& args, size_t index) {
  std::vector<std::string> out;
  if (!args.is_array() || index >= args.size() || args[index].is_null()) return out;
  if (!args[index].is_array()) throw OperationError("argument " + std::to_string(index + 1) + ": expected a list of text");
  for (const auto& a : args[index]) out.push_back(valueText(a));
  return out;
}
Json argAt(const Json& args, size_t index) {
  return args.is_array() && index < args.size() ? args[index] : Json();
}
}  // namespace

void registerExecOperations(Host& host) {
  App& app = host.app();
  app.add("Exec", [](const Json& a) {
    return Exec(argString(a, 0), argList(a, 1), execOptionsFromJson(argAt(a, 2))).toJson();
  });
  app.add("ExecBackground", [&host](const Json& a) {
    // These callbacks keep a reference to the host and run on the detached reader threads, so the
    // host must outlive every background child's output.
    ExecEvents events{[&host](const std::string& name,
                              std::vector<std::string> lines) { host.channel().emitEach(name, std::move(lines)); },
                      [&host](const std::string& name) { host.emit(name); }};
    return ExecBackground(argString(a, 0), argList(a, 1), argString(a, 2), argString(a, 3),
                          execOptionsFromJson(argAt(a, 4)), events)
        .toJson();
  });
  app.add("ProcessInfo", [](const Json& a) { return ProcessInfo(argInt(a, 0)).toJson(); });
  app.add("KillProcess", [](const Json& a) { return KillProcess(argInt(a, 0)).toJson(); });
}

}  // namespace tolvex
