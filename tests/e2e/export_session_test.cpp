// `ostrawind export-session` through the real binary, in a fresh HOME with the model in the
// user's own configuration: a session recorded by a real daemon (driven over HTTP, with a
// skill reference, markdown meant to break out of the page, a shell call, an answered question
// and a pasted image), kinds no daemon writes yet from a log written through the record layer,
// the destination and reading checks, and the page as a real browser draws it.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <regex>
#include <thread>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "base/record/api.hpp"
#include "base/test_peers.hpp"
#include "core/message/message.hpp"
#include "daemon/process_files/path_helpers.hpp"
#include "daemon/process_files/session_metadata.hpp"
#include "e2e_helpers.hpp"
#include "e2e_spawn.hpp"
#include "tmux.hpp"

namespace ow::e2e {
namespace {

using namespace std::chrono_literals;
using core::Message;
namespace json = boost::json;

const fs::path kE2eDir = fs::path(OW_SOURCE_DIR) / "tests/e2e";

bool have_html5lib() { return run_shell("/usr/bin/python3 -c 'import html5lib' 2>/dev/null && echo yes").out == "yes\n"; }
bool have_browser() { return run_shell("command -v chromium-headless-shell >/dev/null && echo yes").out == "yes\n"; }

bool has(const std::string& text, std::string_view part) { return text.find(part) != std::string::npos; }

struct Ran {
  int status = -1;
  std::string out;
  std::string err;
};

// A tiny valid PNG: one red pixel.
std::string red_pixel_png_base64() {
  return run_shell("/usr/bin/python3 -c \"import base64,struct,zlib\n"
                   "c=lambda t,d: struct.pack('>I',len(d))+t+d+struct.pack('>I',zlib.crc32(t+d)&0xffffffff)\n"
                   "p=b'\\x89PNG\\r\\n\\x1a\\n'+c(b'IHDR',struct.pack('>IIBBBBB',1,1,8,2,0,0,0))+"
                   "c(b'IDAT',zlib.compress(b'\\x00\\xff\\x00\\x00'))+c(b'IEND',b'')\n"
                   "print(base64.b64encode(p).decode(),end='')\"")
      .out;
}

class ExportSession : public ::testing::Test, public SpawnTree {
 protected:
  ExportSession() {
    spit(project() / ".ostrawind" / "config.yaml", "{}\n");
    fs::create_directories(start_dir());
  }
  ~ExportSession() override {
    for (const core::SessionRecord& record : daemon::registry::list_and_cleanup(default_sessions())) {
      const auto pid = static_cast<pid_t>(record.pid);
      if (pid <= 0 || ::kill(pid, 0) != 0) continue;
      ::kill(pid, SIGTERM);
      reap(pid);
    }
    if (fake_pid_ > 0) {
      ::kill(fake_pid_, SIGTERM);
      reap(fake_pid_);
    }
  }

  fs::path default_sessions() const { return daemon::path_helpers::resolve_sessions_dir(std::nullopt).value(); }
  fs::path start_dir() const { return dir_ / "start"; }

  // The binary started in `dir` (the start directory by default).
  Ran run(const std::string& args, const fs::path& dir = {}) {
    const fs::path err = logs() / "stderr.txt";
    const CommandResult r = run_shell("cd " + quoted(dir.empty() ? start_dir() : dir) +
                                      " && env -u TMUX -u ZELLIJ " OW_BINARY " " + args + " 2>" + quoted(err));
    return Ran{r.status, r.out, slurp(err)};
  }

  // The python3 reading of a page (see check_export_page.py).
  json::object check(const fs::path& page) {
    const std::string out = run_shell("/usr/bin/python3 " + quoted(kE2eDir / "check_export_page.py") + " " + quoted(page)).out;
    boost::system::error_code ec;
    json::value v = json::parse(out, ec);
    if (ec || !v.is_object()) ADD_FAILURE() << "check_export_page.py: " << out;
    return ec || !v.is_object() ? json::object{} : v.as_object();
  }

  void start_fake_model(const std::string& rules) {
    spit(dir_ / "rules.json", rules);
    fake_pid_ = ::fork();
    if (fake_pid_ == 0) {
      ::execl("/usr/bin/python3", "python3", (kE2eDir / "fake_chat_completions.py").c_str(),
              (dir_ / "fake.port").c_str(), (dir_ / "fake-requests").c_str(), (dir_ / "rules.json").c_str(),
              static_cast<char*>(nullptr));
      ::_exit(127);
    }
    fs::create_directories(dir_ / "fake-requests");
    for (int i = 0; i < 1500 && !fs::exists(dir_ / "fake.port"); ++i) std::this_thread::sleep_for(20ms);
    ASSERT_TRUE(fs::exists(dir_ / "fake.port"));
    // The model and the skill live in the user's own configuration.
    spit(dir_ / "xdg/config/ostrawind/config.yaml",
         "providers:\n  fake:\n    kind: {type: custom_open_ai_compatible}\n    protocol: openai_chat_completions\n"
         "    url: \"http://127.0.0.1:" + slurp(dir_ / "fake.port") + "/v1\"\n    auth: {type: static_key, key: \"sk-test\"}\n"
         "models:\n  m: {provider: fake, provider_name: m-1, class: full, context_window: 100000, supports_vision: true}\n"
         "daemon:\n  cache_warming: never\n");
    spit(dir_ / "xdg/config/ostrawind/skills/deploy/SKILL.md", "---\ndescription: the deploy skill\n---\nDeploy.\n");
  }

  // A session of the given messages under its own sessions directory, written through the
  // record layer as a daemon writes its log.
  core::SessionId fixture_session(const std::vector<Message>& messages) {
    const core::SessionId id = *core::SessionId::parse("0kzzzz-fixture");
    fixture_dir_ = fixture_root() / id.as_str();
    fs::create_directories(fixture_dir_);
    std::string log;
    for (const Message& m : messages) log += rl::to_json(m) + "\n";
    spit(fixture_dir_ / "log.jsonl", log);
    return id;
  }
  fs::path fixture_root() const { return dir_ / "fixture-sessions"; }
  std::string fixture_args() const { return "--sessions-dir " + quoted(fixture_root()); }

  pid_t fake_pid_ = -1;
  fs::path fixture_dir_;
};

TEST_F(ExportSession, ARealSessionBecomesASafePage) {
  OW_SKIP_WITHOUT_PEER(have_html5lib(), "python3-html5lib");
  start_fake_model(R"([
    {"last": "run the shell", "calls": [{"name": "shell_exec", "arguments": {"command": "echo '<b>hi</b> & bye'"}}]},
    {"last": "ask me", "calls": [{"name": "ask_user_question", "arguments": {"questions": [{"id": "colour",
      "question": "Which <colour>?", "mode": "single_select", "context": "We need a **colour**.",
      "options": [{"id": "red", "label": "Red", "description": "warm"}, {"id": "blue", "label": "Blue",
      "description": "cool"}]}]}}]}])");

  const Ran spawned = run("new --no-attach", project());
  ASSERT_EQ(spawned.status, 0) << spawned.err;
  std::smatch m;
  ASSERT_TRUE(std::regex_match(spawned.out, m, std::regex("session_id=([0-9a-z_-]+) port=([0-9]+)\n"))) << spawned.out;
  const core::SessionId id = *core::SessionId::parse(m[1].str());
  const core::SessionRecord record = daemon::registry::read_for_session(default_sessions(), id).value();
  const std::string token =
      daemon::credential::DaemonCredential::read_and_validate(*record.credential_file_path).value().token;

  json::array prompts;
  const std::string markdown =
      "Please use <ostrawind-ref type=\"skill\" name=\"deploy\"/> here.\n\n"
      "| a | b |\n|---|---|\n| <i>1</i> | 2 |\n\n- [ ] todo\n- [x] done\n\n"
      "```rust ignore\nfn main() { println!(\"</code></pre><script>x()</script>\"); }\n```\n\n"
      "<script>alert(\"owned\")</script>\n\n"
      "[x](javascript:alert(1)) and ![a cat](https://example.com/cat.png)\n";
  prompts.push_back(json::object{
      {"content", markdown},
      {"images", json::array{json::object{{"media_type", "image/png"}, {"data", red_pixel_png_base64()}}}}});
  prompts.push_back(json::object{{"content", "run the shell please"}});
  prompts.push_back(json::object{{"content", "ask me something"}});
  spit(dir_ / "prompts.json", json::serialize(prompts));
  const std::string driven = run_shell("/usr/bin/python3 " + quoted(kE2eDir / "drive_prompts.py") + " --port " +
                                       std::to_string(record.port) + " --token=" + token + " --prompts " +
                                       quoted(dir_ / "prompts.json") + " --timeout 60 2>&1")
                                 .out;
  const json::value summary = json::parse(driven);
  ASSERT_EQ(summary.as_array().size(), 3u) << driven;
  for (const json::value& turn : summary.as_array()) {
    ASSERT_EQ(turn.at("prompt").at(0).as_int64(), 202) << driven;
    ASSERT_EQ(turn.at("outcome"), json::value("completed")) << driven;
  }
  ASSERT_EQ(summary.at(2).at("answers").as_array().size(), 1u) << driven;
  EXPECT_EQ(summary.at(2).at("answers").at(0).at(0).as_int64(), 200) << driven;

  // A relative destination, from the start directory; the daemon is still running.
  const Ran exported = run("export-session " + id.as_str() + " --output-file out.html");
  ASSERT_EQ(exported.status, 0) << exported.err;
  EXPECT_EQ(exported.out, "");
  const fs::path page = start_dir() / "out.html";
  struct stat st {};
  ASSERT_EQ(::stat(page.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  const json::object c = check(page);
  EXPECT_TRUE(c.at("strict").is_null()) << c.at("strict");
  EXPECT_EQ(c.at("scripts").as_int64(), 0);
  EXPECT_TRUE(c.at("event_attributes").as_array().empty()) << json::serialize(c.at("event_attributes"));
  EXPECT_TRUE(c.at("bad_hrefs").as_array().empty()) << json::serialize(c.at("bad_hrefs"));
  ASSERT_EQ(c.at("csp").as_array().size(), 1u);
  EXPECT_EQ(c.at("csp").at(0).as_string(),
            "default-src 'none'; style-src 'unsafe-inline'; img-src data:; base-uri 'none'; form-action 'none'");
  ASSERT_EQ(c.at("img_srcs").as_array().size(), 1u);
  EXPECT_TRUE(c.at("img_srcs").at(0).as_string().starts_with("data:image/png;base64,iVBORw0KGgo"));
  const std::string text(c.at("text").as_string());
  EXPECT_TRUE(has(text, "@skill:deploy")) << text;
  EXPECT_FALSE(has(slurp(page), "ostrawind-ref"));
  EXPECT_TRUE(has(text, "<script>alert(\"owned\")</script>")) << "the script line shows as text";
  EXPECT_TRUE(has(text, "</code></pre><script>x()</script>"));
  EXPECT_TRUE(has(text, "\u2610 todo"));
  EXPECT_TRUE(has(text, "\u2611 done"));
  EXPECT_TRUE(has(text, "Tool call: shell_exec \u2014 echo '<b>hi</b> & bye'"));
  EXPECT_TRUE(has(text, "<b>hi</b> & bye")) << "the shell output";
  EXPECT_TRUE(has(text, "Answers")) << text;
  EXPECT_TRUE(has(text, "Which <colour>?"));
  EXPECT_EQ(c.at("title").as_string(), "Please use @skill:deploy here. \u2014 Ostrawind session " + id.as_str());
  const std::string html = slurp(page);
  EXPECT_TRUE(has(html, "<pre><code class=\"language-rust ignore\">"));
  EXPECT_TRUE(has(html, "<th scope=\"col\">a</th>"));
  EXPECT_TRUE(has(html, "<span class=\"unsafe-link\">x</span>"));
  EXPECT_TRUE(has(html, "<a href=\"https://example.com/cat.png\">(image source)</a>"));
  EXPECT_TRUE(has(html, "<div class=\"question-answers\"><h4>Answers</h4>"));
  EXPECT_TRUE(has(html, "<span class=\"answer-option\">Red</span>"));
  // Nothing was written in the session directory.
  for (const auto& entry : fs::recursive_directory_iterator(daemon::session_store::SessionStorage(default_sessions()).resolve_dir(id)))
    EXPECT_FALSE(entry.path().filename().string().starts_with(".ostrawind-export-")) << entry.path();
}

// Kinds no daemon writes yet, from a log written through the record layer.
TEST_F(ExportSession, RecordedKindsAndPlanViews) {
  OW_SKIP_WITHOUT_PEER(have_html5lib(), "python3-html5lib");
  const auto prompt = core::PromptId::new_v7();
  const auto t = [](std::int64_t s) { return base::Timestamp{1767139200 + s, 0}; };
  const auto call = [&](std::string id, std::string name, std::int64_t s) {
    Message::Assistant a;
    a.prompt_id = prompt;
    a.emitted_at = t(s);
    a.blocks.push_back(core::ContentBlock{core::ContentBlock::ToolUse{std::move(id), std::move(name),
                                                                      json::parse(R"({"path":"src/<x>.rs"})"), std::nullopt}});
    return Message{std::move(a)};
  };
  const auto result = [&](const core::PromptId& p, std::string id, std::string text, bool error, std::int64_t s) {
    core::ToolResult r;
    r.tool_use_id = std::move(id);
    r.content = core::ToolResultContent::text(std::move(text));
    if (error) r.is_error = true;
    return Message{Message::ToolResult{{std::move(r)}, p, t(s)}};
  };
  const auto plan = [&](std::string path) {
    return Message{Message::StateUpdate{core::StateDelta{core::StateDelta::ActivePlanSet{std::move(path)}}, t(0)}};
  };
  Message::ModelSwitchV2 v2;
  v2.selection.to_model = "big-<model>";
  v2.facet_from = "plan";
  v2.facet_to = "build";
  v2.emitted_at = t(3);
  Message::CompactionFencepost fence;
  fence.summary = "Earlier: **three** steps & a <tag>.";
  fence.emitted_at = t(4);

  const std::vector<Message> log = {
      Message{Message::User{"first line <b>\nsecond", prompt, core::MessageUserKind::human, t(0)}},
      Message{Message::ModelSwitch{"small", std::nullopt, "large", std::nullopt, t(1)}},
      Message{Message::FacetSwitch{"plan", "build", prompt, t(2)}},
      Message{v2},
      Message{fence},
      plan("plan.md"),
      call("h1", "handoff_plan", 5),
      plan(fixture_root().string() + "/0kzzzz-fixture/plan-2.md"),
      call("h2", "handoff_plan", 6),
      plan(fixture_root().string() + "/0kzzzz-other/plan.md"),
      call("h3", "handoff_plan", 7),
      Message{Message::ContextCleared{"build", std::nullopt, t(8)}},
      call("h4", "handoff_plan", 9),
      call("c-lost", "read_file", 10),
      result(core::PromptId::new_v7(), "c-stray", "stray output", true, 11),
  };
  const core::SessionId id = fixture_session(log);
  spit(fixture_dir_ / "plan.md", "# The plan\n\n1. do <it>\n");
  spit(dir_ / "elsewhere.md", "not this one");
  fs::create_symlink(dir_ / "elsewhere.md", fixture_dir_ / "plan-2.md");

  const Ran exported = run("export-session " + id.as_str() + " --output-file " + quoted(dir_ / "kinds.html") + " " +
                           fixture_args());
  ASSERT_EQ(exported.status, 0) << exported.err;
  const json::object c = check(dir_ / "kinds.html");
  EXPECT_TRUE(c.at("strict").is_null()) << c.at("strict");
  const std::string html = slurp(dir_ / "kinds.html");
  EXPECT_EQ(c.at("h1").as_string(), "first line <b>");
  for (std::string_view part : {
           "<h2>Model changed</h2>", "<p>small \u2192 large</p>", "<h2>Facet changed</h2>", "<p>plan \u2192 build</p>",
           "<p>Facet provenance: plan \u2192 build</p><p>big-&lt;model&gt;</p><details><summary>Selection</summary><pre>{",
           "&quot;to_model&quot;: &quot;big-&lt;model&gt;&quot;",
           "<h2>Compaction</h2>", "<p>Earlier: <strong>three</strong> steps &amp; a &lt;tag&gt;.</p>",
           "<h2>Context cleared</h2>", "<p>Facet: build</p>",
           "<h3>Saved plan file at export time: plan.md</h3><h1>The plan</h1><ol start=\"1\"><li>do &lt;it&gt;</li></ol>",
           "Saved plan file unavailable at export time: plan path is not a regular file",
           "Saved plan file unavailable at export time: recorded path belongs to another session",
           "Saved plan file unavailable at export time: no identified active plan.",
           "<h2>Tool call: read_file \u2014 src/&lt;x&gt;.rs</h2>",
           "<p class=\"unavailable\">No recorded result for this tool call.</p>",
           "<h2>Orphaned tool result <span class=\"error-badge\">Tool error</span></h2>",
           "<details><summary>Show recorded tool content</summary><div class=\"entry-body\"><p class=\"error\">",
       })
    EXPECT_TRUE(has(html, part)) << part;
  EXPECT_FALSE(has(html, "not this one")) << "the symlinked plan is never read";
}

TEST_F(ExportSession, Destinations) {
  const core::SessionId id = fixture_session(
      {Message{Message::User{"hello", core::PromptId::new_v7(), core::MessageUserKind::human, base::Timestamp{}}}});
  const std::string base = "export-session " + id.as_str() + " " + fixture_args() + " --output-file ";
  spit(dir_ / "existing.html", "old");
  fs::create_directories(dir_ / "real-dir");
  fs::create_directory_symlink(dir_ / "real-dir", dir_ / "linked-dir");
  spit(dir_ / "target.html", "target");
  fs::create_symlink(dir_ / "target.html", dir_ / "link.html");
  fs::create_hard_link(fixture_dir_ / "log.jsonl", dir_ / "alias.jsonl");
  spit(fixture_dir_ / "plan-7.md", "plan");
  fs::create_hard_link(fixture_dir_ / "plan-7.md", dir_ / "plan-alias.html");
  const std::string log_before = slurp(fixture_dir_ / "log.jsonl");

  struct Row {
    const char* name;
    std::string args;
    std::string error;     // empty: succeeds
    fs::path written;      // on success, the page
  };
  const Row rows[] = {
      {"existing without force", quoted(dir_ / "existing.html"),
       "output already exists (pass --force to replace): " + (dir_ / "existing.html").string(), {}},
      {"existing with force", quoted(dir_ / "existing.html") + " --force", "", dir_ / "existing.html"},
      {"symlink destination", quoted(dir_ / "link.html") + " --force",
       "refusing symlink output destination: " + (dir_ / "link.html").string(), {}},
      {"parent is a symlink to a directory", quoted(dir_ / "linked-dir" / "page.html"), "", dir_ / "real-dir" / "page.html"},
      {"hard link of the log", quoted(dir_ / "alias.jsonl") + " --force",
       "output destination aliases a source session file: " + (dir_ / "alias.jsonl").string(), {}},
      {"hard link of a plan", quoted(dir_ / "plan-alias.html") + " --force",
       "output destination aliases a source session file: " + (dir_ / "plan-alias.html").string(), {}},
      {"the log itself", quoted(fixture_dir_ / "log.jsonl") + " --force",
       "output destination aliases a source session file: " + (fixture_dir_ / "log.jsonl").string(), {}},
      {"new name in the session directory", quoted(fixture_dir_ / "new.html"),
       "output must be outside the selected session directory: " + (fixture_dir_ / "new.html").string(), {}},
      {"new name through a link into the session directory", quoted(dir_ / "session-link" / "new.html"),
       "output must be outside the selected session directory: " + (dir_ / "session-link" / "new.html").string(), {}},
      {"directory destination", quoted(dir_ / "real-dir"),
       "output destination is a directory: " + (dir_ / "real-dir").string(), {}},
      {"missing parent", quoted(dir_ / "nope" / "x.html"),
       "output parent must already exist (" + (dir_ / "nope").string() + "): No such file or directory (os error 2)", {}},
      {"parent is a file", quoted(dir_ / "target.html" / "x.html"),
       "output parent is not a directory: " + (dir_ / "target.html").string(), {}},
      {"relative", "rel.html", "", start_dir() / "rel.html"},
  };
  fs::create_directory_symlink(fixture_dir_, dir_ / "session-link");
  for (const Row& r : rows) {
    const Ran ran = run(base + r.args);
    if (r.error.empty()) {
      EXPECT_EQ(ran.status, 0) << r.name << ": " << ran.err;
      EXPECT_TRUE(has(slurp(r.written), "<p class=\"session-id\">0kzzzz-fixture</p>")) << r.name;
      struct stat st {};
      ASSERT_EQ(::lstat(r.written.c_str(), &st), 0) << r.name;
      EXPECT_TRUE(S_ISREG(st.st_mode)) << r.name;
      EXPECT_EQ(st.st_mode & 0777, 0600u) << r.name;
    } else {
      EXPECT_NE(ran.status, 0) << r.name;
      EXPECT_TRUE(has(ran.err, r.error)) << r.name << ": " << ran.err;
    }
  }
  EXPECT_EQ(slurp(dir_ / "target.html"), "target");
  EXPECT_EQ(slurp(fixture_dir_ / "log.jsonl"), log_before);
  EXPECT_EQ(slurp(fixture_dir_ / "plan-7.md"), "plan");
  for (const fs::path& d : {dir_.path(), dir_ / "real-dir", start_dir(), fixture_dir_})
    for (const auto& entry : fs::directory_iterator(d))
      EXPECT_FALSE(entry.path().filename().string().starts_with(".ostrawind-export-")) << entry.path();
}

TEST_F(ExportSession, Reading) {
  const auto user = [](std::string text) {
    return Message{Message::User{std::move(text), core::PromptId::new_v7(), core::MessageUserKind::human, base::Timestamp{}}};
  };
  const core::SessionId id = fixture_session({user("  \n"), user("\n  Fix the <parser> &c.\r\nmore")});
  const std::string args = "export-session " + id.as_str() + " " + fixture_args() + " --force --output-file " +
                           quoted(dir_ / "read.html");
  const fs::path log = fixture_dir_ / "log.jsonl";

  // Titles: a blank overridden one does not fall back to the inferred one.
  daemon::session_metadata::SessionMetadata metadata;
  metadata.session_id = id;
  metadata.overridden_title = "   ";
  metadata.inferred_title = "Inferred";
  spit(fixture_dir_ / "session.json", rl::to_json(metadata));
  Ran ran = run(args);
  ASSERT_EQ(ran.status, 0) << ran.err;
  EXPECT_TRUE(has(slurp(dir_ / "read.html"), "<h1>Fix the &lt;parser&gt; &amp;c.</h1>"));
  metadata.overridden_title = "A <b>&amp; title";
  spit(fixture_dir_ / "session.json", rl::to_json(metadata));
  ASSERT_EQ(run(args).status, 0);
  const std::string titled = slurp(dir_ / "read.html");
  EXPECT_TRUE(has(titled, "<title>A &lt;b&gt;&amp;amp; title \u2014 Ostrawind session 0kzzzz-fixture</title>"));
  EXPECT_TRUE(has(titled, "<h1>A &lt;b&gt;&amp;amp; title</h1>"));
  fs::remove(fixture_dir_ / "session.json");
  fs::create_symlink(dir_ / "elsewhere.json", fixture_dir_ / "session.json");
  ran = run(args);
  EXPECT_NE(ran.status, 0);
  EXPECT_TRUE(has(ran.err, "session metadata is not a regular file: " + (fixture_dir_ / "session.json").string()))
      << ran.err;
  fs::remove(fixture_dir_ / "session.json");

  // An empty log: the section says so.
  spit(log, "");
  ASSERT_EQ(run(args).status, 0);
  const std::string empty = slurp(dir_ / "read.html");
  EXPECT_TRUE(has(empty, "<section class=\"transcript\" aria-label=\"Session transcript\"><p class=\"empty\">This "
                         "session contains no recorded messages.</p></section>"));
  EXPECT_TRUE(has(empty, "<h1>Ostrawind session</h1>"));

  spit(log, "not json\n");
  ran = run(args);
  EXPECT_NE(ran.status, 0);
  EXPECT_TRUE(has(ran.err, "cannot export session history: ")) << ran.err;

  fs::remove(log);
  fs::create_symlink(dir_ / "elsewhere.jsonl", log);
  spit(dir_ / "elsewhere.jsonl", "");
  ran = run(args);
  EXPECT_NE(ran.status, 0);
  EXPECT_TRUE(has(ran.err, "session log is not a regular file: " + log.string())) << ran.err;

  fs::remove(log);
  ran = run(args);
  EXPECT_NE(ran.status, 0);
  EXPECT_TRUE(has(ran.err, "session log does not exist: " + log.string() + ": No such file or directory (os error 2)"))
      << ran.err;

  ::mkfifo(log.c_str(), 0600);
  ran = run(args);
  EXPECT_NE(ran.status, 0) << "a FIFO in place of the log neither hangs nor reads";
  EXPECT_TRUE(has(ran.err, "session log is not a regular file: " + log.string())) << ran.err;
}

// Typed in a shell as a person runs it: an error line, then the page, and the prompt back each time.
TEST_F(ExportSession, TypedInAShell) {
  OW_SKIP_WITHOUT_PEER(have_tmux(), "tmux");
  const core::SessionId id = fixture_session(
      {Message{Message::User{"hello", core::PromptId::new_v7(), core::MessageUserKind::human, base::Timestamp{}}}});
  spit(start_dir() / "taken.html", "old");
  TmuxSession tmux({{"env", "PS1=ready$ ", "bash", "--norc", "--noprofile"}, 200, 30});
  ASSERT_TRUE(tmux.wait_for(std::regex("ready\\$"))) << tmux.screen();
  const std::string command = "cd " + quoted(start_dir()) + " && " OW_BINARY " export-session " + id.as_str() + " " +
                              fixture_args() + " --output-file ";
  tmux.send_literal(command + "taken.html; echo status=$?");
  tmux.send_keys({"Enter"});
  ASSERT_TRUE(tmux.wait_for(std::regex("status=1"))) << tmux.screen();
  EXPECT_TRUE(has(tmux.screen(), "output already exists (pass --force to replace): ")) << tmux.screen();
  tmux.send_literal(command + "page.html; echo status=$?");
  tmux.send_keys({"Enter"});
  ASSERT_TRUE(tmux.wait_for(std::regex("status=0"))) << tmux.screen();
  EXPECT_TRUE(tmux.wait_for(std::regex("status=0\\s+ready\\$"))) << tmux.screen();
  EXPECT_TRUE(has(slurp(start_dir() / "page.html"), "<h1>hello</h1>"));
  EXPECT_EQ(slurp(start_dir() / "taken.html"), "old");
}

// The page as a real browser draws it, light and dark.
TEST_F(ExportSession, BrowserRendersBothColourSchemes) {
  OW_SKIP_WITHOUT_PEER(have_browser(), "chromium-headless-shell");
  OW_SKIP_WITHOUT_PEER(run_shell("/usr/bin/python3 -c 'import PIL' 2>/dev/null && echo yes").out == "yes\n", "python3-pil");
  const auto prompt = core::PromptId::new_v7();
  Message::Assistant a;
  a.prompt_id = prompt;
  a.blocks.push_back(core::ContentBlock{core::ContentBlock::Text{"An **answer** with a table:\n\n| a | b |\n|---|---|\n| 1 | 2 |\n", std::nullopt}});
  const core::SessionId id = fixture_session(
      {Message{Message::User{"Show me `code`\n\n```sh\nls -la\n```", prompt, core::MessageUserKind::human, base::Timestamp{}}},
       Message{std::move(a)}, Message{Message::FacetSwitch{"plan", "build", prompt, base::Timestamp{}}}});
  ASSERT_EQ(run("export-session " + id.as_str() + " " + fixture_args() + " --output-file " + quoted(dir_ / "page.html")).status, 0);
  const std::string shot = "cd " + quoted(dir_.path()) + " && chromium-headless-shell --no-sandbox --disable-gpu "
                           "--window-size=1200,1600 ";
  const std::string url = " file://" + (dir_ / "page.html").string() + " >/dev/null 2>&1";
  run_shell(shot + "--screenshot=" + quoted(dir_ / "light.png") + url);
  run_shell(shot + "--blink-settings=preferredColorScheme=0 --screenshot=" + quoted(dir_ / "dark.png") + url);
  ASSERT_TRUE(fs::exists(dir_ / "light.png"));
  ASSERT_TRUE(fs::exists(dir_ / "dark.png"));
  const std::string compared =
      run_shell("/usr/bin/python3 -c \"import sys\nfrom PIL import Image, ImageChops\n"
                "a=Image.open(sys.argv[1]).convert('RGB'); b=Image.open(sys.argv[2]).convert('RGB')\n"
                "print(len(a.getcolors(1<<24)) > 1, len(b.getcolors(1<<24)) > 1, ImageChops.difference(a, b).getbbox() is not None)\" " +
                quoted(dir_ / "light.png") + " " + quoted(dir_ / "dark.png"))
          .out;
  EXPECT_EQ(compared, "True True True\n");
  if (const char* keep = std::getenv("OW_EXPORT_SCREENSHOTS_DIR")) {
    fs::copy_file(dir_ / "light.png", fs::path(keep) / "light.png", fs::copy_options::overwrite_existing);
    fs::copy_file(dir_ / "dark.png", fs::path(keep) / "dark.png", fs::copy_options::overwrite_existing);
  }
}

}  // namespace
}  // namespace ow::e2e
