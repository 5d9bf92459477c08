// Skills in the real daemon: one skill name in the global agents, configuration and project
// directories plus an invalid file, loaded by the start-up phase; a prompt naming the skill
// gets the project copy's body in its skill-reference reminder (curl over a real socket, the
// offline scripted provider).
#include <signal.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include <boost/json.hpp>

#include "base/record/api.hpp"
#include "base/test_peers.hpp"
#include "core/wire/prompt_bodies.hpp"
#include "e2e_helpers.hpp"
#include "e2e_spawn.hpp"

namespace ow::e2e {
namespace {

const std::string kConfig = std::string(kSpawnConfig) + "daemon:\n  log_level: debug\n";

std::string skill_md(std::string_view description, std::string_view body) {
  return "---\ndescription: " + std::string(description) + "\n---\n" + std::string(body);
}

class skills : public ::testing::Test, public SpawnTree {
 protected:
  skills() {
    spit(project() / ".ostrawind" / "config.yaml", kConfig);
    spit(dir_ / "home/.agents/skills/demo/SKILL.md", skill_md("global demo", "GLOBAL BODY of demo\n"));
    spit(global() / "skills/other/SKILL.md", skill_md("another skill", "other body\n"));
    spit(project() / ".ostrawind/skills/demo/SKILL.md", skill_md("project demo", "PROJECT BODY of demo\n"));
    spit(project() / ".agents/skills/broken/SKILL.md", "---\nlicense: MIT\n---\nno description\n");
    daemon_ = spawn_daemon();
  }
  ~skills() override {
    ::kill(daemon_.pid, SIGTERM);
    const int status = reap(daemon_.pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << daemon_log(daemon_.pid);
  }

  int post_prompt(const std::string& content) {
    core::PromptRequest request;
    request.content = content;
    const fs::path file = dir_.path() / "body";
    spit(file, rl::to_json(request));
    const std::string out = run_shell("curl -s -o /dev/null --http1.1 -X POST --data-binary @" + quoted(file) +
                                      " -H 'Content-Type: application/json' -H 'Authorization: Bearer " + daemon_.token +
                                      "' -w '%{http_code}' http://127.0.0.1:" + std::to_string(daemon_.port) + "/prompt")
                                .out;
    return out.empty() ? 0 : std::stoi(out);
  }
  std::string log_text() const {
    std::error_code ec;
    const fs::path log = session_dir(daemon_.id) / "log.jsonl";
    return fs::exists(log, ec) ? slurp(log) : std::string();
  }
  // The first line of `text` holding every one of `needles`.
  static std::string line_with(const std::string& text, std::initializer_list<std::string_view> needles) {
    for (std::size_t start = 0; start < text.size();) {
      std::size_t end = text.find('\n', start);
      if (end == std::string::npos) end = text.size();
      const std::string_view line = std::string_view(text).substr(start, end - start);
      bool all = true;
      for (std::string_view n : needles) all = all && line.find(n) != std::string_view::npos;
      if (all) return std::string(line);
      start = end + 1;
    }
    return {};
  }
  bool eventually(const std::function<bool()>& done) const {
    for (int i = 0; i < 3000; ++i) {
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  Daemon daemon_;
};

TEST_F(skills, TheStartUpPhaseLoadsTheSourcesAndAPromptGetsTheProjectCopy) {
  OW_SKIP_WITHOUT_PEER(have_curl(), "curl");
  // Ready once a prompt is answered; the start-up log is complete by then.
  int status = 0;
  ASSERT_TRUE(eventually([&] { return (status = post_prompt("use @skill:demo for this")) == 202; }))
      << status << "\n" << daemon_log(daemon_.pid);
  const std::string log = daemon_log(daemon_.pid);
  const std::string phase = line_with(log, {R"("startup phase finished")", R"("phase":"skill_registry_load")"});
  ASSERT_FALSE(phase.empty()) << log;
  // The four built-ins of spice level 1, demo and other; the broken file loads nothing.
  EXPECT_EQ(boost::json::parse(phase).at("fields").at("skills_loaded").as_int64(), 6) << phase;
  const std::string broken = (project() / ".agents/skills/broken/SKILL.md").string();
  const std::string invalid = line_with(log, {R"("skipping invalid skill definition")"});
  ASSERT_FALSE(invalid.empty()) << log;
  const auto fields = boost::json::parse(invalid).at("fields");
  EXPECT_EQ(fields.at("path").as_string(), broken);
  EXPECT_EQ(fields.at("error").as_string(),
            "skill file " + broken + " has no 'description' field; skills must be described");

  // The read model lists what loaded and the file that did not.
  const std::string state = run_shell("curl -s --http1.1 -H 'Authorization: Bearer " + daemon_.token +
                                      "' http://127.0.0.1:" + std::to_string(daemon_.port) + "/state")
                                .out;
  const boost::json::value model = boost::json::parse(state);
  std::vector<std::string> names;
  for (const auto& n : model.at("available_skills").as_array()) names.emplace_back(n.as_string());
  EXPECT_EQ(names.size(), 6u) << state;
  EXPECT_NE(std::find(names.begin(), names.end(), "demo"), names.end()) << state;
  EXPECT_NE(std::find(names.begin(), names.end(), "other"), names.end()) << state;
  const auto& warnings = model.at("skill_load_warnings").as_array();
  ASSERT_EQ(warnings.size(), 1u) << state;
  EXPECT_EQ(warnings[0].at("path").as_string(), broken) << state;
  EXPECT_EQ(warnings[0].at("description").as_string(),
            "skill file " + broken + " has no 'description' field; skills must be described")
      << state;

  std::string reminder;
  ASSERT_TRUE(eventually([&] { return !(reminder = line_with(log_text(), {R"("skill_reference")", "PROJECT BODY"})).empty(); }))
      << log_text();
  EXPECT_NE(reminder.find(R"("name":"demo")"), std::string::npos) << reminder;
  EXPECT_EQ(log_text().find("GLOBAL BODY"), std::string::npos) << log_text();
}

}  // namespace
}  // namespace ow::e2e
