#include "daemon/subagent_exit/exit_tool.hpp"

#include <cstdlib>
#include <fstream>
#include <iterator>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

#include "base/test_temp_dir.hpp"
#include "daemon/subagent_exit/exit_reports.hpp"
#include "rt/runtime.hpp"

namespace ow::daemon::subagent {
namespace {

constexpr std::string_view kDefaultSchema =
    R"({"type":"object","properties":{"success":{"type":"boolean"},"summary":{"type":"string"}},)"
    R"("required":["success","summary"],"additionalProperties":false})";

core::ToolContext subagent_context(std::string session, std::optional<std::string> handle, std::string call_id) {
  core::ToolContext context("/tmp", core::SessionShellEnv{}, nullptr, std::move(session), "agent");
  context.subagent_handle = std::move(handle);
  context.tool_use_id = std::move(call_id);
  context.is_subagent = true;
  return context;
}

std::string unrecognized(std::string_view status) {
  return "unrecognized exit status \"" + std::string(status) +
         "\". Use the `success` boolean field, or set kind to one of: success, failure, cancelled.";
}

TEST(ExitKind, ReadsTheStatusOfAPayload) {
  struct Row {
    const char* payload;
    std::optional<ExitKind> kind;   // none: refused
    const char* status;             // the refused status
  };
  const Row rows[] = {
      {R"({"success":false,"kind":"success"})", ExitKind::failure, ""},
      {R"({"success":true,"status":"failed"})", ExitKind::success, ""},
      {R"({"success":"no","status":"failed"})", ExitKind::failure, ""},
      {R"({"kind":3,"status":"failed"})", ExitKind::success, ""},
      {R"({"kind":null,"status":"failed"})", ExitKind::success, ""},
      {R"({"outcome":"error","status":"done"})", ExitKind::failure, ""},
      {R"({"status":"Done"})", ExitKind::success, ""},
      {R"({"status":"COMPLETED"})", ExitKind::success, ""},
      {R"({"status":" done"})", std::nullopt, " done"},
      {R"({"status":"finished"})", std::nullopt, "finished"},
      {R"({"outcome":"canceled"})", ExitKind::cancelled, ""},
      {R"({"kind":"Cancel"})", ExitKind::cancelled, ""},
      {R"({"summary":"no status at all"})", ExitKind::success, ""},
      // ASCII lower-casing only: a dotted capital I is not "i".
      {"{\"status\":\"fa\xC4\xB0led\"}", std::nullopt, "fa\xC4\xB0led"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.payload);
    const auto kind = exit_kind(boost::json::parse(row.payload));
    if (row.kind) {
      ASSERT_TRUE(kind.has_value()) << kind.error();
      EXPECT_EQ(*kind, *row.kind);
    } else {
      ASSERT_FALSE(kind.has_value());
      EXPECT_EQ(kind.error(), unrecognized(row.status));
    }
  }
  EXPECT_TRUE(is_recognized_exit_status("CANCELED"));
  EXPECT_FALSE(is_recognized_exit_status("success "));
}

// The oracle: python3 PyYAML's safe_load of our text gives back the JSON payload.
TEST(ExitPayloadText, YamlReadsBackAsThePayload) {
  const char* payloads[] = {
      R"({"success":true,"summary":"Fixed the parser."})",
      R"({"success":false,"summary":"","details":null})",
      R"({"summary":"yes","a":"no","b":"on","c":"Off","d":"null","e":"~","f":"true","g":"NULL"})",
      R"({"n":"123","f":"1.5","x":"0x1F","o":"0o17","t":"2024-01-02","s":"1_000","dot":".inf"})",
      R"({"colon":"a: b","hash":"x #y","dash":"- item","quote":"say \"hi\"","apos":"it's","lead":" x","trail":"x "})",
      R"({"multi":"line one\nline two\n","tab":"a\tb","uni":"caf\u00e9 \u2014 \u65e5\u672c","ctl":"\u0001"})",
      R"({"ints":[0,-1,9223372036854775807,18446744073709551615],"floats":[0.1,2.5,1e20,-3e-7,100.0]})",
      R"({"nested":{"list":[{"k":"v"},[],{}],"empty":{}},"bools":[true,false],"nil":[null]})",
      R"({"":"empty key","key with spaces":"v","123":"numeric key","true":"bool key"})",
      R"({"star":"*alias","amp":"&anchor","bang":"!tag","pct":"%x","at":"@x","back":"`x","q":"?x","pipe":"|x"})",
  };
  const base::TempDir tmp;
  const std::string script = (tmp / "check.py").string();
  std::ofstream(script) << "import json,sys,yaml\n"
                           "ok=True\n"
                           "for i,(j,y) in enumerate(json.load(open(sys.argv[1]))):\n"
                           "  got=yaml.safe_load(y)\n"
                           "  if got!=json.loads(j): ok=False; print(i, repr(y), got)\n"
                           "sys.exit(0 if ok else 1)\n";
  boost::json::array cases;
  for (const char* payload : payloads) {
    const boost::json::value value = boost::json::parse(payload);
    cases.push_back(boost::json::array{boost::json::value(payload), boost::json::value(exit_payload_text(value))});
  }
  std::ofstream(tmp / "cases.json") << boost::json::serialize(cases);
  const std::string out = (tmp / "out").string();
  const int rc = std::system(("python3 " + script + " " + (tmp / "cases.json").string() + " > " + out).c_str());
  std::ifstream in(out);
  const std::string report((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(rc, 0) << report;
}

TEST(ExitPayloadText, TwoMembersGiveTheirYamlAndTheSalvageMarker) {
  const auto payload = boost::json::parse(R"({"success":true,"summary":"All done"})");
  EXPECT_EQ(exit_payload_text(payload), "success: true\nsummary: All done");
  EXPECT_EQ(salvaged_exit_payload_text(payload),
            "[salvaged nonconforming exit: declared status not recognized by the runtime]\nsuccess: true\nsummary: "
            "All done");
}

class ExitToolTest : public ::testing::Test {
 protected:
  core::ToolOutput run(const ExitTool& tool, std::string_view input, const core::ToolContext& context) {
    return runtime_.block_on(tool.execute(boost::json::parse(input), context));
  }
  static std::string text_of(const core::ToolOutput& out) {
    const auto* text = std::get_if<core::ToolResultContent::kText>(&out.content.value);
    return text ? *text : std::string("<not text>");
  }
  static std::optional<core::SubagentResultKind> delta_kind(const core::ToolOutput& out) {
    if (out.deltas.size() != 1) return std::nullopt;
    const auto* mode = std::get_if<core::StateDelta::SubagentExitMode>(&out.deltas.front().v);
    if (!mode) return std::nullopt;
    return mode->kind;
  }
  rt::Runtime runtime_{{.worker_threads = 1}};
};

TEST_F(ExitToolTest, ExecutesByKind) {
  const ExitTool tool(boost::json::parse(R"({"type":"object"})"));
  EXPECT_TRUE(tool.requires_exclusive_batch());
  const auto definition = runtime_.block_on(tool.definition());
  EXPECT_EQ(definition.name, "exit_tool");
  EXPECT_EQ(definition.input_schema, boost::json::parse(R"({"type":"object"})"));
  EXPECT_TRUE(definition.examples.empty());

  struct Row {
    const char* input;
    bool is_error;
    core::SubagentResultKind kind;
    const char* text;
  };
  const Row rows[] = {
      {R"({"success":true,"summary":"ok"})", false, core::SubagentResultKind::success, "success: true\nsummary: ok"},
      {R"({"outcome":"canceled"})", true, core::SubagentResultKind::cancelled, "outcome: canceled"},
      {R"({"status":"failed","why":"disk full"})", true, core::SubagentResultKind::failure,
       "status: failed\nwhy: disk full"},
  };
  const auto context = subagent_context("sess-kinds", "h-kinds", "call-1");
  for (const Row& row : rows) {
    SCOPED_TRACE(row.input);
    const core::ToolOutput out = run(tool, row.input, context);
    EXPECT_EQ(out.is_error, row.is_error);
    EXPECT_EQ(text_of(out), row.text);
    EXPECT_EQ(delta_kind(out), row.kind);
  }
}

TEST_F(ExitToolTest, RefusesAnUnrecognizedStatusWithoutGuidance) {
  const ExitTool tool(boost::json::parse(R"({"type":"object"})"));
  const core::ToolOutput out = run(tool, R"({"status":"finished"})", subagent_context("s", "h", "c"));
  EXPECT_TRUE(out.is_error);
  EXPECT_TRUE(out.deltas.empty());
  EXPECT_TRUE(out.is_invalid_input_rejection_with_display("", "exit_tool"));
  EXPECT_NE(text_of(out).find(unrecognized("finished")), std::string::npos);
  EXPECT_EQ(text_of(out).find("Guidance: if the failure looks transient"), std::string::npos);
  EXPECT_FALSE(lookup_exit_report("s", "h", "c"));
}

TEST_F(ExitToolTest, DefaultSchemaRefusesAPayloadWithoutSummaryFirst) {
  const ExitTool tool(boost::json::parse(kDefaultSchema));
  // The status would be refused too, but the schema speaks first.
  const core::ToolOutput out = run(tool, R"({"success":true,"status":"weird"})", subagent_context("s2", "h2", "c2"));
  EXPECT_TRUE(out.is_error);
  EXPECT_TRUE(out.deltas.empty());
  EXPECT_NE(text_of(out).find("summary"), std::string::npos);
  EXPECT_EQ(text_of(out).find("unrecognized exit status"), std::string::npos);
}

TEST_F(ExitToolTest, AFailureLeavesItsReportUntilTheCleanupGoes) {
  const ExitTool tool(boost::json::parse(kDefaultSchema));
  {
    const ExitReportCleanup cleanup("sess-r", "agent-a");
    const core::ToolOutput failed =
        run(tool, R"({"success":false,"summary":"could not build"})", subagent_context("sess-r", "agent-a", "c1"));
    EXPECT_TRUE(failed.is_error);
    EXPECT_EQ(lookup_exit_report("sess-r", "agent-a", "c1"), "success: false\nsummary: could not build");
    // A second failure of the same call replaces; another call of the handle adds.
    run(tool, R"({"success":false,"summary":"still failing"})", subagent_context("sess-r", "agent-a", "c1"));
    run(tool, R"({"success":false,"summary":"other"})", subagent_context("sess-r", "agent-a", "c2"));
    EXPECT_EQ(lookup_exit_report("sess-r", "agent-a", "c1"), "success: false\nsummary: still failing");
    // Successes, other handles and contexts of no sub-agent.
    run(tool, R"({"success":true,"summary":"fine"})", subagent_context("sess-r", "agent-a", "c3"));
    run(tool, R"({"success":false,"summary":"b"})", subagent_context("sess-r", "agent-b", "c1"));
    run(tool, R"({"success":false,"summary":"main"})", subagent_context("sess-r", std::nullopt, "c4"));
    EXPECT_FALSE(lookup_exit_report("sess-r", "agent-a", "c3"));
    EXPECT_FALSE(lookup_exit_report("sess-r", "", "c4"));
    EXPECT_TRUE(lookup_exit_report("sess-r", "agent-b", "c1"));
  }
  EXPECT_FALSE(lookup_exit_report("sess-r", "agent-a", "c1"));
  EXPECT_FALSE(lookup_exit_report("sess-r", "agent-a", "c2"));
  EXPECT_EQ(lookup_exit_report("sess-r", "agent-b", "c1"), "success: false\nsummary: b");
  const ExitReportCleanup other("sess-r", "agent-b");
}

TEST(ExitReportRegister, NeedsASubagentHandleAndACallId) {
  auto context = subagent_context("sess-k", "h", "c");
  EXPECT_TRUE(register_exit_report(context, "r"));
  context.tool_use_id.reset();
  EXPECT_FALSE(register_exit_report(context, "r2"));
  context.tool_use_id = "c";
  context.subagent_handle = "";
  EXPECT_FALSE(register_exit_report(context, "r3"));
  EXPECT_EQ(lookup_exit_report("sess-k", "h", "c"), "r");
  EXPECT_FALSE(lookup_exit_report("sess-other", "h", "c"));
  const ExitReportCleanup cleanup("sess-k", "h");
}

}  // namespace
}  // namespace ow::daemon::subagent
