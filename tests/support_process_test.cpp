/*
 * Tests the child-process helper: that a child's exit status, environment and working directory
 * reach the test through its output file, that stop ends a long-running child, and that
 * procCpuSeconds grows for a busy child, not for a sleeping one, and turns negative once the child
 * is reaped.
 */
#include <gtest/gtest.h>

#include "support/child_process.h"

TEST(ChildProcess, ReportsExitStatusAndOutput) {
  const std::string dir = makeTempDir("kelvaro-proc-");
  ChildProcess::Options options;
  options.output_path = dir + "/out.txt";
  options.env = {{"KELVARO_PROBE", "42"}};
  // The lambda copies options and sets cwd, so the script's pwd line prints the temp dir that the
  // last check looks for.
  ChildProcess child({"sh", "-c", "echo probe=$KELVARO_PROBE; pwd; exit 3"}, [&] {
    auto o = options;
    o.cwd = dir;
    return o;
  }());
  const auto status = child.waitFor(std::chrono::seconds(5));
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 3);
  const std::string out = readFile(dir + "/out.txt");
  EXPECT_NE(out.find("probe=42"), std::string::npos) << out;
  EXPECT_NE(out.find(dir), std::string::npos) << out;
}

TEST(ChildProcess, StopEndsAProcessThatWouldRunOn) {
  ChildProcess child({"sleep", "30"}, {});
  EXPECT_TRUE(child.running());
  // The test expects stop to report death by signal 15 (SIGTERM) in the shell's 128-plus-signal
  // form.
  EXPECT_EQ(child.stop(std::chrono::milliseconds(2000)), 128 + 15);
  EXPECT_FALSE(child.running());
}

TEST(ProcCpuSeconds, GrowsWhileAProcessComputesAndNotWhileItSleeps) {
  ChildProcess busy({"sh", "-c", "while :; do :; done"}, {});
  ChildProcess idle({"sleep", "30"}, {});
  const double busy_from = procCpuSeconds(busy.pid());
  const double idle_from = procCpuSeconds(idle.pid());
  ASSERT_GE(busy_from, 0);
  ASSERT_GE(idle_from, 0);
  // The busy loop must gain 0.2 s of processor time within ten seconds.
  EXPECT_TRUE(waitUntil([&] { return procCpuSeconds(busy.pid()) - busy_from >= 0.2; }, std::chrono::seconds(10)))
      << procCpuSeconds(busy.pid()) - busy_from << " s of processor time";
  EXPECT_LT(procCpuSeconds(idle.pid()) - idle_from, 0.05);
  idle.stop();
  EXPECT_LT(procCpuSeconds(idle.pid()), 0) << "a reaped process has no times to read";
}
