// The provider failure autopsy: what its measurements keep and drop, the artifact's keys and
// order, and the file it becomes on a real directory.
#include "daemon/autopsy/provider_autopsy.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/json.hpp>
#include <fstream>
#include <set>
#include <sstream>

#include "base/log/log.hpp"
#include "base/record/api.hpp"
#include "base/test_temp_dir.hpp"

namespace ow::daemon::autopsy {
namespace {

namespace fs = std::filesystem;
using core::ContentBlock;
using core::Message;
using core::ProviderError;

boost::json::object json_of(const auto& value) { return boost::json::parse(rl::to_json(value)).as_object(); }

std::vector<std::string> keys_of(const boost::json::object& object) {
  std::vector<std::string> out;
  for (const auto& entry : object) out.emplace_back(entry.key());
  return out;
}

ContentBlock text(std::string t) { return ContentBlock{ContentBlock::Text{std::move(t), std::nullopt}}; }
ContentBlock tool_use(std::string id, std::string name) {
  return ContentBlock{ContentBlock::ToolUse{std::move(id), std::move(name), rl::Json(R"({"path":"a"})"), std::nullopt}};
}
Message assistant(std::vector<ContentBlock> blocks) {
  return Message{Message::Assistant{std::move(blocks), core::PromptId(), {}, std::nullopt, false}};
}
core::ToolResult result(std::string id, std::string output) {
  core::ToolResult r;
  r.tool_use_id = std::move(id);
  r.content = core::ToolResultContent::text(std::move(output));
  return r;
}
Message results(std::vector<core::ToolResult> list) { return Message{Message::ToolResult{std::move(list), core::PromptId(), {}}}; }
Message user(std::string content) { return Message{Message::User{std::move(content), core::PromptId(), {}, {}}}; }

TEST(RedactProviderError, KeepsOnlyTheFieldsOfEachKind) {
  struct Row {
    ProviderError error;
    std::string json;
  };
  const std::string nulls = R"("code":null,"retry_after_seconds":null,"transport_kind":null,)";
  const std::vector<Row> rows = {
      {{ProviderError::RateLimited{30}},
       R"({"error_type":"rate_limited","code":null,"retry_after_seconds":30,"transport_kind":null,"message_char_length":null,"detail_char_length":null,"profile_char_length":null})"},
      {{ProviderError::RateLimited{std::nullopt}},
       R"({"error_type":"rate_limited",)" + nulls + R"("message_char_length":null,"detail_char_length":null,"profile_char_length":null})"},
      {{ProviderError::AuthFailed{}},
       R"({"error_type":"auth_failed",)" + nulls + R"("message_char_length":null,"detail_char_length":null,"profile_char_length":null})"},
      {{ProviderError::LoginRequired{"wörk"}},
       R"({"error_type":"login_required",)" + nulls + R"("message_char_length":null,"detail_char_length":null,"profile_char_length":4})"},
      {{ProviderError::ModelNotFound{}},
       R"({"error_type":"model_not_found",)" + nulls + R"("message_char_length":null,"detail_char_length":null,"profile_char_length":null})"},
      {{ProviderError::AccountModelMismatch{"m", "pro only"}},
       R"({"error_type":"account_model_mismatch",)" + nulls + R"("message_char_length":null,"detail_char_length":8,"profile_char_length":null})"},
      {{ProviderError::ContextTooLarge{}},
       R"({"error_type":"context_too_large",)" + nulls + R"("message_char_length":null,"detail_char_length":null,"profile_char_length":null})"},
      {{ProviderError::InstructionsTooLarge{1200, 1000}},
       R"({"error_type":"instructions_too_large",)" + nulls + R"("message_char_length":1200,"detail_char_length":1000,"profile_char_length":null})"},
      {{ProviderError::Transport{"reset by peer", core::TransportKind::stream_interrupted, std::nullopt}},
       R"({"error_type":"transport","code":null,"retry_after_seconds":null,"transport_kind":"StreamInterrupted","message_char_length":13,"detail_char_length":null,"profile_char_length":null})"},
      {{ProviderError::ProtocolMalformed{"bad frame"}},
       R"({"error_type":"protocol_malformed",)" + nulls + R"("message_char_length":null,"detail_char_length":9,"profile_char_length":null})"},
      {{ProviderError::Canceled{}},
       R"({"error_type":"canceled",)" + nulls + R"("message_char_length":null,"detail_char_length":null,"profile_char_length":null})"},
      {{ProviderError::IterationCapReached{}},
       R"({"error_type":"iteration_cap_reached",)" + nulls + R"("message_char_length":null,"detail_char_length":null,"profile_char_length":null})"},
      {{ProviderError::Other{"http_500", "secret ✓"}},
       R"({"error_type":"other","code":"http_500","retry_after_seconds":null,"transport_kind":null,"message_char_length":8,"detail_char_length":null,"profile_char_length":null})"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.json);
    EXPECT_EQ(rl::to_json(redact_provider_error(row.error)), row.json);
  }
}

TEST(MessageShape, FillsTheFieldsOfEachMessageKind) {
  core::SystemReminder reminder;
  reminder.body = "remind";
  Message::ImageReference image;
  image.data.data = {1, 2, 3, 4, 5};
  Message::CompactionFencepost fence;
  fence.summary = "sümmary";
  Message::Notification notification;
  notification.notifications.resize(2);
  core::ToolResult errored = result("t1", "out");
  errored.is_error = true;
  struct Row {
    Message message;
    std::string type;
    std::optional<std::uint64_t> content_chars;
    std::optional<std::uint64_t> result_count;
    std::optional<std::uint64_t> block_count;
  };
  const std::vector<Row> rows = {
      {user("héllo"), "user", 5, std::nullopt, std::nullopt},
      {assistant({text("ab"), tool_use("t1", "read"), ContentBlock{ContentBlock::Thinking{"xyz", "sig"}}}), "assistant", 5,
       std::nullopt, 3},
      {results({errored, result("", "x")}), "tool_result", std::nullopt, 2, std::nullopt},
      {Message{notification}, "notification", std::nullopt, 2, std::nullopt},
      {Message{fence}, "compaction_fencepost", 7, std::nullopt, std::nullopt},
      {Message{Message::SystemReminder{reminder}}, "system_reminder", 6, std::nullopt, std::nullopt},
      {Message{image}, "image_reference", 5, std::nullopt, std::nullopt},
      {Message{Message::ContextCleared{}}, "other", std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.type);
    const MessageShape shape = message_shape(row.message);
    EXPECT_EQ(shape.message_type, row.type);
    EXPECT_EQ(shape.content_char_length, row.content_chars);
    EXPECT_EQ(shape.result_count, row.result_count);
    EXPECT_EQ(shape.block_count, row.block_count);
    ASSERT_TRUE(shape.serialized_bytes);
    EXPECT_EQ(*shape.serialized_bytes, rl::to_json(row.message).size());
    // The five always-present keys come first, null when they do not apply.
    const auto keys = keys_of(json_of(shape));
    ASSERT_GE(keys.size(), 6u);
    EXPECT_EQ(std::vector<std::string>(keys.begin(), keys.begin() + 6),
              (std::vector<std::string>{"message_type", "block_count", "block_types", "content_char_length",
                                        "result_count", "serialized_bytes"}));
  }
}

TEST(MessageShape, LabelsAToolUseByItsNameOnlyInTheBlockTypes) {
  const ContentBlock use = tool_use("t1", "read");
  const MessageShape shape = message_shape(assistant({text("ab"), use}));
  EXPECT_EQ(shape.block_types, (std::vector<std::string>{"text", "tool_use:read"}));
  ASSERT_TRUE(shape.block_shapes);
  ASSERT_EQ(shape.block_shapes->size(), 2u);
  EXPECT_EQ((*shape.block_shapes)[0].kind, "text");
  EXPECT_EQ((*shape.block_shapes)[0].text_bytes, 2u);
  EXPECT_EQ((*shape.block_shapes)[1].kind, "tool_use");
  EXPECT_EQ((*shape.block_shapes)[1].tool_input_bytes, rl::to_json(std::get<ContentBlock::ToolUse>(use.value).input).size());
  EXPECT_FALSE(shape.block_shapes_omitted_count);
}

TEST(MessageShape, KeepsTheFirstFortyBlocksAndResults) {
  for (const std::size_t n : {40u, 41u}) {
    SCOPED_TRACE(n);
    std::vector<ContentBlock> blocks(n, text("x"));
    std::vector<core::ToolResult> list(n, result("t", "x"));
    const MessageShape a = message_shape(assistant(blocks));
    EXPECT_EQ(a.block_shapes->size(), 40u);
    EXPECT_EQ(a.block_types->size(), n) << "the labels cover every block";
    EXPECT_EQ(a.block_shapes_omitted_count, n == 40 ? std::nullopt : std::optional<std::uint64_t>(1));
    const MessageShape r = message_shape(results(list));
    EXPECT_EQ(r.result_shapes->size(), 40u);
    EXPECT_EQ(r.result_shapes_omitted_count, n == 40 ? std::nullopt : std::optional<std::uint64_t>(1));
  }
}

TEST(RequestMetadata, OmissionBoundariesOfMessagesAndToolOutputs) {
  struct Row {
    std::size_t messages;
    std::size_t outputs;   // tool results, one per message, after the user messages
    std::optional<std::uint64_t> messages_omitted;
    std::uint64_t outputs_omitted;
  };
  for (const Row& row : std::vector<Row>{{100, 0, std::nullopt, 0}, {101, 0, 1, 0}, {20, 20, std::nullopt, 0}, {21, 21, std::nullopt, 1}}) {
    SCOPED_TRACE(std::to_string(row.messages) + "/" + std::to_string(row.outputs));
    std::vector<Message> history;
    for (std::size_t i = 0; i + row.outputs < row.messages; ++i) history.push_back(user("u" + std::to_string(i)));
    for (std::size_t i = 0; i < row.outputs; ++i) history.push_back(results({result("t" + std::to_string(i), std::string(i + 1, 'x'))}));
    const RequestMetadata m = build_request_metadata(history, std::nullopt, std::nullopt, std::nullopt, std::nullopt);
    EXPECT_EQ(m.message_count, row.messages);
    EXPECT_EQ(m.message_shapes.size(), std::min<std::size_t>(row.messages, 100));
    EXPECT_EQ(m.message_shapes_omitted_count, row.messages_omitted);
    EXPECT_EQ(m.recent_tool_outputs.size(), std::min<std::size_t>(row.outputs, 20));
    EXPECT_EQ(m.recent_tool_outputs_omitted_count, row.outputs_omitted);
    if (row.outputs == 21) {
      EXPECT_EQ(m.recent_tool_outputs.front().output_bytes, 2u) << "the oldest is the one dropped";
    }
  }
}

TEST(RequestMetadata, NamesToolOutputsByTheLastMatchingToolUse) {
  const std::vector<Message> history = {
      assistant({tool_use("t1", "grep")}), assistant({tool_use("t1", "read")}),
      results({result("t1", "a"), result("nope", "b"), result("", "c")})};
  const RequestMetadata m = build_request_metadata(history, std::nullopt, std::nullopt, std::nullopt, std::nullopt);
  ASSERT_EQ(m.recent_tool_outputs.size(), 3u);
  EXPECT_EQ(m.recent_tool_outputs[0].tool_name, "read");
  EXPECT_TRUE(m.recent_tool_outputs[0].tool_use_id_present);
  EXPECT_EQ(m.recent_tool_outputs[1].tool_name, std::nullopt);
  EXPECT_EQ(m.recent_tool_outputs[2].tool_name, std::nullopt);
  EXPECT_FALSE(m.recent_tool_outputs[2].tool_use_id_present);
  EXPECT_EQ(rl::to_json(m.recent_tool_outputs[1]),
            R"({"tool_name":null,"output_kind":"text","output_bytes":1,"is_error":null,"tool_use_id_present":true})");
}

TEST(RequestMetadata, RendersThePromptDigestEffortAndToolChoice) {
  core::ToolExposurePlan tools;
  tools.full_schema.resize(1);
  tools.full_schema[0].name = "read";
  tools.deferred_catalog.push_back({"lsp", "d"});
  struct Row {
    std::optional<core::ToolChoice> choice;
    std::string rendered;
  };
  const std::vector<Row> rows = {{core::ToolChoice{core::ToolChoice::Auto{}}, "Auto"},
                                 {core::ToolChoice{core::ToolChoice::None{}}, "None"},
                                 {core::ToolChoice{core::ToolChoice::Tool{"say \"hi\"\n"}}, R"(Tool { name: "say \"hi\"\n" })"}};
  for (const auto& row : rows) {
    const RequestMetadata m = build_request_metadata({}, std::string("prömpt"), core::ReasoningEffort::from_wire("high"),
                                                     row.choice, tools);
    EXPECT_EQ(m.tool_choice, row.rendered);
    EXPECT_EQ(m.reasoning_effort, R"(ReasoningEffort("high"))");
    ASSERT_TRUE(m.system_prompt_hash);
    EXPECT_EQ(m.system_prompt_hash->size(), 32u);
    EXPECT_EQ(m.system_prompt_hash->find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(m.system_prompt_char_length, 6u);
    EXPECT_EQ(m.exposed_tool_names, std::vector<std::string>{"read"});
    EXPECT_EQ(m.deferred_tool_names, std::vector<std::string>{"lsp"});
    EXPECT_TRUE(m.revealed_tool_names.empty());
  }
  const RequestMetadata none = build_request_metadata({}, std::nullopt, std::nullopt, std::nullopt, std::nullopt);
  EXPECT_EQ(rl::to_json(none),
            R"({"message_count":0,"message_shapes":[],"system_prompt_hash":null,"system_prompt_char_length":null,)"
            R"("reasoning_effort":null,"tool_choice":null,"exposed_tool_names":[],"deferred_tool_names":[],"revealed_tool_names":[]})");
}

ProviderAutopsyInput minimal_input() {
  ProviderAutopsyInput in;
  in.error = ProviderError{ProviderError::Other{"http_500", "boom"}};
  in.session_id = core::SessionId::random();
  in.prompt_id = core::PromptId::new_v7();
  in.model = {"m", "openai", "OpenAI"};
  return in;
}

TEST(BuildArtifact, WritesItsKeysInOrderAndLeavesOutWhatIsAbsent) {
  const boost::json::object bare = json_of(build_artifact(minimal_input()));
  EXPECT_EQ(keys_of(bare), (std::vector<std::string>{"schema_version", "timestamp", "session_id", "prompt_id",
                                                     "subagent_handle", "model_name", "provider", "provider_name", "origin",
                                                     "stage", "error", "request_metadata", "partial_response"}));
  EXPECT_EQ(bare.at("schema_version").as_int64(), 3);
  const std::string stamp(bare.at("timestamp").as_string());
  EXPECT_TRUE(stamp.ends_with("Z")) << stamp;

  ProviderAutopsyInput in = minimal_input();
  in.request_metadata = build_request_metadata({results({result("t", "x")})}, std::nullopt, std::nullopt, std::nullopt, std::nullopt);
  providers::ProviderRequestDiagnostics d;
  d.provider_family = "openai_chat";
  d.collection_status = providers::RequestDiagnosticsCollectionStatus::collected;
  d.serialized_body_bytes = 10;
  d.provider_input_shapes.push_back({0, "message", "user", 5, std::nullopt, std::nullopt, std::nullopt});
  d.tool_schema_shapes.push_back({0, "read", "function", 12});
  in.request_size = d;
  in.partial_response = build_partial_response(2, {1}, {{0, core::ContentBlockKind{core::ContentBlockKind::Text{}}}}, 7);
  in.response_id = "resp_1";
  in.reasoning_only = true;
  in.reasoning_token_count = 4;
  in.stage = AutopsyStage::stream_chunk;
  const boost::json::object full = json_of(build_artifact(std::move(in)));
  EXPECT_EQ(keys_of(full),
            (std::vector<std::string>{"schema_version", "timestamp", "session_id", "prompt_id", "subagent_handle",
                                      "model_name", "provider", "provider_name", "origin", "stage", "error",
                                      "request_metadata", "request_size", "provider_input_shapes", "tool_schema_shapes",
                                      "recent_tool_outputs", "partial_response", "response_id", "reasoning_only",
                                      "reasoning_token_count"}));
  EXPECT_FALSE(full.at("request_metadata").as_object().contains("recent_tool_outputs"));
  EXPECT_EQ(keys_of(full.at("request_size").as_object()),
            (std::vector<std::string>{"provider_family", "collection_status", "serialized_body_bytes"}));
  EXPECT_EQ(boost::json::serialize(full.at("partial_response")),
            R"({"chunk_count":2,"open_block_indices":[1],"block_kinds":["0:text"],"elapsed_ms":7})");
  EXPECT_EQ(boost::json::serialize(full.at("tool_schema_shapes")),
            R"([{"index":0,"name":"read","source":"function","serialized_bytes":12}])");
  EXPECT_EQ(full.at("reasoning_only").as_bool(), true);
  EXPECT_EQ(full.at("stage").as_string(), "stream_chunk");
}

TEST(BuildArtifact, KeepsTheTwoHundredLargestInputShapes) {
  for (const std::size_t n : {200u, 201u}) {
    SCOPED_TRACE(n);
    ProviderAutopsyInput in = minimal_input();
    providers::ProviderRequestDiagnostics d;
    // Sizes 1..n-1 after one absent size and one more size 1: the absent one counts as 0, and of
    // the two 1s the later one is last among equals.
    d.provider_input_shapes.push_back({0, "first_one"});
    d.provider_input_shapes.back().serialized_bytes = 1;
    d.provider_input_shapes.push_back({1, "absent"});
    for (std::size_t i = 2; i < n; ++i) {
      d.provider_input_shapes.push_back({i, "item"});
      d.provider_input_shapes.back().serialized_bytes = i == 2 ? 1 : i;
    }
    in.request_size = d;
    const ProviderAutopsyArtifact a = build_artifact(std::move(in));
    ASSERT_EQ(a.provider_input_shapes.size(), 200u);
    EXPECT_EQ(a.provider_input_shapes.front().serialized_bytes, n - 1);
    if (n == 200) {
      EXPECT_FALSE(a.provider_input_shapes_omitted_count);
      EXPECT_EQ(a.provider_input_shapes.back().kind, "absent");
    } else {
      EXPECT_EQ(a.provider_input_shapes_omitted_count, 1u);
      // The absent size (0) is the smallest and is gone; the two 1s keep their order.
      EXPECT_EQ(a.provider_input_shapes[198].index, 0u);
      EXPECT_EQ(a.provider_input_shapes[199].index, 2u);
    }
  }
}

TEST(BuildArtifact, CopiesUpstreamMetadataOnlyForContextTooLarge) {
  core::ProviderUpstreamErrorMetadata upstream;
  upstream.http_status = 400;
  struct Row {
    ProviderError error;
    bool upstream;
  };
  const std::vector<Row> rows = {{{ProviderError::ContextTooLarge{upstream}}, true},
                                 {{ProviderError::ContextTooLarge{std::nullopt}}, false},
                                 {{ProviderError::AuthFailed{}}, false}};
  for (const auto& row : rows) {
    ProviderAutopsyInput in = minimal_input();
    in.error = row.error;
    const boost::json::object a = json_of(build_artifact(std::move(in)));
    EXPECT_EQ(a.contains("upstream_error"), row.upstream);
    EXPECT_FALSE(a.contains("reasoning_only")) << "false is left out";
  }
}

mode_t file_mode(const fs::path& p) {
  struct stat st{};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

TEST(WriteAutopsy, WritesPrettyJsonPrivatelyAndKeepsSameMillisecondArtifactsApart) {
  base::TempDir tmp;
  const ProviderAutopsyArtifact artifact = build_artifact(minimal_input());
  base::log::Capture capture;
  auto first = write_autopsy(tmp.path(), artifact.session_id, artifact);
  auto second = write_autopsy(tmp.path(), artifact.session_id, artifact);
  ASSERT_TRUE(first) << first.error().display();
  ASSERT_TRUE(second) << second.error().display();
  const std::string ms = std::to_string(artifact.timestamp.unix_millis());
  const std::string session(artifact.session_id.as_str());
  EXPECT_EQ(first->filename().string(), "provider_error-" + session + "-" + ms + ".json");
  EXPECT_EQ(second->filename().string(), "provider_error-" + session + "-1-" + ms + ".json");
  EXPECT_EQ(first->parent_path(), autopsies_dir(tmp.path(), artifact.session_id));
  EXPECT_EQ(file_mode(*first), 0600u);
  EXPECT_EQ(file_mode(first->parent_path()), 0700u);
  std::ifstream in(*first);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_TRUE(text.str().starts_with("{\n  \"schema_version\": 3,")) << text.str();
  EXPECT_EQ(capture.lines_with_message("provider autopsy written").size(), 2u);
}

TEST(WriteAutopsy, KeepsTheFiftyNewestAndLeavesOtherFilesAlone) {
  base::TempDir tmp;
  ProviderAutopsyArtifact artifact = build_artifact(minimal_input());
  const fs::path dir = autopsies_dir(tmp.path(), artifact.session_id);
  fs::create_directories(dir);
  std::ofstream(dir / "notes.txt") << "keep";
  std::vector<fs::path> written;
  for (int i = 0; i < 55; ++i) {
    artifact.timestamp = base::Timestamp::from_unix_millis(1'700'000'000'000 + i);
    auto path = write_autopsy(tmp.path(), artifact.session_id, artifact);
    ASSERT_TRUE(path) << path.error().display();
    written.push_back(*path);
  }
  for (int i = 0; i < 55; ++i) EXPECT_EQ(fs::exists(written[i]), i >= 5) << i;
  EXPECT_TRUE(fs::exists(dir / "notes.txt"));
}

TEST(WriteAutopsy, AnUnusableSessionsRootIsAnIoError) {
  base::TempDir tmp;
  std::ofstream(tmp / "file") << "x";
  const ProviderAutopsyArtifact artifact = build_artifact(minimal_input());
  auto written = write_autopsy(tmp / "file", artifact.session_id, artifact);
  ASSERT_FALSE(written);
  EXPECT_TRUE(written.error().display().starts_with("autopsy I/O failed: ")) << written.error().display();
}

}  // namespace
}  // namespace ow::daemon::autopsy
