// Two approved plugins over the notes guest, whose `counter` tool counts its calls in guest
// memory: `counter`, and `keeper`, packed with `plugin-dev pack` from docs/plugins.md's example
// declarations (it persists across context clears and also has `spin`). Each scripted round
// calls both counters in one turn; the daemon logs at debug level, so its lifecycle trace is
// in the log.
#pragma once

#include <fstream>
#include <iterator>
#include <set>

#include "base/test_readme.hpp"
#include "plugin_tools_session.hpp"

namespace ow::e2e {

class PluginClearSession : public PluginToolsSession {
 protected:
  PluginClearSession() {
    spit(config_dir() / "permissions.yaml",
         "version: 2\nallow: [{tool: plugin__counter__counter}, {tool: plugin__keeper__counter}, "
         "{tool: plugin__keeper__spin}, {tool: shell_exec}]\n");
    configure_rounds();
  }

  // Rounds 1 to 6 ("count round N" calls both counters, ids cN and kN), "spin keeper" (s1), and
  // `extra` rules before them.
  void configure_rounds(const std::string& extra = {}) {
    std::string rules = extra;
    for (int n = 1; n <= 6; ++n) {
      const std::string round = std::to_string(n);
      rules += "        - {matcher: {history_contains: \"count round " + round +
               "\"}, count: 1, response: {tool_use: {calls: [{id: c" + round +
               ", name: plugin__counter__counter, input: {}}, {id: k" + round +
               ", name: plugin__keeper__counter, input: {}}]}}}\n";
    }
    rules += plugin_tool_rule("spin keeper", "s1", "plugin__keeper__spin", "{}");
    configure(rules, "daemon:\n  log_level: debug\n");
  }

  static std::string read_guide() {
    std::ifstream in(fs::path(OW_SOURCE_DIR) / "docs/plugins.md", std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }

  // `counter` from the guest with its section added; `keeper` packed from the guide's
  // declarations as a developer packs a plugin. True when both installed.
  bool install_counters() {
    const std::string tool = R"([{"name":"counter","description":"Counts its calls","input_schema":{"type":"object"}}])";
    if (!install_guest("counter", "notes_guest.wasm", "--json 'ostrawind.tools.v1=" + tool + "'", "Counter")) return false;
    std::vector<std::string> blocks;
    for (auto& example : base::readme_examples(read_guide()))
      if (example.name == "plugin-keeper") blocks = example.blocks;
    EXPECT_EQ(blocks.size(), 1u) << "the guide's keeper example has its declarations";
    if (blocks.size() != 1) return false;
    const fs::path keeper = project() / "keeper";
    fs::create_directories(keeper / "dist");
    fs::copy_file(kPluginFixtures / "notes_guest.wasm", keeper / "dist/bundle.wasm");
    spit(keeper / "ostrawind.plugin.json", blocks[0]);
    return run_shell("cd " + quoted(keeper) + " && env -u TMUX " OW_BINARY " plugin-dev pack --out keeper.ow-plugin 2>" +
                     quoted(work() / "stderr.txt") + " && cd .. && env -u TMUX " OW_BINARY
                     " plugin-dev install keeper/keeper.ow-plugin 2>" + quoted(work() / "stderr.txt"))
               .status == 0;
  }

  // A daemon whose start-up pass loaded every installed plugin once its `plugins` capability
  // questions were granted.
  const CliSession* start_all_approved(int plugins, const std::string& env = {}) {
    auto s = CliSession::start(project(), sessions(), env);
    EXPECT_TRUE(s) << (s ? "" : s.error());
    if (!s) return nullptr;
    sessions_.push_back(*s);
    const CliSession& session = sessions_.back();
    const fs::path out = work() / "approvals.jsonl";
    (void)run_shell("python3 " + quoted(kPluginEvents) + " --port " + std::to_string(session.port) + " --token=" +
                    session.token + " --out " + quoted(out) + " --stop-after " + std::to_string(plugins) +
                    R"( --timeout 90 --answer '{"kind":"capability_answer","granted":true}')");
    std::size_t registered = 0;
    for (const std::string& line : lines_of(slurp_or_empty(out)))
      if (line.find("\"plugin_registered\"") != std::string::npos) ++registered;
    EXPECT_EQ(registered, static_cast<std::size_t>(plugins)) << slurp_or_empty(out);
    return &session;
  }

  // The text of the tool result of call `id` in the session log (its text blocks joined), or
  // empty while there is none.
  static std::string result_of(const std::string& log, const std::string& id) {
    for (const std::string& line : lines_of(log)) {
      if (line.find("\"tool_use_id\":\"" + id + "\"") == std::string::npos) continue;
      boost::system::error_code ec;
      const boost::json::value parsed = boost::json::parse(line, ec);
      if (ec) continue;
      if (auto found = result_in(parsed, id)) return *found;
    }
    return {};
  }
  static std::optional<std::string> result_in(const boost::json::value& v, const std::string& id) {
    if (const auto* o = v.if_object()) {
      const auto* use = o->if_contains("tool_use_id");
      if (use && use->is_string() && use->get_string() == id) {
        std::string text;
        if (const auto* content = o->if_contains("content"); content && content->is_array()) {
          for (const auto& block : content->get_array()) {
            // A text block's "text" is the text itself or an object carrying it.
            const auto* t = block.is_object() ? block.get_object().if_contains("text") : nullptr;
            if (t && t->is_object() && t->get_object().contains("text")) t = &t->get_object().at("text");
            if (t) text += t->is_string() ? std::string(t->get_string()) : boost::json::serialize(*t);
          }
        } else if (content && content->is_string()) {
          text = content->get_string();
        }
        return text;
      }
      for (const auto& member : *o)
        if (auto found = result_in(member.value(), id)) return found;
    } else if (const auto* a = v.if_array()) {
      for (const auto& item : *a)
        if (auto found = result_in(item, id)) return found;
    }
    return std::nullopt;
  }

  bool idle(const CliSession& s) {
    return request(s, "GET", "/sync/summary").body.find("\"busy\":false") != std::string::npos;
  }
  // Waits for both results of round `n` and the end of its turn; (counter, keeper).
  std::pair<std::string, std::string> wait_round(const CliSession& s, int n) {
    const std::string c = "c" + std::to_string(n), k = "k" + std::to_string(n);
    EXPECT_TRUE(eventually([&] {
      const std::string log = session_log(s);
      return !result_of(log, c).empty() && !result_of(log, k).empty() && idle(s);
    })) << session_log(s);
    const std::string log = session_log(s);
    return {result_of(log, c), result_of(log, k)};
  }
  std::pair<std::string, std::string> round(const CliSession& s, int n) {
    prompt(s, "count round " + std::to_string(n));
    return wait_round(s, n);
  }

  // The daemon log's lifecycle trace of the clears, oldest first: each clear step, and each
  // generation snapshot as "{label} {plugin} {generation}".
  std::vector<std::string> clear_trace() const {
    static const std::set<std::string> kClearSteps = {"before_clear", "scheduler_clear_invoked", "after_clear"};
    std::vector<std::string> out;
    for (const std::string& line : lines_of(logs())) {
      if (line.find("plugin lifecycle trace") == std::string::npos) continue;
      boost::system::error_code ec;
      const boost::json::value parsed = boost::json::parse(line, ec);
      if (ec || !parsed.is_object() || !parsed.get_object().contains("fields")) continue;
      const boost::json::object& fields = parsed.at("fields").as_object();
      const std::string step(fields.at("step").as_string());
      if (kClearSteps.contains(step)) out.push_back(step);
      if (step != "plugin_generation_snapshot") continue;
      const std::string label(fields.at("label").as_string());
      if (kClearSteps.contains(label))
        out.push_back(label + " " + std::string(fields.at("plugin").as_string()) + " " +
                      std::to_string(fields.at("generation").to_number<std::uint64_t>()));
    }
    return out;
  }
};

}  // namespace ow::e2e
