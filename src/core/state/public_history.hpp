// The public history format: one exported item per stored record (scrubbed, bounded,
// attributed, keyed by lineage and raw index), its open body, the page a checkpoint is served
// in and the chunks of a captured attachment.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/record/decl.hpp"
#include "core/ids/uuid_ids.hpp"
#include "core/state/public_blocks.hpp"
#include "core/sync/client_token.hpp"
#include "core/sync/sync_ids.hpp"

namespace ow::core {

namespace public_body {

struct UserMessage {
  PublicBoundedTextV1 content;
  std::optional<std::string> kind;
  std::vector<PublicAttachmentV1> attachments;   // always written
  friend bool operator==(const UserMessage&, const UserMessage&) = default;
};
struct AssistantMessage {
  std::vector<PublicBlockV1> blocks;
  friend bool operator==(const AssistantMessage&, const AssistantMessage&) = default;
};
struct ToolResult {
  std::vector<PublicBlockV1> results;
  friend bool operator==(const ToolResult&, const ToolResult&) = default;
};
struct FacetSwitch {
  std::string from;
  std::string to;
  friend bool operator==(const FacetSwitch&, const FacetSwitch&) = default;
};
struct ModelSwitch {
  std::optional<std::string> from_model;
  std::string to_model;
  std::optional<std::string> from_effort;
  std::optional<std::string> to_effort;
  friend bool operator==(const ModelSwitch&, const ModelSwitch&) = default;
};
struct McpServerSwitch {
  std::string server_name;
  bool enabled = false;
  std::uint64_t action_seq = 0;
  friend bool operator==(const McpServerSwitch&, const McpServerSwitch&) = default;
};
struct ModelOptionsChanged {
  std::string action;
  friend bool operator==(const ModelOptionsChanged&, const ModelOptionsChanged&) = default;
};
struct ContextCleared {
  std::string facet;
  friend bool operator==(const ContextCleared&, const ContextCleared&) = default;
};
struct Compaction {
  PublicBoundedTextV1 summary;
  friend bool operator==(const Compaction&, const Compaction&) = default;
};
struct SystemReminder {
  std::string reason;
  std::string display_name;
  PublicBoundedTextV1 body;
  friend bool operator==(const SystemReminder&, const SystemReminder&) = default;
};
struct NotificationBatch {
  PublicBoundedTextV1 display;
  friend bool operator==(const NotificationBatch&, const NotificationBatch&) = default;
};
struct SubagentSpawn {
  std::string handle;
  std::string subagent_type;
  std::string model;
  friend bool operator==(const SubagentSpawn&, const SubagentSpawn&) = default;
};
struct SubagentComplete {
  std::string handle;
  std::string outcome;
  PublicBoundedTextV1 result_summary;
  friend bool operator==(const SubagentComplete&, const SubagentComplete&) = default;
};
struct SessionLifecycle {
  std::string kind;
  friend bool operator==(const SessionLifecycle&, const SessionLifecycle&) = default;
};
struct PluginCard {
  std::string plugin;
  PublicBoundedTextV1 markdown;
  friend bool operator==(const PluginCard&, const PluginCard&) = default;
};
struct ClassifierDecision {
  std::string tool_name;
  std::string outcome;
  std::optional<std::string> risk_level;
  std::optional<std::string> permissiveness;
  std::optional<std::string> explanation;
  friend bool operator==(const ClassifierDecision&, const ClassifierDecision&) = default;
};
struct ImageReference {
  std::string path;
  PublicAttachmentV1 attachment;
  friend bool operator==(const ImageReference&, const ImageReference&) = default;
};
struct LocalCommand {
  std::string command;
  std::optional<std::int32_t> exit_code;
  PublicBoundedTextV1 stdout;   // left out when empty
  PublicBoundedTextV1 stderr;
  friend bool operator==(const LocalCommand&, const LocalCommand&) = default;
};

}  // namespace public_body

// The closed set of body kinds this version knows.
struct PublicHistoryBodyV1 {
  using UserMessage = public_body::UserMessage;
  using AssistantMessage = public_body::AssistantMessage;
  using ToolResult = public_body::ToolResult;
  using FacetSwitch = public_body::FacetSwitch;
  using ModelSwitch = public_body::ModelSwitch;
  using McpServerSwitch = public_body::McpServerSwitch;
  using ModelOptionsChanged = public_body::ModelOptionsChanged;
  using ContextCleared = public_body::ContextCleared;
  using Compaction = public_body::Compaction;
  using SystemReminder = public_body::SystemReminder;
  using NotificationBatch = public_body::NotificationBatch;
  using SubagentSpawn = public_body::SubagentSpawn;
  using SubagentComplete = public_body::SubagentComplete;
  using SessionLifecycle = public_body::SessionLifecycle;
  using PluginCard = public_body::PluginCard;
  using ClassifierDecision = public_body::ClassifierDecision;
  using ImageReference = public_body::ImageReference;
  using LocalCommand = public_body::LocalCommand;

  std::variant<UserMessage, AssistantMessage, ToolResult, FacetSwitch, ModelSwitch, McpServerSwitch,
               ModelOptionsChanged, ContextCleared, Compaction, SystemReminder, NotificationBatch, SubagentSpawn,
               SubagentComplete, SessionLifecycle, PluginCard, ClassifierDecision, ImageReference, LocalCommand>
      value;
  friend bool operator==(const PublicHistoryBodyV1&, const PublicHistoryBodyV1&) = default;
};
OW_RL_DECLARE(PublicHistoryBodyV1);

// A known body, or a body of a kind this version cannot read, kept as read and written back
// unchanged so that newer kinds survive a round trip.
struct PublicHistoryBody {
  rl::KnownOr<PublicHistoryBodyV1> value;
  friend bool operator==(const PublicHistoryBody&, const PublicHistoryBody&) = default;
};
OW_RL_DECLARE(PublicHistoryBody);

// Keyed by (lineage, raw_index): a raw index means nothing outside its lineage.
struct PublicHistoryItemV1 {
  std::uint64_t raw_index = 0;
  SyncLineageId lineage;
  std::optional<PromptId> prompt_id;
  std::optional<rl::Timestamp> emitted_at;
  PublicAttributionV1 attribution;
  PublicHistoryBody body;
  friend bool operator==(const PublicHistoryItemV1&, const PublicHistoryItemV1&) = default;
};
OW_RL_DECLARE(PublicHistoryItemV1);

struct PublicHistoryPageV1 {
  SyncCheckpointId checkpoint_id;
  rl::Timestamp expires_at;
  std::vector<PublicHistoryItemV1> items;
  std::optional<OpaqueClientToken> next_page;
  std::uint64_t total_items = 0;
  bool truncated = false;   // never cut short without saying so
  friend bool operator==(const PublicHistoryPageV1&, const PublicHistoryPageV1&) = default;
};
OW_RL_DECLARE(PublicHistoryPageV1);

struct PublicAttachmentChunkV1 {
  PublicArtifactId artifact_id;
  std::string media_type;
  std::uint64_t total_length = 0;
  std::uint64_t offset = 0;
  std::string data_base64;   // standard alphabet, padded
  friend bool operator==(const PublicAttachmentChunkV1&, const PublicAttachmentChunkV1&) = default;
};
OW_RL_DECLARE(PublicAttachmentChunkV1);

}  // namespace ow::core
