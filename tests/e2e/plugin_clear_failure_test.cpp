// A context clear whose fresh instance of one plugin cannot be made, in the test build (its
// build setting names a file listing the plugins whose re-instantiation fails): the clear still
// answers 200, that plugin keeps its prior instance and count with a warning in the daemon log,
// and the others are reset as usual.
#include "plugin_clear_session.hpp"

namespace ow::e2e {
namespace {

namespace json = boost::json;
using Counts = std::pair<std::string, std::string>;

TEST_F(PluginClearSession, AFailedReInstantiationKeepsThatPluginsPriorSlot) {
  const fs::path failing = work() / "clear-failures";
  spit(failing, "counter\n");
  ASSERT_TRUE(install_counters()) << last_stderr();
  const CliSession* s = start_all_approved(2, "OW_E2E_PLUGIN_CLEAR_FAILURE_FILE=" + quoted(failing));
  ASSERT_TRUE(s);
  for (int n = 1; n <= 3; ++n) EXPECT_EQ(round(*s, n), Counts(std::to_string(n), std::to_string(n)));

  ASSERT_EQ(request(*s, "POST", "/clear").status, 200);
  EXPECT_EQ(round(*s, 4), Counts("4", "4"));
  EXPECT_EQ(clear_trace(), (std::vector<std::string>{"before_clear", "before_clear counter 1", "before_clear keeper 1",
                                                     "scheduler_clear_invoked", "after_clear", "after_clear counter 1",
                                                     "after_clear keeper 1"}))
      << logs();
  std::vector<json::object> warnings;
  for (const std::string& line : lines_of(logs())) {
    if (line.find("plugin clear re-instantiation failed; retaining prior slot") == std::string::npos) continue;
    const json::value parsed = json::parse(line);
    EXPECT_EQ(parsed.at("level"), "WARN") << line;
    warnings.push_back(parsed.at("fields").as_object());
  }
  ASSERT_EQ(warnings.size(), 1u) << logs();
  EXPECT_EQ(warnings[0].at("plugin"), "counter");
  EXPECT_EQ(warnings[0].at("error"), "injected re-instantiation failure");

  // Without the file the next clear resets it.
  fs::remove(failing);
  ASSERT_EQ(request(*s, "POST", "/clear").status, 200);
  EXPECT_EQ(round(*s, 5), Counts("1", "5"));
}

}  // namespace
}  // namespace ow::e2e
