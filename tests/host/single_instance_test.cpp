/*
 * Checks the lock that lets one process per id run and passes a later start's arguments to the
 * holder. The tests work through SingleInstanceLock::acquire: a non-null result means this start
 * goes on running, null means its arguments were handed over. A random id for each lock name keeps
 * the tests apart from one another. The last test forks a process that takes the name under
 * another uid, and two pipes order the steps: the child reports that it listens, then how many
 * bytes it received.
 */
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <regex>

#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include "shell/single_instance.h"

using namespace tolvex;

TEST(SingleInstance, ASecondStartHandsItsArgumentsOver) {
  const std::string id = "test-" + randomUuidV4();
  std::mutex m;
  std::condition_variable cv;
  std::vector<SecondLaunch> received;
  // m, cv and received are declared before first, so they outlive the lock object and the callback
  // that refers to them.
  auto first = SingleInstanceLock::acquire(id, {{"first"}, "/a"}, [&](SecondLaunch l) {
    std::lock_guard g(m);
    received.push_back(std::move(l));
    cv.notify_all();
  });
  ASSERT_NE(first, nullptr);

  auto second = SingleInstanceLock::acquire(id, {{"tolvex://import?x=1", "--dev"}, "/b"}, [](SecondLaunch) {});
  EXPECT_EQ(second, nullptr);  // handed over: the caller ends with status 0

  std::unique_lock l(m);
  // The predicate is tested before sleeping, so a delivery that came earlier is not missed. The
  // assertion also keeps received[0] from being read on an empty vector.
  ASSERT_TRUE(cv.wait_for(l, std::chrono::seconds(5), [&] { return !received.empty(); }));
  EXPECT_EQ(received[0].args, (std::vector<std::string>{"tolvex://import?x=1", "--dev"}));
  EXPECT_EQ(received[0].workingDir, "/b");
}

TEST(SingleInstance, TheLockIsFreeAgainWhenItsHolderGoes) {
  const std::string id = "test-" + randomUuidV4();
  auto first = SingleInstanceLock::acquire(id, {}, [](SecondLaunch) {});
  ASSERT_NE(first, nullptr);
  first.reset();
  auto again = SingleInstanceLock::acquire(id, {}, [](SecondLaunch) {});
  EXPECT_NE(again, nullptr);
}

TEST(SingleInstance, DifferentIdsDoNotMeet) {
  auto a = SingleInstanceLock::acquire("test-" + randomUuidV4(), {}, [](SecondLaunch) {});
  auto b = SingleInstanceLock::acquire("test-" + randomUuidV4(), {}, [](SecondLaunch) {});
  EXPECT_NE(a, nullptr);
  EXPECT_NE(b, nullptr);
}

TEST(SingleInstance, UuidVersion4Form) {
  // The third group starts with the version digit 4. The fourth starts with the variant bits 10,
  // which leaves 8 (1000) to b (1011).
  std::regex form("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  std::string a = randomUuidV4(), b = randomUuidV4();
  EXPECT_TRUE(std::regex_match(a, form)) << a;
  EXPECT_NE(a, b);
}

// Another local user binds the lock's name first (abstract socket names have no permissions).
// A start must not hand its arguments to that user; it runs as an ordinary instance instead.
TEST(SingleInstance, ArgumentsNeverGoToAHolderOfAnotherUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to listen as another user";
  const std::string id = "test-" + randomUuidV4();
  const std::string name = singleInstanceSocketName(id);  // the name our user's starts look for

  int ready[2], report[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(report), 0);
  pid_t squatter = ::fork();
  ASSERT_GE(squatter, 0);
  // The child leaves through _exit, so it never runs the test framework's own shutdown; each exit
  // code from 2 to 5 marks the step that failed. The group is changed before the user, because
  // after setuid the process may no longer change its group.
  if (squatter == 0) {
    // The other user: listen on our name, count what one connection delivers.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    name.copy(addr.sun_path + 1, name.size());
    // An abstract name starts with a zero byte, which addr{} leaves at sun_path[0], and its length
    // is part of the name. Passing sizeof addr would bind a longer name that no start looks for.
    socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd, 4) != 0) ::_exit(3);
    char one = 1;
    if (::write(ready[1], &one, 1) != 1) ::_exit(4);
    int client = ::accept(fd, nullptr, nullptr);
    long total = 0;
    char buf[4096];
    ssize_t n;
    while (client >= 0 && (n = ::read(client, buf, sizeof buf)) > 0) total += n;
    if (::write(report[1], &total, sizeof total) != sizeof total) ::_exit(5);
    ::_exit(0);
  }
  ::close(ready[1]);
  ::close(report[1]);
  char byte = 0;
  // If the child exits early, the last write end of the pipe closes and this read returns 0
  // instead of blocking.
  ASSERT_EQ(::read(ready[0], &byte, 1), 1) << "the other user could not listen";

  testing::internal::CaptureStderr();
  auto lock = SingleInstanceLock::acquire(id, {{"vless://secret-key@host:443"}, "/a"}, [](SecondLaunch) {});
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(lock, nullptr);  // runs on its own rather than leaving
  EXPECT_NE(err.find("single-instance lock: held by another user (uid 65534)"), std::string::npos) << err;

  // The child reports only after its connection has ended, so the count is final. Starting at -1
  // keeps a failed read from passing as 0 bytes.
  long delivered = -1;
  EXPECT_EQ(::read(report[0], &delivered, sizeof delivered), static_cast<ssize_t>(sizeof delivered));
  EXPECT_EQ(delivered, 0) << "the arguments reached the other user";
  int status = 0;
  ::waitpid(squatter, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  ::close(ready[0]);
  ::close(report[0]);
}
