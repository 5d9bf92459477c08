// The card list: which entries become cards and in which order, where tool calls, side items,
// the streaming answer and the turn footers go, and the key of each slot. Painting,
// navigation and the reducers that keep per-card state all read this one derivation.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/fwd.hpp>

#include "cli/tui/surface/surface_types.hpp"

namespace ow::cli::tui {

inline constexpr std::string_view kDeriveTarget = "ostrawind_cli::tui::conversation_surface::derive";

enum class ToolGroupCategory : std::uint8_t {
  Bookkeeping0 = 0,  // the `sub` byte of a bookkeeping group
  Reads = 1,
  McpServer = 2,
  McpAllResources = 3,
  Bookkeeping = 4,
  Never = 6,
  NotToolCall = 7,
};

// The MCP server a tool call goes to, the name calls of one server group under: "mcp__{server}__..."
// names it; the two resource tools name it in their input's string "server_name", else "__mcp_all";
// none for other tools.
std::optional<std::string> mcp_server_for_tool_call(std::string_view name, const boost::json::value* input);

// Whether a call belongs in a group of `category`: 0 bookkeeping, 1 (and above 3) reads and
// searches, 2 one MCP server's tools, 3 MCP resources across servers.
bool tool_card_category(std::string_view name, const boost::json::value* input, std::uint8_t category);
// An assistant message with tool uses and no text.
bool is_tool_only_assistant_card(const ConversationEntry& entry);
// Whether a group of tool calls reads on past this entry: a call, a result or a tool-only
// assistant message. Anything else between two calls, a hidden system reminder too, ends the
// group, and the calls after it open the next.
bool continues_tool_group(const ConversationEntry& entry);

bool is_file_edit_call(const ConversationView& view, std::uint64_t entry_index);

// --- Slots ---------------------------------------------------------------------------------------

std::vector<CardSlot> derive_entry_slots(const ConversationView& view, DeriveOptions options);
void insert_model_options_slots(std::vector<CardSlot>& slots, const ConversationView& view);
void insert_lsp_status_slots(std::vector<CardSlot>& slots, const ConversationView& view);

// One block of the streaming message: finished or still streaming, and its class
// (0 text, 1 thinking, 2 anything else).
struct InFlightBlock {
  std::uint32_t index = 0;
  std::uint8_t block_class = 2;
  const core::ContentBlock* finished = nullptr;
  const StreamingBlock* streaming = nullptr;
};
std::vector<InFlightBlock> sorted_in_flight_blocks(const InFlightTurn& in_flight);
std::vector<CardSlot> derive_in_flight_slots(const ConversationView& view);

ToolGroupCategory tool_group_category(const CardSlot& slot, const ConversationView& view);
bool same_tool_group(const CardSlot& a, const CardSlot& b, const ConversationView& view, ToolGroupCategory category);
std::vector<CardSlot> group_tool_slots(std::span<const CardSlot> slots, const ConversationView& view);

// The turn a slot belongs to, when that turn is known to the view.
std::optional<core::PromptId> slot_turn(const CardSlot& slot, const ConversationView& view);
std::map<core::PromptId, std::size_t> last_slot_by_turn(std::span<const CardSlot> slots, const ConversationView& view);
std::vector<CardSlot> insert_turn_status_slots(std::span<const CardSlot> slots, const ConversationView& view);

// Base slots, side items and tool grouping: no streaming message, no footers.
std::vector<CardSlot> settled_slots(const ConversationView& view, DeriveOptions options);
// The full list, in the order painting and navigation see it.
std::vector<CardSlot> card_keys(const ConversationView& view, DeriveOptions options);

// --- Keys ----------------------------------------------------------------------------------------

CardKey card_key_of(const CardSlot& slot);
std::uint64_t turn_footer_hash(const core::PromptId& id);
std::vector<CardKey> navigation_card_keys(const ConversationView& view, DeriveOptions options);

std::vector<std::pair<std::uint16_t, CardKey>> message_thinking_keys(std::span<const core::ContentBlock> blocks,
                                                                     std::uint64_t entry_index);
std::vector<std::pair<std::uint16_t, CardKey>> in_flight_thinking_keys(const InFlightTurn& in_flight);
std::optional<CardKey> first_in_flight_segment_key(const InFlightTurn& in_flight);

// A reminder reason shown whatever the options say (reminders that are always re-rendered).
bool is_always_shown_reminder(std::string_view reason) noexcept;

// Which blocks are text and which are thinking.
bool is_thinking_block(const core::ContentBlock& block) noexcept;

}  // namespace ow::cli::tui
