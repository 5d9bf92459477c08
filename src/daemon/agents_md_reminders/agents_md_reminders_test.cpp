#include "daemon/agents_md_reminders/agents_md_reminders.hpp"

#include <fstream>

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>
#define XXH_INLINE_ALL
#include <xxhash.h>
#undef XXH_INLINE_ALL
#include <fmt/format.h>

#include "base/test_temp_dir.hpp"

namespace ow::daemon::agents_md {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;

void write(const fs::path& p, std::string_view text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

std::string xxh64_hex(std::string_view bytes) {
  return fmt::format("{:016x}", static_cast<unsigned long long>(XXH64(bytes.data(), bytes.size(), 0)));
}

// `<dir>/AGENTS.md` when it is a regular file (following links).
class DirectoryAgentsLoader final : public AgentsLoader {
 public:
  std::optional<fs::path> discover_in_directory(const fs::path& dir) const override {
    auto candidate = dir / "AGENTS.md";
    std::error_code ec;
    if (!fs::is_regular_file(candidate, ec)) return std::nullopt;
    return candidate;
  }
};

// Records every directory it is asked about, answering like the directory loader.
class RecordingLoader final : public AgentsLoader {
 public:
  std::optional<fs::path> discover_in_directory(const fs::path& dir) const override {
    asked.push_back(dir);
    return DirectoryAgentsLoader{}.discover_in_directory(dir);
  }
  mutable std::vector<fs::path> asked;
};

class ChainTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::canonical(tmp_.path()) / "proj";
    write(root_ / "AGENTS.md", "root rules");
    write(root_ / "a/b/AGENTS.md", "b rules");
    write(root_ / "a/b/c/target.txt", "x");
    write(root_ / "other/AGENTS.md", "other rules");
    fs::create_directory_symlink(root_ / "a", root_ / "link");
  }
  base::TempDir tmp_;
  fs::path root_;
};

TEST_F(ChainTest, OrderAndDuplicates) {
  const auto root_file = root_ / "AGENTS.md";
  const auto b_file = root_ / "a/b/AGENTS.md";
  const auto other_file = root_ / "other/AGENTS.md";
  struct Row {
    const char* name;
    std::optional<fs::path> first;
    fs::path target;
    fs::path second;
    std::vector<fs::path> further;
    std::vector<fs::path> want;
  };
  const std::vector<Row> rows = {
      {"root first, own directory last, second dir not repeated", std::nullopt, root_ / "a/b/c/target.txt", root_, {},
       {root_file, b_file}},
      {"first directory leads", root_ / "other", root_ / "a/b/c/target.txt", root_, {}, {other_file, root_file, b_file}},
      {"target reached through a link is canonical", std::nullopt, root_ / "link/b/c", root_ / "other",
       {root_ / "a/b", root_ / "link/b"}, {root_file, b_file, other_file}},
      {"target directory itself counts", std::nullopt, root_ / "a/b", root_, {root_ / "other"},
       {root_file, b_file, other_file}},
  };
  DirectoryAgentsLoader loader;
  for (const auto& row : rows) {
    EXPECT_EQ(resolve_chain(loader, row.first, row.target, row.second, row.further), row.want) << row.name;
  }
}

TEST_F(ChainTest, UncanonicalTargetVisitsOnlyItself) {
  RecordingLoader loader;
  const auto missing = root_ / "a/b/missing";
  const auto chain = resolve_chain(loader, std::nullopt, missing, root_ / "other", {});
  EXPECT_EQ(loader.asked, (std::vector<fs::path>{missing, root_ / "other"}));
  EXPECT_EQ(chain, std::vector<fs::path>{root_ / "other/AGENTS.md"});
}

TEST_F(ChainTest, FileThatCannotBeCanonicalisedContributesNothing) {
  fs::remove(root_ / "AGENTS.md");
  fs::create_symlink(root_ / "gone.md", root_ / "AGENTS.md");   // dangling: not a regular file
  DirectoryAgentsLoader loader;
  EXPECT_EQ(resolve_chain(loader, std::nullopt, root_ / "a/b/c", root_, {}), std::vector<fs::path>{root_ / "a/b/AGENTS.md"});
}

TEST(AgentsMdEntryText, InlinedUpToTheLimit) {
  const std::string at_limit(kInlineLimit, 'x');
  const std::string over(kInlineLimit + 1, 'x');
  EXPECT_EQ(entry_text({"/p/AGENTS.md", at_limit}), "--- /p/AGENTS.md ---\n" + at_limit);
  EXPECT_EQ(entry_text({"/p/AGENTS.md", over}), "Read this project instruction file with the file tools: /p/AGENTS.md.");
}

TEST(AgentsMdKeys, SixteenLowercaseDigitsWithLeadingZeros) {
  // Find a path whose hash starts with a zero digit.
  std::string path;
  for (int i = 0; path.empty() || path_hash(path)[0] != '0'; ++i) path = "/p/" + std::to_string(i) + "/AGENTS.md";
  EXPECT_EQ(path_hash(path), xxh64_hex(path));
  EXPECT_EQ(path_latch_key(path), "builtin.agents_md.discovery." + xxh64_hex(path));
  const auto delta = inventory_delta(path);
  const auto& write = std::get<core::StateDelta::ScratchWrite>(delta.v);
  EXPECT_EQ(write.pad, core::ScratchPad::session);
  EXPECT_EQ(write.key, "builtin.agents_md.inventory." + xxh64_hex(path));
  EXPECT_EQ(write.value, json::value(path));
  // Invalid UTF-8 is hashed as its lossy text.
  EXPECT_EQ(path_hash(fs::path("/p/\xff")), xxh64_hex("/p/\xef\xbf\xbd"));
}

TEST(AgentsMdFingerprint, EachPathEndsWithAZeroByte) {
  const std::vector<fs::path> ab_c = {"ab", "c"};
  const std::vector<fs::path> a_bc = {"a", "bc"};
  EXPECT_EQ(chain_fingerprint(ab_c), xxh64_hex(std::string_view("ab\0c\0", 5)));
  EXPECT_NE(chain_fingerprint(ab_c), chain_fingerprint(a_bc));
  EXPECT_EQ(chain_fingerprint({}), xxh64_hex(""));
  EXPECT_EQ(reattach_tail_fingerprint(ab_c), chain_fingerprint(ab_c));
}

TEST(AgentsMdReminders, Texts) {
  const core::AgentsMdEntry small{"/p/AGENTS.md", "be brief"};
  const core::AgentsMdEntry big{"/p/q/AGENTS.md", std::string(kInlineLimit + 1, 'y')};

  const auto chain = chain_injection_message({small, big});
  EXPECT_EQ(chain.slug, "agents-md-chain");
  EXPECT_EQ(chain.display_name, "Project instruction files");
  EXPECT_EQ(chain.body,
            "The applicable project instruction files follow with their full contents, least-specific first:\n\n"
            "--- /p/AGENTS.md ---\nbe brief\n\n"
            "Read this project instruction file with the file tools: /p/q/AGENTS.md.");
  EXPECT_EQ(chain.reason, core::SystemReminderReason(core::KnownSystemReminderReason::AgentsMdChainInjected{{small, big}}));
  EXPECT_EQ(chain_injection_message({}).body, "Read the applicable project instruction files before working.");

  const std::vector<fs::path> paths = {"/p/AGENTS.md", "/p/q/AGENTS.md"};
  const auto reattach = reattach_path_list_message(paths);
  EXPECT_EQ(reattach.slug, "agents-md-reattach-paths");
  EXPECT_EQ(reattach.display_name, "Project instruction file paths");
  EXPECT_EQ(reattach.body,
            "These project instruction files were active earlier in this session; their contents are not re-injected "
            "here. Read one with the file tools if you need its rules again:\n- /p/AGENTS.md\n- /p/q/AGENTS.md");
  EXPECT_EQ(reattach.reason, core::SystemReminderReason(core::KnownSystemReminderReason::AgentsMdReattachPaths{
                                 {"/p/AGENTS.md", "/p/q/AGENTS.md"}}));
  EXPECT_EQ(reattach_path_list_message({}).body, "");

  const auto discovery = discovery_injection_message(small);
  EXPECT_EQ(discovery.slug, "agents-md-discovery");
  EXPECT_EQ(discovery.display_name, "Discovered project instruction file");
  EXPECT_EQ(discovery.body,
            "A project instruction file was discovered; its full contents follow:\n\n--- /p/AGENTS.md ---\nbe brief");
  EXPECT_EQ(discovery.reason, core::SystemReminderReason(core::KnownSystemReminderReason::AgentsMdDiscoveryInjected{small}));
}

TEST(AgentsMdPostBoundary, RoundTripAndShapes) {
  const std::vector<fs::path> bodies = {"/p/AGENTS.md"};
  const std::vector<fs::path> tail = {"/p/a/AGENTS.md", "/p/b/AGENTS.md"};
  const auto delta = post_boundary_payload_delta(bodies, tail, true);
  const auto& write = std::get<core::StateDelta::ScratchWrite>(delta.v);
  EXPECT_EQ(write.key, "builtin.agents_md.post_boundary");
  EXPECT_EQ(parse_post_boundary_payload(write.value),
            (PostBoundaryPayload{{"/p/AGENTS.md"}, {"/p/a/AGENTS.md", "/p/b/AGENTS.md"}, true}));

  struct Row {
    const char* json;
    std::optional<PostBoundaryPayload> want;
  };
  const std::vector<Row> rows = {
      {R"({"bodies":["x"]})", std::nullopt},
      {R"({"bodies":["x"],"tail":"y"})", std::nullopt},
      {R"({"tail":[]})", std::nullopt},
      {R"([])", std::nullopt},
      {R"("text")", std::nullopt},
      {R"({"bodies":["x",1,null,"z"],"tail":[true,"t"]})", PostBoundaryPayload{{"x", "z"}, {"t"}, false}},
      {R"({"bodies":[],"tail":[],"tail_list":"yes"})", PostBoundaryPayload{{}, {}, false}},
      {R"({"bodies":[],"tail":[],"tail_list":true})", PostBoundaryPayload{{}, {}, true}},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(parse_post_boundary_payload(json::parse(row.json)), row.want) << row.json;
  }
  EXPECT_EQ(parse_post_boundary_payload(std::nullopt), std::nullopt);
}

TEST(GoalStateReminder, Body) {
  EXPECT_EQ(goal_state_reminder_body(std::nullopt),
            "There is no current goal. This state supersedes all earlier goal state in history.");
  core::CurrentGoal goal;
  goal.summary = "ship it";
  goal.lifecycle = core::GoalLifecycleKnown::paused;
  goal.file.path = "/p/.goal.md";
  const std::string head =
      "This is the complete authoritative current goal state and supersedes all earlier goal state in history.\n"
      "Summary: ship it\nLifecycle: paused\nFile: /p/.goal.md\nTerminal reason: ";
  EXPECT_EQ(goal_state_reminder_body(goal), head + "none");
  goal.terminal_reason = core::TerminalReason{core::TerminalReasonKindKnown::blocked, "waiting on review"};
  EXPECT_EQ(goal_state_reminder_body(goal), head + "blocked: waiting on review");
}

}  // namespace
}  // namespace ow::daemon::agents_md
