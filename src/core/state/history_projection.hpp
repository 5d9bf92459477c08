// Turns one stored conversation message into at most one public history item: picks the
// public kinds, scrubs every free text and JSON payload against the credential inventory,
// bounds each to the public cap, and hands oversized payloads and image bytes to a minter.
// Pure apart from the minter calls; never fails.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "base/record/api.hpp"
#include "core/message/message.hpp"
#include "core/state/public_blocks.hpp"
#include "core/state/public_history.hpp"
#include "core/state/secret_scrub.hpp"
#include "core/sync/sync_ids.hpp"
#include "core/tool/tool_result.hpp"

namespace ow::core {

inline constexpr std::size_t PUBLIC_TEXT_CAP_BYTES = 8192;
inline constexpr std::string_view kTruncationMarker = "\n[truncated]";
inline constexpr std::string_view kTextHandleMediaType = "text/plain; charset=utf-8";
inline constexpr std::string_view kJsonHandleMediaType = "application/json";

// Turns bytes into an attachment. An implementation that keeps the bytes answers `available`
// with the artifact id; one that does not answers `unavailable_legacy`. Minting cannot fail.
class AttachmentMinter {
 public:
  virtual ~AttachmentMinter() = default;
  // The result's media_type is `media_type` and its byte_length the size of `bytes`.
  virtual PublicAttachmentV1 mint_image(std::string_view media_type, std::span<const std::uint8_t> bytes,
                                        std::optional<std::string> text_fallback) = 0;
};

// Captures nothing and keeps no state, so any number of projections may share it.
class LegacyAttachmentMinter final : public AttachmentMinter {
 public:
  PublicAttachmentV1 mint_image(std::string_view media_type, std::span<const std::uint8_t> bytes,
                                std::optional<std::string> text_fallback) override;
};

// The inventory and minter are borrowed and must outlive the projection call.
struct ProjectionContext {
  SyncLineageId lineage;
  PublicAttributionV1 attribution;
  const CredentialInventory& inventory;
  AttachmentMinter& minter;
  std::uint64_t raw_index = 0;
};

// `text` must already be scrubbed. Mints a text handle only when it exceeds the cap.
PublicBoundedTextV1 bound_public_text(std::string text, AttachmentMinter& minter);
// `value` must already be scrubbed. Mints a JSON handle only when its compact text exceeds the cap.
PublicBoundedJsonV1 bound_public_json(rl::Json value, AttachmentMinter& minter);

// The wire tag of an enumeration value from its JSON form: a string as it stands, the string
// `type` of an object, otherwise "unknown".
std::string wire_tag_or_unknown(const rl::Json& value);
template <class T>
std::string wire_tag_or_unknown(const T& value) {
  try {
    return wire_tag_or_unknown(rl::to_value(value));
  } catch (const rl::WriteError&) {
    return "unknown";
  }
}
template <class T>
std::optional<std::string> wire_tag_or_unknown(const std::optional<T>& value) {
  if (!value) return std::nullopt;
  return wire_tag_or_unknown(*value);
}

// Nothing for blocks that have no public form (redacted thinking, empty opaque summaries).
std::optional<PublicBlockV1> project_block(const ContentBlock& block, const CredentialInventory& inventory,
                                           AttachmentMinter& minter);
// Always a block of kind tool_result.
PublicBlockV1 project_tool_result(const ToolResult& result, const CredentialInventory& inventory,
                                  AttachmentMinter& minter);

// Nothing for kinds that are not public; for those, the minter is not called.
std::optional<PublicHistoryItemV1> project_message(const Message& message, const ProjectionContext& context);

}  // namespace ow::core
