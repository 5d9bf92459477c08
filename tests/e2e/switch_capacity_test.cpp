// The capacity check after a model or facet switch, on the real daemon that
// `ostrawind new --no-attach` starts in a fresh HOME with two models in the user layer, `big`
// (200,000 tokens) and `small` (16,000): a session of 40 KB tool results that fits `big` is
// compacted once, before the switch answers, when it moves to `small`; a failed compaction
// leaves the switch successful; the suppression window after it does not hold the next one.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#include "reminder_session.hpp"

namespace ow::e2e {
namespace {

using namespace reminders;

// 40 KB of hexadecimal rows: many tokens per byte, as real tool output of ids and hashes.
std::string dense_output() {
  std::string out;
  std::uint64_t x = 0x9e3779b97f4a7c15ULL;
  char row[64];
  while (out.size() < 40000) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    std::snprintf(row, sizeof row, "%016llx %016llx\n", static_cast<unsigned long long>(x),
                  static_cast<unsigned long long>(x * 31));
    out += row;
  }
  return out;
}

struct CapacityLine {
  std::uint64_t estimated = 0;
  std::uint64_t limit = 0;
  std::string model;
};

const boost::json::value* find_key(const boost::json::value& v, std::string_view key) {
  if (const auto* o = v.if_object()) {
    if (const auto* hit = o->if_contains(key)) return hit;
    for (const auto& [k, child] : *o)
      if (const auto* hit = find_key(child, key)) return hit;
  }
  return nullptr;
}

class switch_capacity : public ReminderSession {
 protected:
  void SetUp() override {
    if (statuses_) {
      const fs::path file = tree_.dir_.path() / "statuses.json";
      spit(file, statuses_);
      ::setenv("FAKE_STATUSES", file.c_str(), 1);
    }
    ReminderSession::SetUp();
    ::unsetenv("FAKE_STATUSES");
    if (::testing::Test::IsSkipped()) return;
    spit(tree_.dir_.path() / "xdg/config/ostrawind/config.yaml",
         "providers:\n  fake:\n    kind: {type: custom_open_ai_compatible}\n    protocol: openai_chat_completions\n"
         "    url: \"http://127.0.0.1:" + slurp(port_file()) + "/v1\"\n    auth: {type: static_key, key: \"sk-test\"}\n"
         "models:\n"
         "  big: {provider: fake, provider_name: big-1, class: full, context_window: 200000}\n"
         "  small: {provider: fake, provider_name: small-1, class: full, context_window: 16000}\n"
         "modelgroups:\n  \"ostrawind:default_model_full\": big\n"
         "daemon:\n  cache_warming: never\n");
    spit(tree_.project() / ".ostrawind" / "permissions.yaml", "version: 2\nallow: [{tool: glob}, {tool: file_read}]\n");
    spit(tree_.project() / "one.txt", dense_output());
    spit(tree_.project() / "two.txt", dense_output() + "second\n");
    const fs::path facets = tree_.dir_.path() / "xdg/config/ostrawind/facets";
    spit(facets / "narrow.md", "---\nname: narrow\nostrawind:\n  model: small\n  tools: [grep]\n---\nNARROW\n");
    spit(facets / "loose.md", "---\nname: loose\nostrawind:\n  tools: [grep]\n---\nLOOSE\n");
  }

  // Two turns that each read 40 KB: about 30,000 tokens of history.
  void read_both() {
    turn("read one [calls=1] [call file_read {\"path\": \"one.txt\"}]");
    turn("read two [calls=1] [call file_read {\"path\": \"two.txt\"}]");
  }
  std::pair<int, std::string> post(const std::string& path, const std::string& body) {
    const fs::path file = tree_.dir_.path() / "post.json";
    spit(file, body);
    const std::string out = run_shell("curl -s --http1.1 -X POST --data-binary @" + quoted(file) +
                                      " -H 'Content-Type: application/json' -H 'Authorization: Bearer " + token_ +
                                      "' -w '\\n%{http_code}' http://127.0.0.1:" + std::to_string(port_) + path)
                                .out;
    const std::size_t cut = out.rfind('\n');
    return {std::atoi(out.c_str() + cut + 1), out.substr(0, cut)};
  }
  std::string daemon_log() const {
    std::string out;
    const fs::path dir = tree_.dir_.path() / "xdg/data/ostrawind/logs";
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) out += slurp(it->path());
    return out;
  }
  std::vector<CapacityLine> capacity_lines() const {
    std::vector<CapacityLine> out;
    for (const std::string& line : lines_of(daemon_log())) {
      if (line.find("checked model-switch context capacity") == std::string::npos) continue;
      const boost::json::value v = boost::json::parse(line);
      const boost::json::value* estimated = find_key(v, "estimated_input_tokens");
      const boost::json::value* limit = find_key(v, "effective_input_limit");
      const boost::json::value* model = find_key(v, "model");
      CapacityLine c;
      if (estimated && limit && model && model->is_string()) {
        c.estimated = estimated->to_number<std::uint64_t>();
        c.limit = limit->to_number<std::uint64_t>();
        c.model = std::string(model->as_string());
      }
      out.push_back(c);
    }
    return out;
  }
  std::string log() const { return read_or_empty(log_path()); }
  std::size_t fenceposts() const { return count_of(log(), "\"compaction_fencepost\""); }
  std::size_t incomplete() const { return count_of(daemon_log(), "model-switch capacity compaction did not complete"); }

  const char* statuses_ = nullptr;
};

TEST_F(switch_capacity, ASwitchToASmallerWindowCompactsOnceBeforeItAnswers) {
  start();
  read_both();
  ASSERT_EQ(fenceposts(), 0u);

  const auto [status, body] = post("/model", R"({"model":"small"})");
  ASSERT_EQ(status, 200) << body << daemon_problems();
  std::vector<CapacityLine> lines = capacity_lines();
  ASSERT_EQ(lines.size(), 1u) << daemon_log();
  EXPECT_EQ(lines[0].model, "small");
  EXPECT_GT(lines[0].estimated, lines[0].limit);
  EXPECT_LE(lines[0].limit, 16000u);
  // The compaction ran before the answer, with the switch's reason.
  EXPECT_EQ(fenceposts(), 1u) << tail_of(log());
  EXPECT_TRUE(wait_until([&] { return count_of(events(), "model_switch") > 0; })) << events();
  EXPECT_EQ(incomplete(), 0u);

  // The next prompt's request fits the small window: its conversation's bytes bound its tokens,
  // and the 80 KB read before the switch is gone.
  turn("and now [calls=0]");
  boost::json::value last;
  for (int n = 1; fs::exists(records() / (std::to_string(n) + ".json")); ++n) {
    const std::string text = slurp(records() / (std::to_string(n) + ".json"));
    if (text.find("_infer_title") == std::string::npos) last = boost::json::parse(text);
  }
  ASSERT_TRUE(last.is_object());
  EXPECT_EQ(last.at("model").as_string(), "small-1");
  std::size_t conversation = 0;
  for (const auto& m : last.at("messages").as_array())
    if (m.as_object().at("role").as_string() != "system") conversation += boost::json::serialize(m).size();
  EXPECT_LT(conversation, 16000u);

  // Back to the big window: checked, nothing to do.
  const auto [back, back_body] = post("/model", R"({"model":"big"})");
  ASSERT_EQ(back, 200) << back_body;
  lines = capacity_lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1].model, "big");
  EXPECT_LE(lines[1].estimated, lines[1].limit);
  EXPECT_EQ(fenceposts(), 1u);
}

TEST_F(switch_capacity, AFacetThatPinsTheSmallModelCompactsAndOneWithoutAPinIsNotChecked) {
  start();
  read_both();
  const auto [loose, loose_body] = post("/facet", R"({"facet":"loose"})");
  ASSERT_EQ(loose, 200) << loose_body;
  EXPECT_TRUE(capacity_lines().empty()) << daemon_log();

  const auto [narrow, narrow_body] = post("/facet", R"({"facet":"narrow"})");
  ASSERT_EQ(narrow, 200) << narrow_body << daemon_problems();
  const std::vector<CapacityLine> lines = capacity_lines();
  ASSERT_EQ(lines.size(), 1u) << daemon_log();
  EXPECT_EQ(lines[0].model, "small");
  EXPECT_GT(lines[0].estimated, lines[0].limit);
  EXPECT_EQ(fenceposts(), 1u) << tail_of(log());
}

class failing_switch_capacity : public switch_capacity {
 protected:
  // The two turns' four requests succeed, the first summary is refused, everything later succeeds.
  failing_switch_capacity() { statuses_ = R"([{}, {}, {}, {}, {"status": 400}, {}])"; }
};

TEST_F(failing_switch_capacity, AFailedCompactionKeepsTheSwitchAndSuppressionDoesNotHoldTheNext) {
  start();
  read_both();
  const auto [status, body] = post("/model", R"({"model":"small"})");
  ASSERT_EQ(status, 200) << body;
  EXPECT_EQ(fenceposts(), 0u);
  EXPECT_EQ(incomplete(), 1u) << daemon_problems();
  ASSERT_EQ(capacity_lines().size(), 1u);

  ASSERT_EQ(post("/model", R"({"model":"big"})").first, 200);
  EXPECT_EQ(fenceposts(), 0u);
  // Inside the failed compaction's suppression window, the switch still compacts.
  const auto [again, again_body] = post("/model", R"({"model":"small"})");
  ASSERT_EQ(again, 200) << again_body;
  EXPECT_EQ(capacity_lines().size(), 3u);
  EXPECT_EQ(fenceposts(), 1u) << tail_of(log()) << daemon_problems();
  EXPECT_EQ(incomplete(), 1u);
}

}  // namespace
}  // namespace ow::e2e
