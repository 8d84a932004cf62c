#include "shell/trace.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

#include "api/service_api.h"
#include "host.h"

namespace tolvex {
namespace {

// Captures everything written to standard error while it lives.
class StderrCapture {
 public:
  StderrCapture() {
    EXPECT_EQ(::pipe(fds_), 0);
    saved_ = ::dup(STDERR_FILENO);
    ::dup2(fds_[1], STDERR_FILENO);
    reader_ = std::thread([this] {
      char buf[4096];
      ssize_t n;
      while ((n = ::read(fds_[0], buf, sizeof buf)) > 0) text_.append(buf, static_cast<size_t>(n));
    });
  }
  // Restores standard error and returns what was written, split into lines.
  std::vector<std::string> finish() {
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
    ::close(fds_[1]);
    reader_.join();
    ::close(fds_[0]);
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t nl; (nl = text_.find('\n', start)) != std::string::npos; start = nl + 1)
      lines.push_back(text_.substr(start, nl - start));
    if (start < text_.size()) lines.push_back(text_.substr(start));
    return lines;
  }

 private:
  int fds_[2] = {-1, -1};
  int saved_ = -1;
  std::thread reader_;
  std::string text_;
};

// The end-to-end tests wait for lines like "AddScheduledTask: ..." at the start of a line; an
// operation that wrote its line in pieces let another thread's line land in the middle of it.
TEST(TraceLines, LinesOfConcurrentOperationsStayWhole) {
  Host host;
  registerApiOperations(host);
  const Operation* op = host.app().find("UpdateAPIDomainFromJS");
  ASSERT_NE(op, nullptr);
  const std::string domain = "https://api." + std::string(200, 'a') + ".example";

  StderrCapture capture;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 300; ++i) App::invoke(*op, Json::array({domain}));
    });
    threads.emplace_back([] {
      for (int i = 0; i < 300; ++i) traceLine("AddScheduledTask: @every 1s task_count");
    });
  }
  for (auto& t : threads) t.join();
  std::vector<std::string> lines = capture.finish();

  const std::set<std::string> expected = {"UpdateAPIDomainFromJS: " + domain,
                                          "AddScheduledTask: @every 1s task_count"};
  size_t broken = 0;
  for (const auto& line : lines)
    if (!expected.count(line)) ++broken;
  EXPECT_EQ(broken, 0u) << "of " << lines.size() << " lines";
  EXPECT_EQ(lines.size(), 2400u);
}

}  // namespace
}  // namespace tolvex
