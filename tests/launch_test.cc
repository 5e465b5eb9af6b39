// The ordinary course: usage, handshake, launch and the command's status.
#include <gtest/gtest.h>

#include "harness.h"

using harness::Process;

namespace {

TEST(Launch, TypicalRunIsByteExactWithHeartbeatEverySecond) {
  Process p = harness::spawn_launcher(
      {harness::probe_path(), "args", "hola"});
  ASSERT_TRUE(harness::wait_exit(p, 15));
  EXPECT_EQ(p.out, harness::handshake_text() +
                       std::to_string(harness::probe_path().size()) + ":" +
                       harness::probe_path() + "\n4:args\n4:hola\n");
  EXPECT_EQ(p.err, "");
  EXPECT_EQ(harness::exit_code(p), 0);
  const std::vector<double> beats = harness::times_of(p, "sup!");
  ASSERT_EQ(beats.size(), 5U);
  for (size_t i = 0; i < beats.size(); ++i) {
    EXPECT_NEAR(beats[i], static_cast<double>(i + 1), 0.3) << "beat " << i;
  }
}

}  // namespace
