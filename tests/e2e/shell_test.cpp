// End-to-end tests of the command shell: the built binary is run with
// arguments and standard input, and its output is compared byte for byte.
#include <gtest/gtest.h>

#include "run_binary.h"

namespace terragram::e2e {
namespace {

TEST(ShellEndToEnd, EchoAtThePromptThenEndOfInput) {
  RunResult r = runTerragram({}, "e hi\n");
  EXPECT_EQ(r.out, "> [e:hi:]\n> \n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.exitStatus, 0);
}

}  // namespace
}  // namespace terragram::e2e
