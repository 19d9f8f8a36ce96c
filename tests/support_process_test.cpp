#include <gtest/gtest.h>

#include "support/child_process.h"

TEST(ChildProcess, ReportsExitStatusAndOutput) {
  const std::string dir = makeTempDir("kelvaro-proc-");
  ChildProcess::Options options;
  options.output_path = dir + "/out.txt";
  options.env = {{"KELVARO_PROBE", "42"}};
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
  EXPECT_EQ(child.stop(std::chrono::milliseconds(2000)), 128 + 15);
  EXPECT_FALSE(child.running());
}
