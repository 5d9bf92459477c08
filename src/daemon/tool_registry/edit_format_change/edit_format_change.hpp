// The session's edit format follows its governing model. A change is planned against the
// history (the old format's tools stay registered when the history called them), written as
// durable state deltas, and only then applied to the session state and the tool registry, so a
// failed write leaves the old tool group in place.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/message/message.hpp"
#include "core/state/durable_state.hpp"
#include "core/state/state_delta.hpp"
#include "core/tool/tool_filters.hpp"
#include "core/tool/tool_search.hpp"
#include "daemon/protections/scratch_space.hpp"
#include "daemon/services/facet_registry.hpp"
#include "rt/locked.hpp"
#include "rt/snapshot.hpp"
#include "rt/task.hpp"

namespace ow::daemon::tool_registry {

// True when an assistant message of the history calls one of the format's tools.
bool edit_tools_used_in_history(std::span<const core::Message> history, std::string_view format);

struct EditFormatChangePlan {
  bool retain_old = false;
  std::string new_format;
  std::string old_format;

  const std::string& new_primary() const { return new_format; }
  // The lock delta, then the retained set when it changes (always with retain_old).
  std::vector<core::StateDelta> deltas(std::span<const std::string> current_retained) const;
  friend bool operator==(const EditFormatChangePlan&, const EditFormatChangePlan&) = default;
};

// Nothing for equal formats.
std::optional<EditFormatChangePlan> compute_edit_format_change(std::span<const core::Message> history,
                                                               std::string_view old_format,
                                                               std::string_view new_format);

// What tool_search is rebuilt over after a swap; its registry member is filled here.
using SearchRefresh = std::optional<core::MainSessionSearchSource>;

inline constexpr std::string_view kSwapNeedsRefresh = "edit-format swap with tool_search requires a refresh runtime";

// Applies the plan to the session state and publishes the new registry in one store. A
// registry holding tool_search without a refresh is refused before anything changes.
std::expected<void, std::string> commit_edit_format_change(rt::Locked<core::DurableSessionState>& session,
                                                           rt::Snapshot<core::ToolMap>& registry,
                                                           const std::shared_ptr<protections::ScratchSpace>& scratch,
                                                           std::span<const std::string> disabled,
                                                           const SearchRefresh& refresh,
                                                           const EditFormatChangePlan& plan);

// A routed turn served by a candidate model of another format: the registry serves the
// candidate's format for that turn; the session's locked format and retained set stay. True
// when nothing could be changed (the turn keeps the current tool set), false otherwise.
bool reconcile_routed_candidate_edit_format(const rt::Locked<core::DurableSessionState>& session,
                                            rt::Snapshot<core::ToolMap>& registry,
                                            const std::shared_ptr<protections::ScratchSpace>& scratch,
                                            std::span<const std::string> disabled, const SearchRefresh& refresh,
                                            std::string_view current_format, std::string_view candidate_format);

// What the main session adds to that reconciliation: the tools it withholds, its active facet
// (whose definition gains the scratch tools the new set provides) and the facet registry.
struct RoutedSessionFacets {
  std::vector<std::string> withheld;
  std::string active_facet;
  rt::Snapshot<services::FacetRegistry>* facets = nullptr;
};

// The same with the main session's facets: true, and nothing published, when the active facet
// is not registered.
bool reconcile_routed_candidate_edit_format(const rt::Locked<core::DurableSessionState>& session,
                                            rt::Snapshot<core::ToolMap>& registry,
                                            const std::shared_ptr<protections::ScratchSpace>& scratch,
                                            std::span<const std::string> disabled, const SearchRefresh& refresh,
                                            const RoutedSessionFacets* app, std::string_view current_format,
                                            std::string_view candidate_format);

// A sub-agent's own tool set and facet names moved to a routed candidate's format, for the
// turn that candidate serves: the current format's tools go unless retained, the candidate's
// join and the read tool follows. The facet's names follow the tools: where it offered an
// editor (a reader) of the old set it offers the candidate's, and none it offered goes missing
// otherwise. Scratch tools follow the same way when the set held any. Names in `denied` never
// join.
struct SubagentEditFormatSwap {
  core::ToolMap tools;
  std::vector<std::string> facet_tools;
  std::vector<std::string> undeferred;
};
SubagentEditFormatSwap swap_subagent_edit_format(core::ToolMap tools, std::vector<std::string> facet_tools,
                                                 std::vector<std::string> undeferred,
                                                 std::span<const std::string> retained,
                                                 std::span<const std::string> denied,
                                                 const std::shared_ptr<protections::ScratchSpace>& scratch,
                                                 std::string_view current_format, std::string_view candidate_format);

// Writes the deltas durably (history transaction); the error text when the write failed.
using PersistDeltas = std::function<rt::Task<std::expected<void, std::string>>(std::vector<core::StateDelta>)>;

struct EditFormatChangeInputs {
  rt::Locked<core::DurableSessionState>* session = nullptr;
  rt::Snapshot<core::ToolMap>* registry = nullptr;
  std::shared_ptr<protections::ScratchSpace> scratch;
  std::vector<std::string> disabled;
  SearchRefresh refresh;
};

// The whole change: plan, persist, apply, publish. The plan applied (nothing for equal
// formats); on a failed write nothing in memory changes.
rt::Task<std::expected<std::optional<EditFormatChangePlan>, std::string>> edit_format_change(
    EditFormatChangeInputs inputs, std::vector<core::Message> history, std::string old_format, std::string new_format,
    PersistDeltas persist);

}  // namespace ow::daemon::tool_registry
