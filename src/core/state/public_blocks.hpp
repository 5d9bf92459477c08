// Content records of the public history: blocks, tool-result pieces, attachments, the
// bounded text and JSON payloads they carry, and the per-record attribution. Every payload
// here is already scrubbed and bounded; nothing in these records is a raw secret-bearing value.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <boost/json/value.hpp>

#include "base/record/decl.hpp"
#include "core/content/content_block.hpp"
#include "core/sync/sync_ids.hpp"

namespace ow::core {

// Whether the bytes of an attachment can be fetched (members merged into the attachment).
struct PublicAttachmentAvailabilityV1 {
  struct Available {
    PublicArtifactId artifact_id;
    friend bool operator==(const Available&, const Available&) = default;
  };
  struct UnavailableLegacy {
    friend bool operator==(const UnavailableLegacy&, const UnavailableLegacy&) = default;
  };
  std::variant<Available, UnavailableLegacy> value;
  friend bool operator==(const PublicAttachmentAvailabilityV1&, const PublicAttachmentAvailabilityV1&) = default;
};
OW_RL_DECLARE(PublicAttachmentAvailabilityV1);

struct PublicAttachmentV1 {
  std::string media_type;
  std::uint64_t byte_length = 0;   // the whole payload, not one chunk
  std::optional<std::string> text_fallback;
  PublicAttachmentAvailabilityV1 availability;
  friend bool operator==(const PublicAttachmentV1&, const PublicAttachmentV1&) = default;
};
OW_RL_DECLARE(PublicAttachmentV1);

// A text inlined up to the public cap; past it a shortened text plus a handle to the whole.
struct PublicBoundedTextV1 {
  std::string text;
  bool truncated = false;
  std::optional<PublicAttachmentV1> handle;
  friend bool operator==(const PublicBoundedTextV1&, const PublicBoundedTextV1&) = default;
};
OW_RL_DECLARE(PublicBoundedTextV1);

// Empty text and not truncated; the handle is not looked at.
bool bounded_text_is_empty(const PublicBoundedTextV1& text);

// A JSON value inlined up to the public cap; past it a placeholder plus a handle to the whole.
struct PublicBoundedJsonV1 {
  rl::Json value;   // JSON null is a value here, not an absence
  bool truncated = false;
  std::optional<PublicAttachmentV1> handle;
  friend bool operator==(const PublicBoundedJsonV1&, const PublicBoundedJsonV1&) = default;
};
OW_RL_DECLARE(PublicBoundedJsonV1);

enum class PublicAttributionProvenanceV1 { captured, historical_unknown };
OW_RL_DECLARE(PublicAttributionProvenanceV1);

enum class PublicSecretCoverageV1 { current_inventory, historical_unknown };
OW_RL_DECLARE(PublicSecretCoverageV1);

struct PublicAttributionV1 {
  std::optional<std::string> facet;
  std::optional<std::string> model;
  PublicAttributionProvenanceV1 provenance = PublicAttributionProvenanceV1::captured;
  PublicSecretCoverageV1 secret_coverage = PublicSecretCoverageV1::current_inventory;
  friend bool operator==(const PublicAttributionV1&, const PublicAttributionV1&) = default;
};
OW_RL_DECLARE(PublicAttributionV1);

struct PublicToolResultContentV1 {
  struct Text {
    PublicBoundedTextV1 text;
    std::optional<TextPresentation> presentation;
    friend bool operator==(const Text&, const Text&) = default;
  };
  struct Image {
    PublicAttachmentV1 attachment;
    friend bool operator==(const Image&, const Image&) = default;
  };
  std::variant<Text, Image> value;
  friend bool operator==(const PublicToolResultContentV1&, const PublicToolResultContentV1&) = default;
};
OW_RL_DECLARE(PublicToolResultContentV1);

struct PublicBlockV1 {
  struct Text {
    PublicBoundedTextV1 text;
    std::optional<TextPresentation> presentation;
    friend bool operator==(const Text&, const Text&) = default;
  };
  // Only displayable reasoning; signatures and opaque payloads never become one.
  struct Thinking {
    PublicBoundedTextV1 text;
    friend bool operator==(const Thinking&, const Thinking&) = default;
  };
  struct ToolUse {
    std::string id;
    std::string name;
    PublicBoundedJsonV1 input;
    friend bool operator==(const ToolUse&, const ToolUse&) = default;
  };
  struct ToolResult {
    std::string tool_use_id;
    std::optional<bool> is_error;   // absent only when the result carried no flag
    std::vector<PublicToolResultContentV1> content;
    friend bool operator==(const ToolResult&, const ToolResult&) = default;
  };
  struct Image {
    PublicAttachmentV1 attachment;
    friend bool operator==(const Image&, const Image&) = default;
  };
  std::variant<Text, Thinking, ToolUse, ToolResult, Image> value;
  friend bool operator==(const PublicBlockV1&, const PublicBlockV1&) = default;
};
OW_RL_DECLARE(PublicBlockV1);

}  // namespace ow::core
