#include <gtest/gtest.h>

#include "platform/window.h"

using namespace tolvex::platform;

TEST(WindowOptions, GpuPolicyByTheSettingsValue) {
  const std::pair<int, GpuPolicy> cases[] = {
      {0, GpuPolicy::Always}, {1, GpuPolicy::OnDemand}, {2, GpuPolicy::Never},
      {3, GpuPolicy::Always}, {-1, GpuPolicy::Always},  // out of range: the default
  };
  for (const auto& [setting, want] : cases) EXPECT_EQ(gpuPolicyFor(setting), want) << setting;
}

TEST(WindowOptions, BringingToTheFrontNeverRestoresAMinimisedWindow) {
  EXPECT_TRUE(frontStepsFor(false).show);
  EXPECT_TRUE(frontStepsFor(false).raiseAndFocus);
  EXPECT_TRUE(frontStepsFor(true).show);
  EXPECT_FALSE(frontStepsFor(true).raiseAndFocus);
}
