/*
 * Checks the window rules that turn a settings number, a compositing variable and a minimised flag
 * into a GPU policy, a view transition decision and the steps for bringing a window forward.
 */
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

TEST(WindowOptions, ViewTransitionsOnlyWhenTheWebViewComposites) {
  struct Case {
    GpuPolicy policy;
    const char* env;  // WEBKIT_DISABLE_COMPOSITING_MODE, "" when unset
    bool safe;
  };
  // The variable counts as set for "yes" just as for "1", while the Never policy rules transitions
  // out even with it unset.
  const Case cases[] = {
      {GpuPolicy::Always, "", true},    {GpuPolicy::OnDemand, "", true}, {GpuPolicy::Never, "", false},
      {GpuPolicy::Always, "1", false},  {GpuPolicy::OnDemand, "yes", false},
      {GpuPolicy::Always, "0", true},  // WebKit reads "0" as not set
  };
  for (const auto& c : cases)
    EXPECT_EQ(viewTransitionsSafe(c.policy, c.env), c.safe) << static_cast<int>(c.policy) << " '" << c.env << "'";
}

TEST(WindowOptions, BringingToTheFrontNeverRestoresAMinimisedWindow) {
  EXPECT_TRUE(frontStepsFor(false).show);
  EXPECT_TRUE(frontStepsFor(false).raiseAndFocus);
  // A minimised window still gets the show step; raising and focusing is what is left out.
  EXPECT_TRUE(frontStepsFor(true).show);
  EXPECT_FALSE(frontStepsFor(true).raiseAndFocus);
}
