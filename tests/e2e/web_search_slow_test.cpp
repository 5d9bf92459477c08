// web_search's one service waited out: the shared web client's 25 s limit passes while the
// service holds its answer, the model reads the time-out, and the next call is told every
// service failed earlier in the session.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "daemon_session.hpp"
#include "e2e_helpers.hpp"
#include "search_services.hpp"

namespace ow::e2e {
namespace {

class WebSearchTimeout : public DaemonSession {};

TEST_F(WebSearchTimeout, ATimedOutServiceIsBenched) {
  ASSERT_TRUE(have_curl_and_python3());
  SearchServices services(dir_.path() / "services");
  ASSERT_FALSE(services.port().empty());
  services.control(R"({"you":{"delay":28}})");
  spit(global() / "config.yaml",
       scripted_config(search_step("t1") + search_step("t2"), "daemon:\n  cache_warming: never\n" + search_block({"you"})));
  spit(global() / "permissions.yaml", kAllowWebSearch);
  spit(project() / ".ostrawind" / "config.yaml", "{}\n");
  spawn();
  // A prompt posted while the previous turn still ends joins it: wait for the turn's end too.
  auto turn = [&](const std::string& word) {
    const std::size_t ended = count_of(slurp_or_empty(log_path()), "\"turn_outcome_v1\"");
    EXPECT_EQ(post_prompt(word), 202);
    EXPECT_TRUE(wait_for([&] {
      const std::string log = slurp_or_empty(log_path());
      return log.find("\"done-" + word + "\"") != std::string::npos && count_of(log, "\"turn_outcome_v1\"") > ended;
    }, 90))
        << slurp_or_empty(log_path());
    return tool_result_text(slurp_or_empty(log_path()), word);
  };
  EXPECT_EQ(turn("t1"), "network request timed out");
  EXPECT_EQ(turn("t2"),
            "operation not available in this context: all configured web search providers failed earlier in this "
            "session; a daemon reload re-enables them");
  EXPECT_EQ(services.requests().size(), 1u);
}

}  // namespace
}  // namespace ow::e2e
