#include "core/tool/tool_output.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <boost/json.hpp>

#include "base/record/api.hpp"
#include "base/record/meta.hpp"
#include "core/tool/path_messages.hpp"
#include "core/tool/plan_edit_error.hpp"
#include "core/tool/tool.hpp"
#include "rt/runtime.hpp"

namespace ow::core::tool_output_test {
namespace {

const std::string& text_of(const ToolOutput& o) { return std::get<ToolResultContent::kText>(o.content.value); }

TEST(ToolOutput, DisplayNamesAndInvalidInputRecognition) {
  EXPECT_EQ(tool_display_name("wrap_", "file_read"), "wrap_file_read");
  EXPECT_EQ(invalid_tool_input_prefix_with_display("wrap_", "file_read"), "wrap_file_read invalid input: ");
  EXPECT_EQ(invalid_tool_input_prefix_with_display("", "file_read"), "file_read invalid input: ");

  ToolOutput rejected = invalid_tool_input_output("wrap_", "file_read", "bad path");
  EXPECT_EQ(text_of(rejected), "wrap_file_read invalid input: bad path");
  EXPECT_TRUE(rejected.is_error);
  EXPECT_TRUE(rejected.deltas.empty());
  EXPECT_FALSE(rejected.live_display);
  EXPECT_TRUE(rejected.is_invalid_input_rejection_with_display("wrap_", "file_read"));
  EXPECT_FALSE(rejected.is_invalid_input_rejection_with_display("", "file_read"));

  ToolOutput success = ToolOutput::success("file_read invalid input: looks like one");
  EXPECT_FALSE(success.is_invalid_input_rejection_with_display("", "file_read"));
  ToolOutput blocks = rejected;
  blocks.content = ToolResultContent::blocks({});
  EXPECT_FALSE(blocks.is_invalid_input_rejection_with_display("wrap_", "file_read"));
}

TEST(ToolOutput, WithDeltasReplacesTheList) {
  ToolOutput out = ToolOutput::success("ok");
  out.deltas.push_back(StateDelta{StateDelta::ToolReveal{{"grep"}, {}}});
  EXPECT_TRUE(with_deltas(out, {}).deltas.empty());
  auto replaced = with_deltas(out, {StateDelta{StateDelta::ToolReveal{{"glob"}, {}}}});
  ASSERT_EQ(replaced.deltas.size(), 1u);
  EXPECT_EQ(std::get<StateDelta::ToolReveal>(replaced.deltas[0].v).names, std::vector<std::string>{"glob"});
  EXPECT_EQ(rl::to_json(replaced.deltas[0]), R"({"type":"tool_reveal","names":["glob"],"source":{"type":"tool_search"}})");
}

TEST(ToolOutput, ToolErrorTexts) {
  const ToolError outside{ToolError::PathOutsideSessionScope{"/etc/hosts", "/work/p"}};
  EXPECT_EQ(text_of(tool_error_for_tool("file_write", outside)), format_write_scope_denial("/etc/hosts", "/work/p"));
  EXPECT_TRUE(text_of(tool_error_for_tool("patch_edit", outside))
                  .starts_with("write refused: no grant or rule admits this path. Path: /etc/hosts."));
  EXPECT_EQ(text_of(tool_error(outside)), "path outside session scope: /etc/hosts (session project root: /work/p)");
  EXPECT_EQ(text_of(tool_error_for_tool("file_read", outside)), text_of(tool_error(outside)));
  const ToolError blocked{ToolError::AgentBlockDenied{"secrets/key", "keys stay here"}};
  EXPECT_EQ(text_of(tool_error_for_tool("file_read", blocked)),
            "tool 'file_delete' blocked by .agentblock: path 'secrets/key' is permanently blocked from agent access "
            "(keys stay here)");
  EXPECT_EQ(text_of(tool_error(ToolError{ToolError::Timeout{}})), "operation timed out");

  EXPECT_EQ(text_of(blocking_panic_error("", "file_read", {BlockingTaskFailure::Kind::panicked, "index out of range"})),
            "internal error: file_read blocking operation panicked: index out of range");
  EXPECT_EQ(text_of(blocking_panic_error("p_", "grep", {BlockingTaskFailure::Kind::cancelled, "task cancelled"})),
            "internal error: p_grep blocking operation was cancelled: task cancelled");
}

TEST(PathMessages, WriteScopeReports) {
  auto declined = build_write_scope_refusal_report(WriteScopeRefusalSource::Operator, false);
  auto not_approved = build_write_scope_refusal_report(WriteScopeRefusalSource::Operator, true);
  EXPECT_EQ(reason_text(declined.reason), "declined by the operator");
  EXPECT_EQ(reason_text(not_approved.reason), "not approved");
  EXPECT_EQ(declined.remedies, not_approved.remedies);
  EXPECT_EQ(declined.remedies,
            (std::vector{WriteScopeRemedy::AddFilesystemAllowRule, WriteScopeRemedy::UseWritableLocation}));
  EXPECT_EQ(reason_text(build_write_scope_refusal_report(WriteScopeRefusalSource::Policy, true).reason),
            "denied by permission policy");
  EXPECT_EQ(reason_text(build_write_scope_refusal_report(WriteScopeRefusalSource::Classifier, false).reason),
            "denied by the permission classifier");
  EXPECT_EQ(format_write_scope_refusal(declined, "a", "b"),
            format_write_scope_refusal_with_reason("a", "b", "declined by the operator", declined.remedies));
}

TEST(PathMessages, SearchRootErrors) {
  using E = SearchRootError;
  const std::pair<E, std::string> rows[] = {
      {E{E::NotFound{}}, R"("src/nope" does not exist)"},
      {E{E::NotFoundWith{"broken link"}}, R"("src/nope" does not exist: broken link)"},
      {E{E::DeniedByOs{}}, R"("src/nope" permission denied by the operating system)"},
      {E{E::OutsideAllowedPaths{"/etc", "/work/p"}},
       R"("/etc" is outside the session's allowed paths (session project root: /work/p); use wrap_pushd to enter the directory or approve the path)"},
      {E{E::EscapesProjectRoot{}},
       R"("src/nope" escapes the project root; use wrap_pushd to enter the directory or approve the path)"},
      {E{E::Other{"I/O error"}}, R"("src/nope": I/O error)"},
  };
  for (const auto& [error, text] : rows) EXPECT_EQ(format_search_root_error("wrap_", "src/nope", error), text);
  EXPECT_EQ(format_search_root_error("", "a\"b", E{E::NotFound{}}), R"("a\"b" does not exist)");
}

TEST(PathMessages, SearchRootErrorOfAFileAccessFailure) {
  const std::pair<ToolError, std::string> rows[] = {
      {ToolError{ToolError::FileNotFound{}}, R"("x" does not exist)"},
      {ToolError{ToolError::FileNotFoundPath{"x", true, {"y"}}},
       R"("x" does not exist: file not found: x (parent exists; nearest entries: y))"},
      {ToolError{ToolError::PermissionDenied{}}, R"("x" permission denied by the operating system)"},
      {ToolError{ToolError::PathOutsideSessionScope{"/etc", "/p"}},
       R"("/etc" is outside the session's allowed paths (session project root: /p); use pushd to enter the directory or approve the path)"},
      {ToolError{ToolError::PathTraversal{}},
       R"("x" escapes the project root; use pushd to enter the directory or approve the path)"},
      {ToolError{ToolError::InvalidInput{}}, R"("x": invalid input)"},
  };
  for (const auto& [error, text] : rows) {
    EXPECT_EQ(format_search_root_error("", "x", search_root_error_from(error)), text) << error.display();
  }
}

TEST(PathMessages, ResolveDirectory) {
  auto dir = std::filesystem::temp_directory_path() / ("ow-resolve-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir / "sub");
  std::ofstream(dir / "file.txt") << "x";
  const auto canonical = std::filesystem::canonical(dir);
  EXPECT_EQ(resolve_directory("   ", dir, std::nullopt).error(), "path must not be empty");
  EXPECT_EQ(resolve_directory("file.txt", dir, std::nullopt).error(), "target is not a directory: file.txt");
  EXPECT_EQ(resolve_directory("missing", dir, std::nullopt).error(), "directory does not exist: missing");
  EXPECT_EQ(*resolve_directory("sub/..", dir, std::nullopt), canonical);
  EXPECT_EQ(*resolve_directory("~", "/", dir.string()), canonical);
  EXPECT_EQ(*resolve_directory("~/sub", "/", dir.string()), canonical / "sub");
  // Without HOME a tilde stays as written (a relative name here).
  EXPECT_EQ(resolve_directory("~", dir, std::nullopt).error(), "directory does not exist: ~");
  EXPECT_EQ(resolve_directory("~other", dir, dir.string()).error(), "directory does not exist: ~other");
  std::filesystem::remove_all(dir);
}

TEST(PlanEditError, Messages) {
  EXPECT_EQ((EditPlanError{EditPlanError::OldStringAmbiguous{2, "lines 3, 9"}}).display(),
            "old_string appeared 2 times in the active plan; it must appear exactly once");
  EXPECT_EQ((EditPlanError{EditPlanError::OldStringNotFound{""}}).display(),
            "old_string was not found in the active plan");
  EXPECT_EQ((EditPlanError{EditPlanError::NoActivePlan{}}).display(),
            "no active plan has been written; call write_plan first");
  EXPECT_EQ((EditPlanError{EditPlanError::BlankResult{}}).display(),
            "the edited active plan must contain non-whitespace content");
  EXPECT_EQ((EditPlanError{EditPlanError::PlanSealed{}}).display(),
            "the active plan has been approved and sealed; start a new plan with write_plan instead");
}

// ---- the Tool interface ------------------------------------------------------------------------

class MinimalTool : public Tool {
 public:
  rt::Task<ToolDefinition> definition() const override {
    co_return ToolDefinition{"job_status", "Check a job.", boost::json::object{{"type", "object"}}, {}, {}};
  }
  rt::Task<ToolOutput> execute(boost::json::value, const ToolContext&) const override {
    co_return ToolOutput::success("ok");
  }
};

class PropagatingTool : public MinimalTool {
 public:
  bool propagates_turn_cancellation() const override { return true; }
  std::optional<std::uint64_t> default_timeout_seconds() const override { return 600; }
};

TEST(ToolInterface, DefaultsAndCancellationMode) {
  MinimalTool plain;
  PropagatingTool propagating;
  EXPECT_EQ(plain.cancellation_mode(), ToolCancellationMode::Standard);
  EXPECT_EQ(propagating.cancellation_mode(), ToolCancellationMode::Propagating);
  EXPECT_FALSE(plain.bypasses_input_validation() || plain.excluded_from_subagents() || plain.is_read_only() ||
               plain.requires_exclusive_batch() || plain.is_exempt_from_batch_limit() || plain.manages_own_deadline() ||
               plain.supports_manual_backgrounding() || plain.callable_from_tool_flow() ||
               plain.is_self_managed_job_tool() || plain.is_foreground_control_tool());
  rt::TestRuntime runtime;
  EXPECT_FALSE(runtime.block_on(plain.preflight(boost::json::object{}, "")));
  auto definition = runtime.block_on(plain.definition());
  EXPECT_EQ(rl::to_json(definition), R"({"name":"job_status","description":"Check a job.","input_schema":{"type":"object"}})");
  definition.strict = false;
  EXPECT_EQ(rl::to_json(definition),
            R"({"name":"job_status","description":"Check a job.","input_schema":{"type":"object"},"strict":false})");
}

TEST(ToolInterface, TimeoutSelection) {
  const boost::json::value none = boost::json::object{};
  EXPECT_EQ(select_tool_timeout(std::nullopt, none, 600), 600u);    // shell_exec
  EXPECT_EQ(select_tool_timeout(std::nullopt, none, std::nullopt), 60u);
  EXPECT_EQ(select_tool_timeout(std::nullopt, boost::json::parse(R"({"timeout_seconds":5})"), 600), 5u);
  EXPECT_EQ(select_tool_timeout(std::nullopt, boost::json::parse(R"({"timeout_seconds":0})"), 600), 600u);
  EXPECT_EQ(select_tool_timeout(std::nullopt, boost::json::parse(R"({"timeout_seconds":2.5})"), std::nullopt), 60u);
  EXPECT_EQ(select_tool_timeout(std::string("7"), boost::json::parse(R"({"timeout_seconds":5})"), 600), 7u);
  EXPECT_EQ(select_tool_timeout(std::string("x"), none, 600), 600u);
  EXPECT_EQ(select_tool_timeout(std::string("0"), none, std::nullopt), 60u);
}

}  // namespace
}  // namespace ow::core::tool_output_test
