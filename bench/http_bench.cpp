// HTTP operations benchmark: Download of a 200 MB loopback file against the curl program in the
// same run, and Requests round trips per second with 50 calls in flight. The server runs in a
// child process so that its memory and CPU stay out of the host's figures.
//   http_bench [megabytes] [round trips]
#include <httplib.h>

#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <thread>
#include <vector>

#include "host.h"
#include "operations.h"

using namespace tolvex;
using Clock = std::chrono::steady_clock;

extern char** environ;

namespace {

// Serves "/big" (`bytes` long, with a declared length) and "/small" until killed; returns its
// pid and writes its port.
pid_t startServer(long long bytes, int& port) {
  int fds[2];
  if (::pipe(fds) != 0) return -1;
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    static const std::string block(256 * 1024, 'b');
    httplib::Server server;
    server.Get("/big", [bytes](const httplib::Request&, httplib::Response& res) {
      res.set_content_provider(static_cast<size_t>(bytes), "application/octet-stream",
                               [](size_t offset, size_t length, httplib::DataSink& sink) {
                                 (void)offset;
                                 return sink.write(block.data(), std::min(length, block.size()));
                               });
    });
    server.Get("/small", [](const httplib::Request&, httplib::Response& res) {
      // A type the server does not compress: the figure is the client's.
      res.set_content("{\"ok\":true}", "application/octet-stream");
    });
    int p = server.bind_to_any_port("127.0.0.1");
    if (::write(fds[1], &p, sizeof p) != sizeof p) ::_exit(1);
    ::close(fds[1]);
    server.listen_after_bind();
    ::_exit(0);
  }
  ::close(fds[1]);
  if (::read(fds[0], &port, sizeof port) != sizeof port) port = 0;
  ::close(fds[0]);
  return pid;
}

long kibFromStatus(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(field, 0) == 0) return std::stol(line.substr(std::string(field).size()));
  return -1;
}

double secondsOf(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

double cpuSeconds(const timeval& user, const timeval& sys) {
  return static_cast<double>(user.tv_sec + sys.tv_sec) + static_cast<double>(user.tv_usec + sys.tv_usec) / 1e6;
}

double processCpu() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return cpuSeconds(u.ru_utime, u.ru_stime);
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Wall time of one curl download; its CPU time goes to `cpu`.
double runCurl(const std::string& url, const std::string& out, double& cpu) {
  std::vector<std::string> argv = {"curl", "-s", "-o", out, url};
  std::vector<char*> cargv;
  for (auto& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  auto began = Clock::now();
  pid_t pid;
  if (::posix_spawnp(&pid, "curl", nullptr, nullptr, cargv.data(), environ) != 0) return -1;
  int status = 0;
  rusage usage{};
  ::wait4(pid, &status, 0, &usage);
  double wall = secondsOf(Clock::now() - began);
  cpu = cpuSeconds(usage.ru_utime, usage.ru_stime);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
  return wall;
}

}  // namespace

int main(int argc, char** argv) {
  const long long megabytes = argc > 1 ? std::atoll(argv[1]) : 200;
  const int roundTrips = argc > 2 ? std::atoi(argv[2]) : 20000;
  const long long bytes = megabytes * 1000 * 1000;

  int port = 0;
  pid_t server = startServer(bytes, port);
  if (server <= 0 || port <= 0) {
    std::cerr << "http_bench: cannot start the loopback server\n";
    return 1;
  }
  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  const auto dir = std::filesystem::temp_directory_path() / ("tolvex-http-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string target = (dir / "download.bin").string();

  // The trace lines would flood the terminal; keep the figures only.
  std::fflush(stderr);
  int savedStderr = ::dup(2);
  std::FILE* devnull = std::fopen("/dev/null", "w");
  ::dup2(::fileno(devnull), 2);

  // The operations as the interface reaches them: by name from the host's table.
  Host host;
  registerOperations(host);
  std::atomic<long long> progressEvents{0};
  host.channel().addEventSink([&](const std::string&) { ++progressEvents; });
  const Operation* download = host.app().find("Download");
  const Operation* requests = host.app().find("Requests");
  const Json options = {{"Proxy", ""}, {"Insecure", false}, {"Timeout", 1200}, {"CancelId", ""}, {"FileField", ""}};

  // Warm up: libcurl and its TLS library load on the first call, not during the measurement.
  App::invoke(*requests, Json::array({"GET", base + "/small", Json::object(), "", options}));

  // Alternate the two so that neither gets a warmer cache. Wall times swing with the machine's
  // load; CPU time per download is the steadier comparison.
  constexpr int kRounds = 5;
  std::vector<double> curlWall, curlCpu, oursWall, oursCpu;
  long rssBefore = kibFromStatus("VmRSS:");
  long peakGrowth = 0;
  bool ok = true;
  for (int round = 0; round < kRounds && ok; ++round) {
    double cpu = 0;
    double c = runCurl(base + "/big", target, cpu);
    if (c < 0 || std::filesystem::file_size(target) != static_cast<uintmax_t>(bytes)) ok = false;
    curlWall.push_back(c);
    curlCpu.push_back(cpu);
    std::filesystem::remove(target);

    auto began = Clock::now();
    double cpuBefore = processCpu();
    CallOutcome r = App::invoke(*download, Json::array({base + "/big", target, Json::object(), "progress", options}));
    oursWall.push_back(secondsOf(Clock::now() - began));
    oursCpu.push_back(processCpu() - cpuBefore);
    if (!r.ok || r.value["flag"] != true || std::filesystem::file_size(target) != static_cast<uintmax_t>(bytes)) ok = false;
    peakGrowth = std::max(peakGrowth, kibFromStatus("VmHWM:") - rssBefore);
    std::filesystem::remove(target);
  }

  // Round trips: 50 callers, each with its own client per call, as the interface's calls arrive.
  std::atomic<int> next{0}, failures{0};
  auto began = Clock::now();
  std::vector<std::thread> callers;
  for (int i = 0; i < 50; ++i)
    callers.emplace_back([&] {
      const Json args = Json::array({"GET", base + "/small", Json::object(), "", options});
      while (next.fetch_add(1) < roundTrips) {
        CallOutcome r = App::invoke(*requests, args);
        if (!r.ok || r.value["status"] != 200) ++failures;
      }
    });
  for (auto& t : callers) t.join();
  double rpsTime = secondsOf(Clock::now() - began);

  std::fflush(stderr);
  ::dup2(savedStderr, 2);
  ::kill(server, SIGTERM);
  ::waitpid(server, nullptr, 0);
  std::filesystem::remove_all(dir);
  if (!ok || failures.load() > 0) {
    std::cerr << "http_bench: a transfer failed (" << failures.load() << " failed round trips)\n";
    return 1;
  }

  const double mb = static_cast<double>(bytes) / 1e6;
  const double ours = median(oursWall), theirs = median(curlWall);
  std::printf("Download of %lld MB over loopback (median of %d): %.0f MB/s; curl %.0f MB/s; ratio %.1f%%\n", megabytes,
              kRounds, mb / ours, mb / theirs, 100.0 * theirs / ours);
  std::printf("Download CPU time (median): %.2f s; curl %.2f s\n", median(oursCpu), median(curlCpu));
  std::printf("Download memory: peak RSS grew by %ld KiB during the downloads; %lld progress events each\n",
              peakGrowth, progressEvents.load() / kRounds);
  std::printf("Requests round trips, 50 in flight: %.0f/s (%d calls in %.2f s)\n", roundTrips / rpsTime, roundTrips,
              rpsTime);
  return 0;
}
