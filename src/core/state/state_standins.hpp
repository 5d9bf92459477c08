// Stand-ins for the API wire records that the state and history snapshots embed but that are
// not built beside them yet. Each record stand-in keeps its JSON object unchanged under the
// record's own component name; small enumerations and the item metadata are built whole.
// They live in their own namespace so the full records can replace them without clashing.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <boost/json/value.hpp>

#include "base/record/decl.hpp"

namespace ow::core::state_standin {

template <class Tag>
struct WireObject {
  rl::Json value = boost::json::object();   // a JSON object, member order kept
  friend bool operator==(const WireObject&, const WireObject&) = default;
};
template <class Tag>
const rl::TypeOps& ow_rl_ops(rl::tag_t<WireObject<Tag>>);

#define OW_STATE_STANDIN(Name)                  \
  struct Name##Tag {                            \
    static constexpr const char* kName = #Name; \
  };                                            \
  using Name = WireObject<Name##Tag>

OW_STATE_STANDIN(FlagEntry);
OW_STATE_STANDIN(GoalDriverLimitsSnapshot);
OW_STATE_STANDIN(McpServerStatusEntry);
OW_STATE_STANDIN(AvailableModelEntry);
OW_STATE_STANDIN(ModelGroupCatalogV1);
OW_STATE_STANDIN(SymlinkWarningInfo);
OW_STATE_STANDIN(SkillLoadWarningInfo);
OW_STATE_STANDIN(ConfigPrecedenceWarningInfo);
OW_STATE_STANDIN(ProviderNoticeInfo);
OW_STATE_STANDIN(ActiveCooldown);
OW_STATE_STANDIN(TestRuleStat);
OW_STATE_STANDIN(PromptImagePart);

#undef OW_STATE_STANDIN

// Provenance of a stable context-usage snapshot.
enum class UsageSource { provider, estimated };
OW_RL_DECLARE(UsageSource);

enum class SourceControlKind { git, jj, sapling };
OW_RL_DECLARE(SourceControlKind);

// Merged into every known session history item, after its tag.
struct HistoryItemMeta {
  std::uint64_t projected_index = 0;
  std::optional<std::uint64_t> raw_history_index;   // written as null when absent
  std::string item_id;
  friend bool operator==(const HistoryItemMeta&, const HistoryItemMeta&) = default;
};
OW_RL_DECLARE(HistoryItemMeta);

}  // namespace ow::core::state_standin
