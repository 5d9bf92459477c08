#include "core/content/native_compaction.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "base/record/api.hpp"
#include "base/record/define.hpp"
#include "base/record/json_tree.hpp"

namespace ow::core::native_compaction_test {
namespace {

rl::Json parse(std::string_view text) { return rl::dom_from_node(rl::parse_json_text(text)->root()); }
std::string err(NativeValidationError e) { return std::string(display(e)); }

const CompactionId kId = *CompactionId::parse("0190a5b2-7c3d-7e4f-8a9b-0c1d2e3f4a5b");
const CompactionId kOther = *CompactionId::parse("0190a5b2-7c3d-7e4f-8a9b-0c1d2e3f4a5c");
const std::string kHex64(64, 'a');

TEST(NativeOpaqueItem, ChecksInOrder) {
  const std::pair<const char*, const char*> cases[] = {
      {R"([])", "native opaque item must be an object"},
      {R"("compaction")", "native opaque item must be an object"},
      {R"({"type":"Compaction","id":"i","encrypted_content":"e"})", "native opaque item must have type=compaction"},
      {R"({"type":"x"})", "native opaque item must have type=compaction"},
      {R"({"type":"compaction","id":"","encrypted_content":"e"})", "native opaque item requires a non-empty id"},
      {R"({"type":"compaction","id":" "})", "native opaque item requires non-empty encrypted_content"},
      {R"({"type":"compaction","id":"i","encrypted_content":5})", "native opaque item requires non-empty encrypted_content"},
  };
  for (const auto& [in, out] : cases) {
    auto item = NativeOpaqueItemV1::make(parse(in));
    ASSERT_FALSE(item.has_value()) << in;
    EXPECT_EQ(err(item.error()), out);
    auto read = rl::try_from_json<NativeOpaqueItemV1>(in);
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error().message, out);
  }
  const char* keep = R"({"z":1,"type":"compaction","id":"cmp_1","future":{"b":1,"a":2},"encrypted_content":"ENC"})";
  EXPECT_EQ(rl::to_json(rl::from_json<NativeOpaqueItemV1>(keep)), keep);
}

NativeOpaqueItemV1 item() { return *NativeOpaqueItemV1::make(parse(R"({"type":"compaction","id":"i","encrypted_content":"e"})")); }

TEST(NativeContinuation, RetainedItemsAndProviderItems) {
  auto empty = NativeContinuationV1::make({}, item());
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(empty->provider_items(), (std::vector<rl::Json>{item().value()}));

  auto three = NativeContinuationV1::make({parse(R"({"type":"message","role":"user"})"),
                                           parse(R"({"type":"message","role":"system","content":[1]})"),
                                           parse(R"({"role":"developer","type":"message"})")},
                                          item());
  ASSERT_TRUE(three.has_value());
  auto items = three->provider_items();
  ASSERT_EQ(items.size(), 4u);
  EXPECT_EQ(items.back(), item().value());
  EXPECT_EQ(three->provider_items(), items);

  for (const char* bad : {R"({"type":"message","role":"assistant"})", R"({"type":"msg","role":"user"})", R"("x")",
                          R"({"type":"message"})"}) {
    auto c = NativeContinuationV1::make({parse(bad)}, item());
    ASSERT_FALSE(c.has_value()) << bad;
    EXPECT_EQ(c.error(), NativeValidationError::invalid_retained_item);
  }
  auto read = rl::try_from_json<NativeContinuationV1>(
      R"({"retained_items":[{"type":"message","role":"assistant"}],"opaque_item":{"type":"compaction","id":"i","encrypted_content":"e"}})");
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error().message, "native continuation contains an invalid retained item");
  auto missing = rl::try_from_json<NativeContinuationV1>(R"({"retained_items":[]})");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message, "missing field `opaque_item`");
  EXPECT_EQ(rl::to_json(*three),
            R"({"retained_items":[{"type":"message","role":"user"},{"type":"message","role":"system","content":[1]},)"
            R"({"role":"developer","type":"message"}],"opaque_item":{"type":"compaction","id":"i","encrypted_content":"e"}})");
}

TEST(NativeSourceSpan, Validate) {
  struct Row {
    std::uint64_t start, end, barrier;
    std::string digest;
    bool ok;
  };
  const Row rows[] = {
      {5, 5, 5, kHex64, true},           {4, 5, 5, kHex64, false},
      {6, 5, 0, kHex64, false},          {1, 9, 0, std::string(64, 'F'), true},
      {0, 0, 0, std::string(63, 'a'), false}, {0, 0, 0, std::string(65, 'a'), false},
      {0, 0, 0, std::string(63, 'a') + "g", false},
  };
  for (const auto& r : rows) EXPECT_EQ((NativeSourceSpanV1{r.start, r.end, r.barrier, r.digest}.validate().has_value()), r.ok);
}

TEST(NativeDigests, JsonDigestAndCredentialFingerprint) {
  // SHA-256 of "{}" and of the label with two zero bytes (checked against sha256sum).
  EXPECT_EQ(digest_json(parse("{}")).value(), "44136fa355b3678a1146ad16f7e8649e94fb4fc21fe77e8310c060f61caaff8a");
  EXPECT_NE(digest_json(parse(R"({"a":1,"b":2})")).value(), digest_json(parse(R"({"b":2,"a":1})")).value());
  EXPECT_EQ(credential_scope_fingerprint("", ""),
            digest_json_text(std::string("ostrawind.native_compaction.credential_scope.v1") + std::string(2, '\0')));
  EXPECT_NE(credential_scope_fingerprint("a", "b"), credential_scope_fingerprint("ab", ""));
  EXPECT_EQ(credential_scope_fingerprint("a", "b").size(), 64u);
}

NativeCarrierManifestEntryV1 entry(std::uint32_t ordinal, const char* payload = nullptr, std::string kind = "provider_visible_daemon_context",
                                   CompactionId id = kId) {
  const char* p = payload ? payload : R"({"type":"tool_exposure_reminder","text":"t","emitted_at":"2025-01-01T00:00:00Z"})";
  return {id, ordinal, std::move(kind), parse(p)};
}

TEST(NativeCarrierManifest, BuildAndValidate) {
  auto m = NativeCarrierManifestV1::make(kId, {entry(2), entry(0), entry(1)});
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->entries[0].ordinal, 0u);
  EXPECT_EQ(m->entries[2].ordinal, 2u);
  EXPECT_TRUE(m->validate().has_value());
  EXPECT_TRUE(rl::from_json<NativeCarrierManifestV1>(rl::to_json(*m)).validate().has_value());

  auto reordered = *m;
  std::swap(reordered.entries[0], reordered.entries[1]);
  EXPECT_TRUE(reordered.validate().has_value());

  const std::vector<std::vector<NativeCarrierManifestEntryV1>> bad = {
      {entry(0), entry(2)},
      {entry(1), entry(2)},
      {entry(0), entry(0)},
      {entry(0, nullptr, "x", kOther)},
      {entry(0, nullptr, " \t")},
      {entry(0, R"({"type":"native_compaction_boundary_v1"})")},
      {entry(0, R"({"type":"xportable_contexty"})")},
  };
  for (const auto& b : bad) EXPECT_EQ(NativeCarrierManifestV1::make(kId, b).error(), NativeValidationError::invalid_carrier_manifest);
  EXPECT_TRUE(NativeCarrierManifestV1::make(kId, {entry(0, nullptr, "a kind")}).has_value());

  auto empty = NativeCarrierManifestV1::make(kId, {});
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(empty->digest, digest_json(parse("[]")).value());
  EXPECT_TRUE(empty->validate().has_value());
  EXPECT_EQ((NativeCarrierManifestV1{{}, kHex64}).validate().error(), NativeValidationError::invalid_carrier_manifest);

  auto tampered = *m;
  tampered.entries[1].payload = parse(R"({"text":"t","type":"tool_exposure_reminder","emitted_at":"2025-01-01T00:00:00Z"})");
  EXPECT_EQ(tampered.validate().error(), NativeValidationError::invalid_carrier_manifest);

  // Passes the build checks, but the payload is no log entry.
  auto not_message = NativeCarrierManifestV1::make(kId, {entry(0, R"("text")")});
  ASSERT_TRUE(not_message.has_value());
  EXPECT_EQ(not_message->validate().error(), NativeValidationError::invalid_carrier_manifest);
}

NativeCompactionBoundaryV1 boundary() {
  NativeCompactionBoundaryV1 b;
  b.compaction_id = kId;
  b.emitted_at = rl::Timestamp{1735700000, 0};
  b.protocol = "responses_trigger_v1";
  b.protocol_version = 1;
  b.continuation = *NativeContinuationV1::make({}, item());
  b.compatibility = {"openai", "https://api.example", "gpt", 400000, "responses_trigger_v1", kHex64};
  b.source = {3, 7, 2, kHex64};
  b.carriers = *NativeCarrierManifestV1::make(kId, {entry(0)});
  b.usage = {100, 20, std::nullopt};
  b.request_fingerprint = std::string(64, 'B');
  return b;
}

TEST(NativeBoundary, ValidateProjectAndRender) {
  EXPECT_TRUE(boundary().validate().has_value());
  auto with = [](auto change) {
    auto b = boundary();
    change(b);
    auto r = b.validate();
    return r ? std::string("valid") : err(r.error());
  };
  EXPECT_EQ(with([](auto& b) { b.protocol = "Responses_trigger_v1"; }), "native boundary is invalid");
  EXPECT_EQ(with([](auto& b) { b.protocol_version = 2; }), "native boundary is invalid");
  EXPECT_EQ(with([](auto& b) { b.request_fingerprint = std::string(63, 'a'); }), "native boundary is invalid");
  EXPECT_EQ(with([](auto& b) { b.request_fingerprint = std::string(63, 'a') + "g"; }), "native boundary is invalid");
  EXPECT_EQ(with([](auto& b) { b.source.start_ordinal = 1; }), "native source span is invalid");
  EXPECT_EQ(with([](auto& b) { b.carriers.digest = kHex64; }), "native carrier manifest is invalid");

  auto projection = boundary().history_projection();
  EXPECT_EQ(rl::to_json(projection),
            R"({"compaction_id":"0190a5b2-7c3d-7e4f-8a9b-0c1d2e3f4a5b","emitted_at":"2025-01-01T02:53:20Z","protocol":"responses_trigger_v1",)"
            R"("protocol_version":1,"compatibility":{"catalog_name":"openai","endpoint":"https://api.example","wire_model":"gpt",)"
            R"("context_window":400000,"protocol":"responses_trigger_v1","credential_scope_fingerprint":")" + kHex64 +
                R"("},"source":{"start_ordinal":3,"end_ordinal":7,"clear_barrier_ordinal":2,"digest":")" + kHex64 +
                R"("},"usage":{"input_tokens":100,"output_tokens":20},"request_fingerprint":")" + std::string(64, 'B') + "\"}");

  std::string debug = boundary().debug_string();
  EXPECT_EQ(debug.find(std::string(64, 'B')), std::string::npos);
  EXPECT_EQ(debug.find("encrypted_content"), std::string::npos);
  EXPECT_NE(debug.find("continuation: \"[redacted]\""), std::string::npos);
  EXPECT_NE(debug.find("credential_scope_fingerprint: \"[redacted]\""), std::string::npos);
  EXPECT_NE(debug.find("compaction_id: CompactionId(0190a5b2-7c3d-7e4f-8a9b-0c1d2e3f4a5b)"), std::string::npos);

  auto text = rl::to_json(boundary());
  EXPECT_EQ(rl::from_json<NativeCompactionBoundaryV1>(text), boundary());
  auto no_usage = rl::try_from_json<NativeCompactionBoundaryV1>(
      R"({"compaction_id":"0190a5b2-7c3d-7e4f-8a9b-0c1d2e3f4a5b","emitted_at":"2025-01-01T00:00:00Z","protocol":"p","protocol_version":1,)"
      R"("continuation":{"retained_items":[],"opaque_item":{"type":"compaction","id":"i","encrypted_content":"e"}},)"
      R"("compatibility":{"catalog_name":"","endpoint":"","wire_model":"","context_window":0,"protocol":"","credential_scope_fingerprint":""},)"
      R"("source":{"start_ordinal":0,"end_ordinal":0,"clear_barrier_ordinal":0,"digest":""},"carriers":{"entries":[],"digest":""},"request_fingerprint":""})");
  ASSERT_FALSE(no_usage.has_value());
  EXPECT_EQ(no_usage.error().message, "missing field `usage`");
}

TEST(NativeUsage, CacheFigureIsLeftOutWhenAbsent) {
  EXPECT_EQ(rl::to_json(rl::from_json<NativeCompactionUsageV1>(R"({"input_tokens":1,"output_tokens":2,"cache_read_input_tokens":null,"f":1})")),
            R"({"input_tokens":1,"output_tokens":2})");
  EXPECT_EQ(rl::to_json(NativeCompactionUsageV1{1, 2, 3}), R"({"input_tokens":1,"output_tokens":2,"cache_read_input_tokens":3})");
  EXPECT_EQ(rl::try_from_json<NativeCompactionUsageV1>(R"({"input_tokens":1})").error().message, "missing field `output_tokens`");
  EXPECT_EQ(rl::try_from_json<NativeMeasurementObservationV1>(
                R"({"boundary_id":"0190a5b2-7c3d-7e4f-8a9b-0c1d2e3f4a5b","request_fingerprint":"f","input_tokens":1,"suffix_baseline_tokens":4294967296})")
                .error()
                .message,
            "invalid value: integer `4294967296`, expected u32");
  EXPECT_EQ((NativeCompactionUsageV1{1, 2, std::nullopt}).debug_string(),
            "NativeCompactionUsageV1 { input_tokens: 1, output_tokens: 2, cache_read_input_tokens: None }");
}

PortableContextTransitionV1 transition() {
  PortableContextTransitionV1 t;
  t.transition_id = kOther;
  t.portable_fence = parse(R"({"type":"compaction_fencepost","whatever":1})");
  t.carriers = *NativeCarrierManifestV1::make(kId, {});
  t.target_compatibility = {"c", "e", "m", 1, "text_v1", " "};
  return t;
}

TEST(PortableTransition, Validate) {
  EXPECT_TRUE(transition().validate().has_value());
  auto with = [](auto change) {
    auto t = transition();
    change(t);
    auto r = t.validate();
    return r ? std::string("valid") : err(r.error());
  };
  const std::string invalid = "native portable transition is invalid";
  EXPECT_EQ(with([](auto& t) { t.portable_fence = parse(R"("compaction_fencepost")"); }), invalid);
  EXPECT_EQ(with([](auto& t) { t.portable_fence = nullptr; }), invalid);
  EXPECT_EQ(with([](auto& t) { t.portable_fence = parse(R"({"type":"Compaction_fencepost"})"); }), invalid);
  EXPECT_EQ(with([](auto& t) { t.portable_fence = parse(R"({"kind":"compaction_fencepost"})"); }), invalid);
  EXPECT_EQ(with([](auto& t) {
              t.portable_fence = parse("[]");
              t.carriers.digest = "x";
            }),
            invalid);
  EXPECT_EQ(with([](auto& t) {
              t.carriers.digest = "x";
              t.target_compatibility.protocol = "";
            }),
            "native carrier manifest is invalid");
  EXPECT_EQ(with([](auto& t) { t.target_compatibility.protocol = "responses_trigger_v1"; }), "valid");
  EXPECT_EQ(with([](auto& t) { t.target_compatibility.protocol = ""; }), invalid);
  EXPECT_EQ(with([](auto& t) { t.target_compatibility.context_window = 0; }), invalid);
  EXPECT_EQ(with([](auto& t) { t.target_compatibility.credential_scope_fingerprint = ""; }), invalid);

  std::string text = rl::to_json(transition());
  EXPECT_NE(text.find(R"("source_boundary":null)"), std::string::npos);
  EXPECT_EQ(rl::from_json<PortableContextTransitionV1>(text), transition());
  EXPECT_EQ(rl::try_from_json<PortableContextTransitionV1>(R"({"transition_id":"0190a5b2-7c3d-7e4f-8a9b-0c1d2e3f4a5b"})").error().message,
            "missing field `portable_fence`");
}

}  // namespace
}  // namespace ow::core::native_compaction_test
