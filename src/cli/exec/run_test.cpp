#include "cli/exec/run.hpp"

#include <gtest/gtest.h>

namespace ow::cli::exec {
namespace {

TEST(ExecFacetTest, DefaultAndUnregisteredNames) {
  EXPECT_EQ(default_exec_facet(std::nullopt), "execute");
  EXPECT_EQ(default_exec_facet("   "), "execute");
  EXPECT_EQ(default_exec_facet(" review "), " review ") << "a configured name is taken as written";
  EXPECT_EQ(unregistered_facet_message("no\"pe\n"), "exec facet \"no\\\"pe\\n\" is not registered");
}

TEST(RedirectTextTest, NamesTheAttemptAndTheSchema) {
  const std::string first = redirect_text(1, true);
  EXPECT_EQ(first,
            "You did not finish the run using the `exec_structured_output` tool. You must call "
            "`exec_structured_output` now with your final result as `{\"output\": <string>}`: the `output` string is "
            "printed as the run's result. If background jobs are still running, you must wait on them with "
            "`job_block` before capturing your final output. Do not produce any other output or begin new work. "
            "(Re-direction attempt 1 of 3.)");
  const std::string custom = redirect_text(3, false);
  EXPECT_NE(custom.find("now with your final result conforming to the required schema."), std::string::npos);
  EXPECT_TRUE(custom.ends_with("(Re-direction attempt 3 of 3.)"));
}

}  // namespace
}  // namespace ow::cli::exec
