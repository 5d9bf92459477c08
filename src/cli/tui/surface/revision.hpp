// Change detectors of the layout cache: the 32-bit card revision (equal revisions of one key
// mean the wrapped height cannot have changed; bit 31 is the expanded state) and the 64-bit
// content fingerprint that keys the content wrap cache. All SipHash-1-3 with a zero key, in
// memory only: the same state gives the same values in every run.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/sip_hasher.hpp"
#include "base/record/serializer.hpp"
#include "cli/tui/surface/surface_types.hpp"

namespace ow::rl {
class JsonNode;
}

namespace ow::cli::tui {

// One more sink of the record layer: every event becomes a type marker and its value in the
// hash stream, so any field of a serialized core value changes the fingerprint.
class FingerprintSerializer final : public rl::Serializer {
 public:
  explicit FingerprintSerializer(base::SipHasher13& hasher) noexcept : hasher_(hasher) {}

  void bytes(std::string_view data);
  void marker(std::uint8_t tag);
  void compound(std::uint8_t tag, std::optional<std::size_t> length);

  void unit() override { marker(19); }
  void none() override { marker(17); }
  void some() override { marker(18); }
  void boolean(bool v) override;
  void i32(std::int32_t v) override;
  void i64(std::int64_t v) override;
  void u8(std::uint8_t v) override;
  void u16(std::uint16_t v) override;
  void u32(std::uint32_t v) override;
  void u64(std::uint64_t v) override;
  void f32(float v) override;
  void f64(double v) override;
  void str(std::string_view utf8) override;
  void unit_variant(std::string_view type, std::uint32_t index, std::string_view name) override;
  void newtype_variant(std::string_view type, std::uint32_t index, std::string_view name) override;
  void begin_seq(std::optional<std::size_t> len) override { compound(24, len); }
  void end_seq() override {}
  void begin_map(std::optional<std::size_t> len) override { compound(30, len); }
  void end_map() override {}
  void begin_struct(std::string_view name, std::size_t fields) override;
  void begin_struct_variant(std::string_view type, std::uint32_t index, std::string_view variant,
                            std::size_t fields) override;
  void field(std::string_view name) override { bytes(name); }
  void end_struct() override {}
  void raw_json(std::string_view text) override;

 private:
  base::SipHasher13& hasher_;
};

inline constexpr std::string_view kFingerprintError = "fingerprint serialization failed";

// Hand-written parts of the stream.
void hash_text(base::SipHasher13& h, std::string_view text);  // the bytes, then 0xFF
void hash_bytes(base::SipHasher13& h, std::string_view data);  // 64-bit length, then the bytes
void hash_optional_text(base::SipHasher13& h, const std::optional<std::string>& text);

void fingerprint_json_value(base::SipHasher13& h, const rl::JsonNode& value);
// A JSON text: its parsed value, or the text itself under its own tag when it does not parse.
void fingerprint_json_text(base::SipHasher13& h, std::string_view json);
void hash_tool_use(base::SipHasher13& h, std::string_view id, std::string_view name,
                   const std::optional<std::string>& input);
void hash_tool_result_content(base::SipHasher13& h, const entry::ToolResult& result);
void hash_reminder_reason(base::SipHasher13& h, std::string_view reason);
std::uint32_t tool_use_revision(std::uint64_t entry_index, const ConversationEntry& entry);
std::uint32_t tool_result_entry_stamp(std::uint64_t entry_index, const entry::ToolResult& result);
std::uint32_t tool_result_stamp(const ConversationView& view, std::uint64_t entry_index, std::string_view tool_use_id);

ToolResultStamps build_tool_result_stamps(std::span<const ConversationEntry> entries);
SubagentCardPrompts build_subagent_prompt_index(const ConversationView& view);

// Runs `write` on a FingerprintSerializer over the hash; when it fails, writes 0xFF, the label
// and the error's text, so a failing value still hashes the same every time.
void fingerprint_serialized(base::SipHasher13& h, std::string_view label,
                            const std::function<void(rl::Serializer&)>& write);
// The blocks as one sequence, label "assistant_blocks".
void fingerprint_blocks(base::SipHasher13& h, std::span<const core::ContentBlock> blocks);

std::uint32_t expanded_bit(const ConversationView& view, const CardKey& key) noexcept;
std::uint32_t card_revision(const CardSlot& slot, const ConversationView& view, const SubagentCardPrompts& prompts);
std::uint64_t card_content_fingerprint(const CardSlot& slot, const ConversationView& view);

// Per-thread counters that only grow: content fingerprints computed and bodies wrapped.
std::uint64_t fingerprints_computed() noexcept;
std::uint64_t wraps_computed() noexcept;
void count_wrap_computed() noexcept;

}  // namespace ow::cli::tui
