#include "daemon/tools/lsp/lsp_text.hpp"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "core/tool/tool_input.hpp"

namespace ow::daemon::tools::lsp {
namespace {
namespace json = boost::json;
using namespace std::chrono_literals;

std::string text_of(const core::ToolOutput& output) {
  if (const auto* text = std::get_if<std::string>(&output.content.value)) return *text;
  return "<not text>";
}

std::string invalid_text(std::string_view message) { return text_of(core::invalid_tool_input("", "lsp", message)); }

TEST(ValidateCommon, FirstFailureWins) {
  struct Row {
    const char* action;
    LspInput input;
    std::string message;   // empty: passes
  };
  const auto with = [](std::optional<std::string> file, std::optional<std::uint64_t> line, std::optional<std::string> symbol,
                       std::optional<std::string> new_name = std::nullopt) {
    LspInput in;
    in.file = std::move(file);
    in.line = line;
    in.symbol = std::move(symbol);
    in.new_name = std::move(new_name);
    return in;
  };
  const std::vector<Row> rows = {
      {"definition", with(std::nullopt, 1, "x"), "action \"definition\" requires `file` so a server can be routed"},
      {"references", with("", 1, "x"), "action \"references\" requires `file` so a server can be routed"},
      {"diagnostics", with(std::nullopt, std::nullopt, std::nullopt),
       "action \"diagnostics\" requires `file` (a path, a glob, or \"*\" for the workspace)"},
      {"symbols", with(std::nullopt, std::nullopt, std::nullopt),
       "action \"symbols\" requires `file` (a document path, or \"*\" for workspace mode)"},
      {"status", with("", std::nullopt, std::nullopt),
       "action \"status\" takes no `file`; it lists every configured server without spawning"},
      {"implementation", with("a.c", std::nullopt, "x"),
       "action \"implementation\" requires `line` (1-indexed) and `symbol` to resolve a position"},
      {"type_definition", with("a.c", 3, std::nullopt),
       "action \"type_definition\" rejects `line` without `symbol`; give the symbol text on that line (use `name#N` to "
       "pick an occurrence)"},
      {"rename", with("a.c", 3, "x"), "action \"rename\" requires `new_name`"},
      {"rename_file", with("a.c", std::nullopt, std::nullopt, "b\\c.c"),
       "`new_name` for rename_file must be a bare file name, not a path"},
      {"definition", with("a.c", 3, "x"), ""},
      {"status", with(std::nullopt, std::nullopt, std::nullopt), ""},
  };
  for (const Row& row : rows) {
    const auto refused = validate_common("", row.action, row.input);
    if (row.message.empty()) {
      EXPECT_FALSE(refused) << row.action;
    } else {
      ASSERT_TRUE(refused) << row.action << ": " << row.message;
      EXPECT_TRUE(refused->is_error);
      EXPECT_EQ(text_of(*refused), invalid_text(row.message)) << row.action;
    }
  }
}

TEST(ValidateCustomRequestPayload, Rows) {
  const std::string m128(128, 'a');
  const std::string m129(129, 'a');
  struct Row {
    std::string payload;
    std::string message;   // empty: passes
  };
  const std::vector<Row> rows = {
      {"[]", "`payload` must be an object: {method: string, params?: object}"},
      {"{}", "`payload.method` is required and must be a string"},
      {R"({"method":1})", "`payload.method` is required and must be a string"},
      {R"({"method":""})", "`payload.method` must not be empty"},
      {"{\"method\":\"" + m128 + "\"}", ""},
      {"{\"method\":\"" + m129 + "\"}", "`payload.method` is too long (max 128 characters)"},
      {R"({"method":"workspace/executeCommand"})",
       "`payload.method` \"workspace/executeCommand\" is blocked: command execution through custom_request is not "
       "allowed. Use a navigation action or a shell tool with permission approval instead."},
      {R"({"method":"command/x"})",
       "`payload.method` \"command/x\" is blocked: methods prefixed with \"command/\" are LSP internals and cannot be "
       "sent through custom_request."},
      {R"({"method":"$//x"})",
       "`payload.method` \"$//x\" is blocked: methods prefixed with \"$/\" are LSP internals and cannot be sent "
       "through custom_request."},
      {R"({"method":"a//b"})",
       "`payload.method` \"a//b\" is not a valid LSP-style method name (expected segments of letters, digits, `_`, "
       "`-`, `.` joined by `/`)"},
      {R"({"method":"textDocument/hover","params":null})", ""},
      {R"({"method":"textDocument/hover","params":[1]})", "`payload.params` must be an object when present"},
      {R"({"method":"x","params":{"k":")" + std::string(16400, 'v') + "\"}}",
       "`payload.params` is too large (max 16384 bytes serialized)"},
  };
  for (const Row& row : rows) {
    const auto checked = validate_custom_request_payload("", json::parse(row.payload));
    if (row.message.empty()) {
      ASSERT_TRUE(checked) << row.payload.substr(0, 60);
      EXPECT_TRUE(checked->params.is_object());
    } else {
      ASSERT_FALSE(checked) << row.payload.substr(0, 60);
      EXPECT_EQ(text_of(checked.error()), invalid_text(row.message)) << row.payload.substr(0, 60);
    }
  }
}

TEST(Rendering, LocationsAndSymbols) {
  EXPECT_EQ(render_location(json::parse(R"({"uri":"file:///w/a%20b.c","range":{"start":{"line":4}}})")), "/w/a b.c:5");
  EXPECT_EQ(render_location(json::parse(R"({"targetUri":"file:///w/x.h","targetRange":{"start":{"line":0}}})")),
            "/w/x.h:1");
  EXPECT_EQ(render_location(json::parse(R"({"range":{"start":{"line":2}}})")), "<unknown>:3");
  EXPECT_EQ(render_location(json::parse(R"({"uri":"jdt://contents/x"})")), "jdt://contents/x:1");
  EXPECT_EQ(render_symbol_information(json::parse(R"({"name":"f","kind":12,"location":{"uri":"file:///w/a.c","range":{"start":{"line":9}}}})")),
            "  f (kind 12) /w/a.c:10");
  EXPECT_EQ(render_symbol_information(json::parse(R"({"name":"S","kind":23,"range":{"start":{"line":1}}})")),
            "  S (kind 23) line 2");

  const json::value nested = json::parse(R"([{"name":"a","children":[{"name":"b","children":[{"name":"c"}]}]},{"name":"d"}])");
  std::vector<std::string> names;
  for (const auto& s : flatten_document_symbols(&nested)) names.emplace_back(s.as_object().at("name").as_string());
  EXPECT_EQ(names, (std::vector<std::string>{"a", "b", "c", "d"}));
  const json::value single = json::parse(R"({"name":"a","children":[{"name":"b"}]})");
  EXPECT_EQ(flatten_document_symbols(&single).size(), 1u);

  const json::value scalar = 3;
  EXPECT_TRUE(locations_from_result(&scalar).empty());
  EXPECT_FALSE(navigation_meaningful(json::value(json::array{})));
  EXPECT_FALSE(navigation_meaningful(std::nullopt));
  EXPECT_TRUE(navigation_meaningful(json::value(json::object{})));
  EXPECT_EQ(empty_result_text("references"), "No references found.");
  EXPECT_EQ(empty_result_text("symbols"), "No results for symbols.");
}

TEST(AnalysisWindow, CapOverrideAndBudget) {
  EXPECT_EQ(analysis_window(100s, std::nullopt).wait, 30s);
  EXPECT_EQ(analysis_window(100s, std::string("soon")).wait, 30s);
  EXPECT_EQ(analysis_window(100s, std::string("1500")).wait, 1500ms);
  const auto limited = analysis_window(5s, std::nullopt);
  EXPECT_EQ(limited.wait, 5s);
  EXPECT_TRUE(limited.budget_limited);
  EXPECT_FALSE(analysis_window(100s, std::nullopt).budget_limited);
}

TEST(ErrorMapping, TimeoutMissingServerAndPositions) {
  using ow::lsp::LspError;
  EXPECT_EQ(text_of(lsp_error_output("", LspError::Timeout{5s}, "a.c")), "operation timed out");
  EXPECT_EQ(text_of(lsp_error_output("", LspError::Other{".zz", "no language server available for .zz: x missing", {"x"}}, "a.zz")),
            "operation not available in this context: no language server available for .zz: x missing. if the operator "
            "has not provided guidance, ask the operator whether to install it");
  EXPECT_EQ(text_of(lsp_error_output("", LspError::Other{".zz", "no known language server for .zz", {}}, "a.zz")),
            "operation not available in this context: no known language server for .zz");
  EXPECT_EQ(text_of(lsp_error_output("", LspError::InvalidPosition{"line 9 is outside the document"}, "a.c")),
            invalid_text("invalid position: line 9 is outside the document"));
  EXPECT_EQ(text_of(lsp_error_output("w_", LspError::Unsupported{"textDocument/implementation", "clangd", "", std::nullopt}, "a.c")),
            "operation not available in this context: language server `clangd` does not support "
            "`textDocument/implementation`. Try `w_lsp` `symbols` on `a.c` or `w_grep` text search instead.");
}

TEST(RecentFailures, SeventeenGroupsShowSixteenNewestFirst) {
  std::vector<FailureGroup> groups;
  for (int i = 0; i < 17; ++i)
    groups.push_back({"s" + std::to_string(i), "/r", {{base::Timestamp{1767225600 + i * 60, 500}, "timeout", "request"}}});
  std::swap(groups[0], groups[9]);   // the input order does not matter
  const std::string block = recent_failures_block(groups);
  std::vector<std::string> lines;
  for (std::size_t at = 0, nl; (nl = block.find('\n', at)) != std::string::npos; at = nl + 1)
    lines.push_back(block.substr(at, nl - at));
  ASSERT_EQ(lines.size(), 18u);
  EXPECT_EQ(lines[0], "Recent failures (bounded, daemon lifetime):");
  EXPECT_EQ(lines[1], "- s16 (root /r): last timeout in request at 2026-01-01T00:16:00Z (1 retained)");
  EXPECT_EQ(lines[16], "- s1 (root /r): last timeout in request at 2026-01-01T00:01:00Z (1 retained)");
  EXPECT_EQ(lines[17], "- \u2026 1 more identity histories omitted (bounded display)");
  EXPECT_EQ(recent_failures_block({}), "");
}

}  // namespace
}  // namespace ow::daemon::tools::lsp
