#include "daemon/feedback_artifact_service/feedback_export.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <boost/json.hpp>
#include <unistd.h>

#include "base/record/api.hpp"
#include "core/content/native_compaction.hpp"

namespace ow::daemon::feedback_export {
namespace {

constexpr std::string_view kSecret = "sk-planted-credential-0123456789";

// A boundary that reads, with the secret in a carrier payload (carriers never leave).
std::string boundary_json() {
  core::NativeCompactionBoundaryV1 boundary;
  boundary.protocol = "responses_trigger_v1";
  boundary.protocol_version = 1;
  boundary.continuation = core::NativeContinuationV1::make(
                              {}, core::NativeOpaqueItemV1::make(rl::Json(boost::json::object{
                                                                     {"type", "compaction"}, {"id", "cmp_1"}, {"encrypted_content", kSecret}}))
                                      .value())
                              .value();
  boundary.request_fingerprint = "fp";
  core::NativeCarrierManifestEntryV1 entry;
  entry.kind = "provider_visible_daemon_context";
  entry.payload = rl::Json(boost::json::object{{"secret", kSecret}});
  boundary.carriers.entries.push_back(entry);
  return rl::to_json(boundary);
}

std::string projection_json() {
  auto boundary = rl::from_json<core::NativeCompactionBoundaryV1>(boundary_json());
  return rl::to_json(boundary.history_projection());
}

std::string manifest() { return std::string(kExportManifestLine) + "\n"; }

std::string placeholder(std::string_view reason) {
  return R"({"type":"feedback_export_redaction_v1","replayable":false,"reason":")" + std::string(reason) + "\"}";
}
std::string withheld(std::string_view reason) { return placeholder(reason) + "\n"; }

TEST(RedactHistoryForExport, EdgeRows) {
  const std::string user = "{\"message\": {\"type\":\"user\",  \"content\":\"hi\", \"n\": 1.50e0}, \"seq\":7}\n";
  const std::string boundary_record = "{\"seq\":3,\"message\":{\"type\":\"native_compaction_boundary_v1\",\"boundary\":" +
                                      boundary_json() + "},\"at\":\"t\"}\n";
  const std::string boundary_export = "{\"seq\":3,\"message\":{\"type\":\"native_compaction_boundary_export_v1\","
                                      "\"replayable\":false,\"boundary\":" +
                                      projection_json() + ",\"removed\":[\"continuation\",\"carriers\"]},\"at\":\"t\"}\n";
  const std::string plain_transition =
      R"({"message":{"type":"portable_context_transition_v1","transition":{"carriers":{"entries":[{"payload":{"type":"user"}}]}}}})"
      "\n";
  const std::string nested_transition =
      R"({"seq":1,"message":{"type":"portable_context_transition_v1","transition":{"carriers":{"entries":[{"payload":{"type":"native_compaction_boundary_v1"}}]}}}})"
      "\n";
  const std::string copilot_clean =
      R"({"message":{"type":"assistant","blocks":[{"type":"copilot_reasoning_v1","record":{"id":"r"}},{"type":"text","text":"x"}]}})"
      "\n";
  const std::string copilot_payload =
      R"({"message":{"type":"assistant","blocks":[{"type":"copilot_reasoning_v1","record":{"payload":"sk","a":1,"b":2}},{"type":"copilot_reasoning_v1"}]}})"
      "\r\n";
  const std::string copilot_redacted =
      R"({"message":{"type":"assistant","blocks":[{"type":"copilot_reasoning_v1","record":{"b":2,"a":1}},{"type":"copilot_reasoning_v1","record":{}}]}})"
      "\n";
  struct Row {
    std::string name;
    std::string input;
    std::string expected;   // after the manifest line
  };
  const std::vector<Row> rows = {
      {"empty input", "", ""},
      {"blank line and carriage returns", "\n\r\r\n\r", "\n\r\r\n\r"},
      {"truncated last line without marker", "{\"type\":\"user\",\"con", "{\"type\":\"user\",\"con"},
      {"truncated last line with marker", "{\"type\":\"native_compaction_boundary_v1\",\"bou",
       withheld("malformed_native_record_withheld")},
      {"truncated copilot line", "{\"blocks\":[{\"type\":\"copilot_reasoning_v1\"", withheld("malformed_native_record_withheld")},
      {"user message byte for byte", user, user},
      {"boundary keeps members and position", boundary_record, boundary_export},
      {"boundary without boundary member", "{\"type\":\"native_compaction_boundary_v1\"}\n",
       withheld("invalid_native_boundary_withheld")},
      {"boundary that does not read", "{\"message\":{\"type\":\"native_compaction_boundary_v1\",\"boundary\":7}}\n",
       "{\"message\":" + placeholder("invalid_native_boundary_withheld") + "}\n"},
      {"transition without nested payload", plain_transition, plain_transition},
      {"transition with nested native payload", nested_transition,
       "{\"seq\":1,\"message\":" + placeholder("nested_native_manifest_withheld") + "}\n"},
      {"copilot blocks already without payload", copilot_clean, copilot_clean},
      {"copilot payload removed, CRLF becomes LF", copilot_payload, copilot_redacted},
      {"mixed lines keep their order", user + "\n" + copilot_clean, user + "\n" + copilot_clean},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(redact_history_for_export(row.input), manifest() + row.expected) << row.name;
  }
  EXPECT_EQ(redact_history_for_export(boundary_record).find(kSecret), std::string::npos);
}

TEST(RedactHistoryForExport, PythonReadsEveryWrittenLine) {
  const std::string input = std::string("{\"message\":{\"type\":\"native_compaction_boundary_v1\",\"boundary\":") +
                            boundary_json() + "}}\r\n" + "not json at all\n" + "{\"native_\n" +
                            R"({"type":"assistant","blocks":[{"type":"copilot_reasoning_v1","record":[]}]})" + "\n\n" +
                            "{\"type\":\"user\",\"content\":\"ok\"}";
  const std::string out = redact_history_for_export(input);
  char dir[] = "/tmp/ow-export-XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  const std::string file = std::string(dir) + "/out.jsonl";
  std::ofstream(file, std::ios::binary) << out;
  // Copied lines are the ones that were not JSON to begin with; everything else must parse.
  const std::string script =
      "import json,sys\n"
      "lines=open(sys.argv[1],'rb').read().split(b'\\n')\n"
      "copied={b'not json at all', b''}\n"
      "for l in lines:\n"
      "    if l in copied: continue\n"
      "    json.loads(l)\n"
      "first=json.loads(lines[0])\n"
      "assert first['type']=='feedback_export_manifest_v1' and first['replayable'] is False, first\n"
      "assert json.loads(lines[1])['message']['type']=='native_compaction_boundary_export_v1'\n"
      "assert 'continuation' not in json.loads(lines[1])['message']['boundary']\n"
      "assert json.loads(lines[3])['reason']=='malformed_native_record_withheld'\n"
      "assert json.loads(lines[4])['blocks'][0]['record']=={}\n";
  std::ofstream(std::string(dir) + "/check.py") << script;
  const std::string command = "/usr/bin/python3 " + std::string(dir) + "/check.py " + file;
  EXPECT_EQ(std::system(command.c_str()), 0) << out;
  std::system(("rm -rf " + std::string(dir)).c_str());
}

}  // namespace
}  // namespace ow::daemon::feedback_export
