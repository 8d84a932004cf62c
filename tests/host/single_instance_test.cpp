#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <regex>

#include "shell/single_instance.h"

using namespace tolvex;

TEST(SingleInstance, ASecondStartHandsItsArgumentsOver) {
  const std::string id = "test-" + randomUuidV4();
  std::mutex m;
  std::condition_variable cv;
  std::vector<SecondLaunch> received;
  auto first = SingleInstanceLock::acquire(id, {{"first"}, "/a"}, [&](SecondLaunch l) {
    std::lock_guard g(m);
    received.push_back(std::move(l));
    cv.notify_all();
  });
  ASSERT_NE(first, nullptr);

  auto second = SingleInstanceLock::acquire(id, {{"tolvex://import?x=1", "--dev"}, "/b"}, [](SecondLaunch) {});
  EXPECT_EQ(second, nullptr);  // handed over: the caller ends with status 0

  std::unique_lock l(m);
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
  std::regex form("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  std::string a = randomUuidV4(), b = randomUuidV4();
  EXPECT_TRUE(std::regex_match(a, form)) << a;
  EXPECT_NE(a, b);
}
