#include <gtest/gtest.h>

#include "core/wire/prompt_bodies.hpp"
#include "core/wire/wire_test_support.hpp"

namespace ow::core {
namespace {

using wire_test::Row;
using wire_test::rt;

TEST(PromptBodies, ReadWrite) {
  const std::string& ctx = wire_test::kOperationContext;
  const std::vector<Row> rows = {
      {"empty content", rt<PromptRequest>(), R"({"content":""})", R"({"content":""})"},
      {"empty images dropped", rt<PromptRequest>(), R"({"content":"x","images":[]})", R"({"content":"x"})"},
      {"unknown key ignored", rt<PromptRequest>(), R"({"zz":{"a":[1]},"content":"x"})", R"({"content":"x"})"},
      {"null max turns", rt<PromptRequest>(), R"({"content":"x","max_tool_turns":null})", R"({"content":"x"})"},
      {"zero max turns kept on the wire", rt<PromptRequest>(), R"({"content":"x","max_tool_turns":0})",
       R"({"content":"x","max_tool_turns":0})"},
      {"max turns too big", rt<PromptRequest>(), R"({"content":"x","max_tool_turns":4294967296})",
       "error: invalid value: integer `4294967296`, expected u32"},
      {"missing content", rt<PromptRequest>(), R"({"images":[]})", "error: missing field `content`"},
      {"duplicate content", rt<PromptRequest>(), R"({"content":"a","content":"b"})",
       "error: duplicate field `content`"},
      {"full request in order", rt<PromptRequest>(),
       R"({"operation_context":)" + ctx + R"(,"max_tool_turns":3,"images":[{"data":"AAE=","media_type":"image/png"}],"content":"c"})",
       R"({"content":"c","images":[{"media_type":"image/png","data":"AAE="}],"max_tool_turns":3,"operation_context":)" +
           ctx + "}"},
      {"image unpadded", rt<PromptImagePart>(), R"({"media_type":"image/png","data":"AAE"})",
       "error: Invalid padding"},
      {"image non-zero trailing bits", rt<PromptImagePart>(), R"({"media_type":"image/png","data":"AAF="})",
       "error: Invalid last symbol 70, offset 2."},
      {"image data not a string", rt<PromptImagePart>(), R"({"media_type":"image/png","data":[0]})",
       "error: invalid type: sequence, expected a string"},
      {"reference minimal", rt<ResolvedPromptReference>(), R"({"kind":"skill","name":"x","file_kind":null})",
       R"({"kind":"skill","name":"x"})"},
      {"reference image", rt<ResolvedPromptReference>(),
       R"({"kind":"file","name":"pasted-image-1.png","file_kind":"image"})",
       R"({"kind":"file","name":"pasted-image-1.png","file_kind":"image"})"},
      {"reference missing name", rt<ResolvedPromptReference>(), R"({"kind":"file"})", "error: missing field `name`"},
      {"denied", rt<PreUserPromptDenied>(),
       R"({"blocked_by_hook":"h","reason":"r","prompt_id":"0191e4a8-0000-7000-8000-000000000002"})",
       R"({"prompt_id":"0191e4a8-0000-7000-8000-000000000002","reason":"r","blocked_by_hook":"h"})"},
      {"locked missing resolution", rt<EditFormatLockedResponse>(),
       R"({"code":"edit_format_locked","session_format":"a","target_format":"b"})",
       "error: missing field `resolution`"},
  };
  for (const auto& r : rows) EXPECT_EQ(r.read_write(r.in), r.out) << r.name;
}

TEST(PromptBodies, AcceptedStartedAndQueued) {
  PromptAccepted started;
  started.prompt_id = *PromptId::parse("0191e4a8-0000-7000-8000-000000000003");
  started.session_id = *SessionId::parse("0k3a9z-amber");
  EXPECT_EQ(rl::to_json(started), R"({"prompt_id":"0191e4a8-0000-7000-8000-000000000003","session_id":"0k3a9z-amber"})");
  started.resolved_references.push_back({"file", "pasted-image-1.png", "image", std::nullopt});
  EXPECT_EQ(rl::to_json(started),
            R"({"prompt_id":"0191e4a8-0000-7000-8000-000000000003","session_id":"0k3a9z-amber",)"
            R"("resolved_references":[{"kind":"file","name":"pasted-image-1.png","file_kind":"image"}]})");

  PromptAccepted queued = started;
  queued.resolved_references.clear();
  PendingTurnInputItem item;
  item.id = *PendingTurnInputId::parse("0191e4a8-0000-7000-8000-000000000004");
  item.admission_prompt_id = started.prompt_id;
  item.content = "later";
  queued.queued_item = item;
  const std::string text = rl::to_json(queued);
  EXPECT_EQ(text, R"({"prompt_id":"0191e4a8-0000-7000-8000-000000000003","session_id":"0k3a9z-amber",)"
                  R"("queued_item":{"id":"0191e4a8-0000-7000-8000-000000000004",)"
                  R"("admission_prompt_id":"0191e4a8-0000-7000-8000-000000000003","content":"later"}})");
  EXPECT_EQ(rl::from_json<PromptAccepted>(text), queued);
}

TEST(PromptBodies, HookDenialAndLock) {
  const auto id = *PromptId::parse("0191e4a8-0000-7000-8000-000000000005");
  EXPECT_EQ(PreUserPromptDenied::from_hook(id, "   ", "guard").reason, "pre_user_prompt hook blocked prompt");
  EXPECT_EQ(PreUserPromptDenied::from_hook(id, std::nullopt, std::nullopt).blocked_by_hook, "unknown");
  EXPECT_EQ(PreUserPromptDenied::from_hook(id, "no secrets", "guard").reason, "no secrets");
  EXPECT_EQ(rl::to_json(EditFormatLockedResponse::make("hashline", "v4a")),
            R"({"code":"edit_format_locked","session_format":"hashline","target_format":"v4a",)"
            R"("resolution":"Start a new session or trigger POST /compact to reset the lock."})");
}

TEST(PromptBodies, ImageChecks) {
  struct Case {
    std::string media_type;
    std::size_t size;
    std::string code;   // "" when accepted
    std::string message;
  };
  const std::vector<Case> cases = {
      {"image/png", 5'000'000, "", ""},
      {"image/webp", 1, "", ""},
      {"image/png", 5'000'001, "image_too_large", "pasted image 2 is 5000001 bytes, exceeding the 5000000-byte limit"},
      {"IMAGE/PNG", 1, "unsupported_image_media_type", "unsupported pasted image media type 'IMAGE/PNG'"},
      {"image/jpg", 1, "unsupported_image_media_type", "unsupported pasted image media type 'image/jpg'"},
  };
  for (const auto& c : cases) {
    PromptImagePart image{c.media_type, {std::vector<std::uint8_t>(c.size)}};
    auto e = check_pasted_image(2, image);
    EXPECT_EQ(e ? e->code : "", c.code) << c.media_type << c.size;
    EXPECT_EQ(e ? e->message : "", c.message) << c.media_type << c.size;
  }
  EXPECT_EQ(pasted_image_label(3, "image/png"), "pasted-image-3.png");
  EXPECT_EQ(pasted_image_label(4, "image/jpeg"), "pasted-image-4.jpeg");
  EXPECT_EQ(pasted_image_label(5, "image/gif"), "pasted-image-5.gif");
  EXPECT_FALSE(check_prompt_image_totals(20, 20'000'000));
  EXPECT_EQ(check_prompt_image_totals(21, 1)->message, "prompt contains 21 image references, exceeding the 20-image limit");
  EXPECT_EQ(check_prompt_image_totals(2, 20'000'001)->code, "image_ref_aggregate_limit");
}

TEST(PromptBodies, Schemas) {
  EXPECT_EQ(wire_test::openapi_of<PromptImagePart>(),
            R"({"type":"object","description":"An image attached to a prompt. The data is sent inline and must use a\nsupported image media type.",)"
            R"("required":["media_type","data"],"properties":{"data":{"type":"string","format":"binary"},"media_type":{"type":"string"}}})");
  EXPECT_EQ(wire_test::json_schema_of<PromptImagePart>(),
            R"({"type":"object","properties":{"media_type":{"type":"string"},"data":{"type":"string"}},)"
            R"("required":["media_type","data"],"description":"An image attached to a prompt. The data is sent inline and must use a\nsupported image media type."})");
  const std::string req = wire_test::openapi_of<PromptRequest>();
  EXPECT_NE(req.find(R"("required":["content"])"), std::string::npos) << req;
  EXPECT_NE(req.find(R"("max_tool_turns":{"type":["integer","null"],"format":"int32","minimum":0})"), std::string::npos)
      << req;
  EXPECT_NE(req.find(R"("images":{"type":"array","items":{"$ref":"#/components/schemas/PromptImagePart"}})"),
            std::string::npos)
      << req;
  const std::string ref = wire_test::openapi_of<ResolvedPromptReference>();
  EXPECT_EQ(ref, R"({"type":"object","required":["kind","name"],"properties":{"file_kind":{"type":["string","null"]},)"
                 R"("kind":{"type":"string"},"name":{"type":"string"},"target":{"oneOf":[{"type":"null"},)"
                 R"({"$ref":"#/components/schemas/SelectionTargetV1","description":"Typed model or model-group identity when the reference selects a model.\n)"
                 R"(Absent for legacy clients and for the other reference kinds."}]}}})");
  EXPECT_EQ(wire_test::openapi_names<PromptAccepted>().find("PendingTurnInputItem") != std::string::npos, true);
}

}  // namespace
}  // namespace ow::core
