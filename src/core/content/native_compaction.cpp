#include "core/content/native_compaction.hpp"

#include <algorithm>
#include <boost/json.hpp>

#include "base/digest.hpp"
#include "base/hex.hpp"
#include "base/record/define.hpp"
#include "base/record/json_writer.hpp"
#include "base/try.hpp"
#include "core/message/message.hpp"
#include "core/message/text_util.hpp"

namespace ow::core {

std::string_view display(NativeValidationError e) {
  switch (e) {
    case NativeValidationError::opaque_item_not_object: return "native opaque item must be an object";
    case NativeValidationError::opaque_item_wrong_type: return "native opaque item must have type=compaction";
    case NativeValidationError::opaque_item_missing_id: return "native opaque item requires a non-empty id";
    case NativeValidationError::opaque_item_missing_encrypted_content:
      return "native opaque item requires non-empty encrypted_content";
    case NativeValidationError::invalid_retained_item: return "native continuation contains an invalid retained item";
    case NativeValidationError::invalid_source_span: return "native source span is invalid";
    case NativeValidationError::invalid_carrier_manifest: return "native carrier manifest is invalid";
    case NativeValidationError::invalid_boundary: return "native boundary is invalid";
    case NativeValidationError::invalid_portable_transition: return "native portable transition is invalid";
    case NativeValidationError::digest_unavailable: return "native digest could not be computed";
  }
  return "native boundary is invalid";
}

std::string digest_json_text(std::string_view compact_json) {
  auto d = base::sha256(compact_json);
  return base::hex_encode(d);
}

std::string credential_scope_fingerprint(std::string_view first, std::string_view second) {
  static constexpr std::string_view kLabel = "ostrawind.native_compaction.credential_scope.v1";
  base::Sha256 h;
  h.update(kLabel).update(std::string_view("\0", 1)).update(first).update(std::string_view("\0", 1)).update(second);
  auto d = h.finish();
  return base::hex_encode(d);
}

namespace {

const boost::json::string* string_member(const rl::Json& v, std::string_view key) {
  const auto* o = v.if_object();
  if (!o) return nullptr;
  const auto* m = o->if_contains(key);
  return m ? m->if_string() : nullptr;
}

bool is_hex64(std::string_view s) {
  return s.size() == 64 && std::all_of(s.begin(), s.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

std::string json_quoted(std::string_view s) {
  std::string out;
  rl::append_json_string(out, s);
  return out;
}

}  // namespace

// ---- opaque item and continuation ----------------------------------------------------------

std::expected<NativeOpaqueItemV1, NativeValidationError> NativeOpaqueItemV1::make(rl::Json value) {
  if (!value.is_object()) return std::unexpected(NativeValidationError::opaque_item_not_object);
  const auto* type = string_member(value, "type");
  if (!type || *type != "compaction") return std::unexpected(NativeValidationError::opaque_item_wrong_type);
  const auto* id = string_member(value, "id");
  if (!id || id->empty()) return std::unexpected(NativeValidationError::opaque_item_missing_id);
  const auto* enc = string_member(value, "encrypted_content");
  if (!enc || enc->empty()) return std::unexpected(NativeValidationError::opaque_item_missing_encrypted_content);
  return NativeOpaqueItemV1(std::move(value));
}

namespace {
bool retained_item_ok(const rl::Json& item) {
  const auto* type = string_member(item, "type");
  if (!type || *type != "message") return false;
  const auto* role = string_member(item, "role");
  return role && (*role == "user" || *role == "system" || *role == "developer");
}
}  // namespace

std::expected<NativeContinuationV1, NativeValidationError> NativeContinuationV1::make(
    std::vector<rl::Json> retained_items, NativeOpaqueItemV1 opaque_item) {
  for (const auto& item : retained_items)
    if (!retained_item_ok(item)) return std::unexpected(NativeValidationError::invalid_retained_item);
  NativeContinuationV1 c;
  c.retained_items_ = std::move(retained_items);
  c.opaque_item_ = std::move(opaque_item);
  return c;
}

std::expected<void, NativeValidationError> NativeContinuationV1::validate() const {
  for (const auto& item : retained_items_)
    if (!retained_item_ok(item)) return std::unexpected(NativeValidationError::invalid_retained_item);
  return {};
}

std::vector<rl::Json> NativeContinuationV1::provider_items() const {
  std::vector<rl::Json> out = retained_items_;
  out.push_back(opaque_item_.value());
  return out;
}

// ---- span, compatibility, usage --------------------------------------------------------------

std::expected<void, NativeValidationError> NativeSourceSpanV1::validate() const {
  if (start_ordinal > end_ordinal || start_ordinal < clear_barrier_ordinal || !is_hex64(digest))
    return std::unexpected(NativeValidationError::invalid_source_span);
  return {};
}

std::string NativeCompatibilityV1::debug_string() const {
  return "NativeCompatibilityV1 { catalog_name: " + json_quoted(catalog_name) + ", endpoint: " + json_quoted(endpoint) +
         ", wire_model: " + json_quoted(wire_model) + ", context_window: " + std::to_string(context_window) +
         ", protocol: " + json_quoted(protocol) + ", credential_scope_fingerprint: \"[redacted]\" }";
}

std::string NativeCompactionUsageV1::debug_string() const {
  return "NativeCompactionUsageV1 { input_tokens: " + std::to_string(input_tokens) +
         ", output_tokens: " + std::to_string(output_tokens) + ", cache_read_input_tokens: " +
         (cache_read_input_tokens ? "Some(" + std::to_string(*cache_read_input_tokens) + ")" : std::string("None")) +
         " }";
}

// ---- carrier manifest ------------------------------------------------------------------------

std::expected<NativeCarrierManifestV1, NativeValidationError> NativeCarrierManifestV1::make(
    const CompactionId& owner, std::vector<NativeCarrierManifestEntryV1> entries) {
  std::stable_sort(entries.begin(), entries.end(),
                   [](const auto& a, const auto& b) { return a.ordinal < b.ordinal; });
  for (std::size_t pos = 0; pos < entries.size(); ++pos) {
    const auto& e = entries[pos];
    if (pos > 0xffffffffu || e.compaction_id != owner || e.ordinal != pos || (pos > 0 && e.ordinal <= entries[pos - 1].ordinal) ||
        is_blank(e.kind))
      return std::unexpected(NativeValidationError::invalid_carrier_manifest);
    if (const auto* type = string_member(e.payload, "type")) {
      std::string_view t(type->data(), type->size());
      if (t.find("native_compaction") != t.npos || t.find("portable_context") != t.npos)
        return std::unexpected(NativeValidationError::invalid_carrier_manifest);
    }
  }
  auto digest = digest_json(entries);
  if (!digest) return std::unexpected(NativeValidationError::digest_unavailable);
  return NativeCarrierManifestV1{std::move(entries), std::move(*digest)};
}

std::expected<void, NativeValidationError> NativeCarrierManifestV1::validate() const {
  if (entries.empty()) {
    auto empty = digest_json(std::vector<NativeCarrierManifestEntryV1>{});
    if (!empty) return std::unexpected(NativeValidationError::digest_unavailable);
    if (*empty != digest) return std::unexpected(NativeValidationError::invalid_carrier_manifest);
    return {};
  }
  auto rebuilt = OW_TRY(make(entries.front().compaction_id, entries));
  if (rebuilt.digest != digest) return std::unexpected(NativeValidationError::invalid_carrier_manifest);
  for (const auto& e : entries)
    if (!rl::try_from_value<Message>(e.payload)) return std::unexpected(NativeValidationError::invalid_carrier_manifest);
  return {};
}

// ---- boundary and transition -----------------------------------------------------------------

std::expected<void, NativeValidationError> NativeCompactionBoundaryV1::validate() const {
  if (protocol != "responses_trigger_v1" || protocol_version != 1 || !is_hex64(request_fingerprint) ||
      !continuation.validate())
    return std::unexpected(NativeValidationError::invalid_boundary);
  if (auto s = source.validate(); !s) return s;
  return carriers.validate();
}

NativeCompactionHistoryProjectionV1 NativeCompactionBoundaryV1::history_projection() const {
  return {compaction_id, emitted_at, protocol, protocol_version, compatibility, source, usage, request_fingerprint};
}

std::string NativeCompactionBoundaryV1::debug_string() const {
  std::string out = "NativeCompactionBoundaryV1 { compaction_id: CompactionId(" + compaction_id.to_string() + ")";
  out += ", emitted_at: " + base::format_rfc3339(emitted_at);
  out += ", protocol: " + json_quoted(protocol);
  out += ", protocol_version: " + std::to_string(protocol_version);
  out += ", continuation: \"[redacted]\"";
  out += ", compatibility: " + compatibility.debug_string();
  out += ", source: NativeSourceSpanV1 { start_ordinal: " + std::to_string(source.start_ordinal) +
         ", end_ordinal: " + std::to_string(source.end_ordinal) +
         ", clear_barrier_ordinal: " + std::to_string(source.clear_barrier_ordinal) + ", digest: " +
         json_quoted(source.digest) + " }";
  out += ", carriers: NativeCarrierManifestV1 { entries: [";
  for (std::size_t i = 0; i < carriers.entries.size(); ++i) {
    const auto& e = carriers.entries[i];
    if (i) out += ", ";
    out += "NativeCarrierManifestEntryV1 { compaction_id: CompactionId(" + e.compaction_id.to_string() +
           "), ordinal: " + std::to_string(e.ordinal) + ", kind: " + json_quoted(e.kind) + ", payload: ";
    rl::JsonWriter w(out);
    rl::serialize_dom(e.payload, w);
    out += " }";
  }
  out += "], digest: " + json_quoted(carriers.digest) + " }";
  out += ", usage: " + usage.debug_string();
  out += ", request_fingerprint: \"[redacted]\" }";
  return out;
}

std::expected<void, NativeValidationError> PortableContextTransitionV1::validate() const {
  const auto* type = string_member(portable_fence, "type");
  if (!type || *type != "compaction_fencepost") return std::unexpected(NativeValidationError::invalid_portable_transition);
  if (auto c = carriers.validate(); !c) return c;
  const auto& t = target_compatibility;
  if ((t.protocol != "responses_trigger_v1" && t.protocol != "text_v1") || t.context_window == 0 ||
      t.credential_scope_fingerprint.empty())
    return std::unexpected(NativeValidationError::invalid_portable_transition);
  return {};
}

}  // namespace ow::core
