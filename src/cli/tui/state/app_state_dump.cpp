// The debug dump: one line per field, so that two states can be compared field by field
// and a failing test shows what it saw.
#include <fmt/format.h>

#include "base/record/api.hpp"
#include "cli/tui/state/app_state.hpp"

namespace ow::cli::tui {

namespace {

template <class T>
concept HasRecord = requires(const T& v) { ow_rl_ops(rl::tag_t<T>{}); };

template <class T>
void put(std::string& out, const T& v);

// Exactly bool: every integer would convert to it.
template <class B>
  requires std::same_as<B, bool>
void put_value(std::string& out, B v) {
  out += v ? "true" : "false";
}
void put_value(std::string& out, const std::string& v) { out += fmt::format("{:?}", v); }
void put_value(std::string& out, rt::Instant v) { out += fmt::format("@{}ns", v.time_since_epoch().count()); }
void put_value(std::string& out, const base::Timestamp& v) { out += fmt::format("ts({}.{:09})", v.seconds, v.nanos); }
void put_value(std::string& out, const base::Uuid& v) { out += v.to_string(); }
void put_value(std::string& out, const core::SessionId& v) { out += v.as_str(); }
void put_value(std::string& out, const CardKey& v) { out += v.debug_string(); }
void put_value(std::string& out, const ConversationEntry& v) { out += debug_string(v); }
void put_value(std::string& out, const tui_theme::Theme& v) {
  out += fmt::format("theme(variant={} mode={})", static_cast<int>(v.variant), static_cast<int>(v.color_mode));
}
void put_value(std::string& out, const ::ow::tui::Rect& v) { out += fmt::format("rect({},{} {}x{})", v.x, v.y, v.width, v.height); }
void put_value(std::string& out, const ContentWrapCacheType& v) {
  out += fmt::format("cache({} entries, {} bytes)", v.size(), v.total_bytes());
}
void put_value(std::string& out, const prompt_typeahead::active::ActivePromptTypeahead& v) {
  const auto selected = v.palette.selected();
  out += fmt::format("typeahead(kind={} token={:?} query={:?} generation={} candidates={} matches={} selected={})",
                     static_cast<int>(v.kind), v.token, v.query, v.generation, v.candidates().size(),
                     v.palette.matches().size(), selected ? std::to_string(*selected) : std::string("none"));
}
void put_value(std::string& out, const history_search_popup::HistorySearchPopup& v) {
  out += fmt::format("history_search(query={:?} candidates={} matches={} selected={} pending={})", v.query().text(),
                     v.candidates().size(), v.matches().size(), v.selected(), v.match_pending());
}
void put_value(std::string& out, const std::shared_ptr<const core::DaemonEvent>& v) { out += v ? "event" : "null"; }
void put_value(std::string& out, const std::shared_ptr<const tui_text::CachedBody>& v) {
  out += v ? fmt::format("body({} rows, {} bytes)", v->rows.size(), v->estimated_bytes()) : "null";
}

// Records of this module: their fields in order, named.
template <class... F>
void put_fields(std::string& out, std::string_view names, const F&... fields) {
  out += '{';
  bool first = true;
  const auto one = [&](const auto& field) {
    const auto space = names.find(' ');
    const std::string_view name = names.substr(0, space);
    names = space == std::string_view::npos ? std::string_view{} : names.substr(space + 1);
    if (!first) out += ", ";
    first = false;
    out += name;
    out += '=';
    put(out, field);
  };
  (one(fields), ...);
  out += '}';
}

#define OW_DUMP(T, names, ...) \
  void put_value(std::string& out, const T& v) { put_fields(out, names, __VA_ARGS__); }

OW_DUMP(Flash, "text expires_at level", v.text, v.expires_at, v.level)
OW_DUMP(CardMeta, "facet model", v.facet, v.model)
OW_DUMP(HistoryItemIdentity, "item_id index", v.item_id, v.index)
OW_DUMP(CardAnchoredItem, "kind position record_id model model_options lsp_status content_hash", v.kind, v.position,
        v.record_id, v.model, v.model_options, v.lsp_status, v.content_hash)
OW_DUMP(McpStatusRecord, "index lines dropped failure_reason", v.index, v.lines, v.dropped, v.failure_reason)
OW_DUMP(ToolResultSummary, "output detail is_error", v.output, v.detail, v.is_error)
OW_DUMP(ToolResultRef, "position summary fingerprint", v.position, v.summary, v.fingerprint)
OW_DUMP(PromptAttachment, "label kind data_ref", v.label, v.kind, v.data_ref)
OW_DUMP(StreamErrorNote, "error index count", v.error, v.index, v.count)
OW_DUMP(BodyCacheKey, "card fingerprint width flags revision", v.card, v.fingerprint, v.width, v.flags, v.revision)
OW_DUMP(TextSelection, "card anchor_line anchor_column focus_line focus_column", v.card, v.anchor_line,
        v.anchor_column, v.focus_line, v.focus_column)
OW_DUMP(TurnTimer, "started_at ended_at state", v.started_at, v.ended_at, v.state)
OW_DUMP(TurnOutcomeRecord, "outcome text timestamp id", v.outcome, v.text, v.timestamp, v.id)
OW_DUMP(BackoffWait, "deadline attempt max_attempts delay_ms error_class", v.deadline, v.attempt, v.max_attempts,
        v.delay_ms, v.error_class)
OW_DUMP(RetiredProviderWait, "waited_ms attempt max_attempts", v.waited_ms, v.attempt, v.max_attempts)
OW_DUMP(SubagentRecord, "subagent_type model backoff running last_event_at started_at ended_at result_summary",
        v.subagent_type, v.model, v.backoff, v.running, v.last_event_at, v.started_at, v.ended_at, v.result_summary)
OW_DUMP(InFlightTurn, "prompt_id blocks text_length open_blocks finished_blocks reasoning_runs_ms revision", v.prompt_id,
        v.blocks.size(), v.text_length, v.open_blocks.size(), v.finished_blocks.size(), v.reasoning_runs_ms, v.revision)
OW_DUMP(PendingInterrogative, "id type question prompt_id subagent_handle prepared_answer event", v.id, v.type,
        v.question, v.prompt_id, v.subagent_handle, v.prepared_answer, v.event)
OW_DUMP(JobRow, "job no_activity cancel_requested", v.job, v.no_activity, v.cancel_requested)
OW_DUMP(SettledJob, "status seen_at cancel_requested", v.status, v.seen_at, v.cancel_requested)
OW_DUMP(ConversationUpdatesSeen, "state seen_length generation", v.state, v.seen_length, v.generation)
OW_DUMP(SourceControlSummary, "label branch dirty ahead behind", v.label, v.branch, v.dirty, v.ahead, v.behind)
OW_DUMP(GoalTransitionMarks, "last_update paused_at pause_shown retired", v.last_update, v.paused_at, v.pause_shown,
        v.retired)
OW_DUMP(ExpandedSections, "session flags jobs", v.expanded[0], v.expanded[1], v.expanded[2])
OW_DUMP(CardExpansion, "expanded collapsed revision", v.expanded, v.collapsed, v.revision)
OW_DUMP(HitTarget, "kind first second card body_line", v.kind, v.first, v.second, v.card, v.body_line)
OW_DUMP(LayoutHitMap::Region, "target rect", v.target, v.rect)
OW_DUMP(LayoutHitMap, "regions", v.regions())
OW_DUMP(PointerState, "button_held drag_moved press_column press_row last_column last_row press_target", v.button_held,
        v.drag_moved, v.press_column, v.press_row, v.last_column, v.last_row, v.press_target)
OW_DUMP(StoredClick, "target column row destination at", v.target, v.column, v.row, v.destination, v.at)
OW_DUMP(ClickMemory, "card prompt link session_label flag_row", v.card, v.prompt, v.link, v.session_label, v.flag_row)
OW_DUMP(ToolPhaseRecord, "tool_call_id phase value first_seen", v.tool_call_id, v.phase, v.value, v.first_seen)
OW_DUMP(SurfaceViewport,
        "conversation_scroll_offset conversation_max_scroll viewport_rows new_messages_below cards_unsettled bottom_row_mismatch "
        "reveal_request hit_map wrapped_body_cache card_wrap_keys wrapped_body_cache_bytes",
        v.conversation_scroll_offset, v.conversation_max_scroll, v.viewport_rows, v.new_messages_below, v.cards_unsettled,
        v.bottom_row_mismatch, v.reveal_request, v.hit_map, v.wrapped_body_cache, v.card_wrap_keys,
        v.wrapped_body_cache_bytes)
OW_DUMP(PromptInput, "text revision", v.text(), v.revision())
OW_DUMP(PromptHistoryEntry, "kind text seq command_shared", v.kind, v.text, v.seq, v.command_shared)
OW_DUMP(PromptHistory, "entries", v.entries())
OW_DUMP(ScrollTriple, "offset content viewport", v.offset, v.content, v.viewport)
OW_DUMP(ErrorDialogState, "title message details", v.title, v.message, v.details)
OW_DUMP(InterrogativeTakeover,
        "id lent answer selection plan_review context_clear_disabled choice monitor_row command_visible preview "
        "classifier rule",
        v.interrogative_id(), v.lent_editor(), v.answer(), v.monitor_selection(), v.plan_review(),
        v.context_clear_disabled(), v.permission_choice(), v.monitor_row_focused(), v.command_visible(),
        v.preview_scroll(), v.classifier_scroll(), v.rule_scroll())
OW_DUMP(PendingSlashSwitch, "raw_line request_id prompt_revision kind", v.raw_line, v.request_id, v.prompt_revision,
        v.kind)
OW_DUMP(TypeaheadSuppressionKey, "kind line start end token revision", v.kind, v.line, v.start, v.end, v.token,
        v.revision)
OW_DUMP(DeferredTypeaheadFilter, "generation query kind", v.generation, v.query, v.kind)
OW_DUMP(TypeaheadCandidateCache, "kind prompt_revision source_revision candidates", v.kind, v.prompt_revision,
        v.source_revision, v.candidates.size())
OW_DUMP(HelpState, "selected scope", v.selected, v.scope)
OW_DUMP(prompt_typeahead::types::ThemeCandidate, "name from_user_directory", v.name, v.from_user_directory)
OW_DUMP(DocumentLinesCache, "valid document width theme_revision lines", v.valid, v.document, v.width,
        v.theme_revision, v.lines.size())
OW_DUMP(FrameOverlayState, "overlay_rects takeover_over_window takeover_block status_line_focused", v.overlay_rects,
        v.takeover_over_window, v.takeover_block, v.status_line_focused)
OW_DUMP(WindowTitleState, "title indicator generation applied last_notified subtick", v.title, v.text(false),
        v.generation, v.applied, v.last_notified, v.subtick)

#undef OW_DUMP

template <class T>
void put(std::string& out, const T& v) {
  if constexpr (requires { put_value(out, v); }) {
    put_value(out, v);
  } else if constexpr (std::is_enum_v<T>) {
    out += fmt::format("{}", static_cast<long long>(v));
  } else if constexpr (std::is_arithmetic_v<T>) {
    out += fmt::format("{}", v);
  } else if constexpr (requires { v.uuid(); }) {
    out += v.uuid().to_string();
  } else if constexpr (requires { v.has_value(); *v; }) {
    if (v) {
      put(out, *v);
    } else {
      out += "none";
    }
  } else if constexpr (requires { v.first; v.second; }) {
    out += '(';
    put(out, v.first);
    out += ", ";
    put(out, v.second);
    out += ')';
  } else if constexpr (requires { *v; v.get(); }) {
    if (v) {
      put(out, *v);
    } else {
      out += "null";
    }
  } else if constexpr (HasRecord<T>) {
    out += rl::to_json(v);
  } else {
    static_assert(requires { v.begin(); v.end(); }, "no debug form for this field type");
    out += '[';
    bool first = true;
    for (const auto& e : v) {
      if (!first) out += ", ";
      first = false;
      put(out, e);
    }
    out += ']';
  }
}

}  // namespace

std::string AppState::debug_dump() const {
  std::string out;
  const auto line = [&](std::string_view name, const auto& value) {
    out += name;
    out += ": ";
    put(out, value);
    out += '\n';
  };
#define F(field) line(#field, field)
  F(session_id); F(project_cwd); F(cwd); F(cwd_stack_depth); F(session_title); F(terminal_titles_enabled);
  F(confirm_quit); F(history_revision); F(tui_log_path); F(last_heartbeat_at); F(clear_generation);
  F(prompt_input); F(parked_prompt_draft); F(prompt_in_flight); F(sent_prompt_draft); F(prompt_history); F(history_search); F(pasted_images); F(queued_turn_inputs);
  F(local_clipboard); F(staged_copy_flag_path); F(staged_copy_feedback_id); F(staged_copy_export_path);
  F(staged_copy_card_path); F(staged_copy_todo_text); F(staged_copy_jobs_text); F(command_mode);
  F(local_shell_pending); F(local_shell_pending_alt); F(prompt_typeahead); F(typeahead_picker_state); F(reference_catalog_query);
  F(reference_catalog_scope); F(reference_catalog_request_pending); F(queue_edit_recall); F(model_effort_choices);
  F(input_history_mode); F(show_ignored_files_in_picker);
  F(prompt_typeahead_state); F(deferred_typeahead_filter); F(typeahead_candidate_cache); F(catalog_refresh_wanted);
  F(typeahead_generation_counter);
  line("cards", cards.entries());
  line("card_metas", cards.metas());
  line("card_ids", cards.ids());
  line("card_extras", cards.history_items());
  line("card_index_by_id", cards.index_by_id());
  F(first_seen_at_by_id);
  F(thinking_durations); F(card_index_marks); F(card_anchored_items); F(card_side_items); F(card_lookaside);
  F(tool_results_by_call_id); F(prompt_attachments); F(prompt_attachment_fingerprints); F(symlink_warning_paths);
  F(skill_warning_paths); F(config_warning_paths); F(stream_error_note); F(subagent_card_prompts);
  F(tool_call_states); F(card_expansion); F(expand_file_edit_cards); F(minimize_autonomous_permission_cards);
  F(content_wrap_cache); F(viewport);
  F(purged_in_flight_prompts); F(navigation_active); F(navigation_selected); F(pending_scroll_to_card);
  F(viewport_anchor_card); F(text_selection); F(drag_selection); F(selection_autoscroll);
  F(link_targets); F(link_exclusions);
  F(next_frame_pending); F(fast_redraw_pending); F(frame_animating); F(pending_exit); F(scroll_setting); F(help_tier);
  F(animations_enabled); F(editor_open); F(cards_revision); F(view_revision);
  F(current_prompt_id); F(accepted_prompt); F(last_turn_outcome); F(current_turn); F(prompt_busy); F(cancel_pending);
  F(reask_pending); F(running_tool_name); F(attached_turn_pending); F(released_prompt_ids); F(late_error_prompt_ids);
  F(turn_timers); F(running_turn_timers); F(turn_outcomes); F(turn_timers_revision); F(backoff_waits);
  F(backoff_error_types); F(backoff_error_summaries); F(retired_provider_waits); F(main_provider_wait);
  F(subagent_registry); F(pending_notification_count); F(busy_watchdog); F(prompt_accepted_at);
  F(last_turn_activity_at); F(plan_handoff_confirm_deadline); F(end_session_confirm_deadline);
  F(esc_rewind_deadline); F(compaction_cancel_deadline); F(state_refresh_wanted); F(running_compactions);
  F(pending_interrogative); F(queued_interrogatives); F(interrogative_takeover); F(interrogative_response_pending); F(turn_paused_by_interrogative);
  F(interrogative_scroll); F(permission_monitor);
  F(active_model); F(model_options); F(active_reasoning_effort); F(available_models); F(model_groups);
  F(available_subagents); F(available_skills); F(mcp_servers); F(provider_notices); F(todos); F(flagged_files);
  F(conversation_updates); F(parsed_catalog); F(available_facets); F(available_themes); F(model_labels);
  F(models_by_name); F(active_facet); F(active_plan); F(current_goal); F(source_control); F(served_model);
  F(native_context); F(context_usage); F(goal_limits); F(last_goal_status); F(goal_transition_marks);
  F(goal_revision); F(suppress_goal_sync); F(reask_call_ids); F(session_starred); F(adventurous_handoff_active);
  F(context_clear_disabled); F(catalog_flag); F(env); F(conversation_updates_seen); F(conversation_updates_open); F(conversation_updates_mode);
  F(conversation_updates_history_expanded);
  F(conversation_updates_scroll); F(todos_revision); F(conversation_updates_revision); F(catalog_revision);
  F(typeahead_source_revision); F(model_groups_revision);
  F(async_jobs); F(async_jobs_revision); F(job_picker_key); F(job_picker_rows); F(settled_jobs); F(jobs_window);
  F(jobs_window_total); F(working_override);
  F(floating_window); F(window_under_help); F(todo_viewer_selected); F(todo_viewer_scroll); F(todo_viewer_cursor);
  F(todo_viewer_page); F(todo_detail_scroll); F(todo_delete_pending); F(todo_delete_choice); F(help); F(license_viewer_scroll); F(license_viewer_selected); F(document_lines_cache); F(key_event_log); F(frame_overlays);
  F(status_flash); F(error_dialog);
  F(help_footer_cycle_started_at); F(status_line_cycle_started_at); F(help_footer_cycle_index);
  F(status_line_cycle_index); F(timer_redraw_gate_at); F(job_spinner_phase_at); F(sidebar_visible);
  F(sidebar_narrow); F(sidebar_overlay_open); F(sidebar_sections_expanded); F(pointer); F(clicks); F(local_paste_buffer);
  F(theme); F(theme_name); F(theme_notice); F(theme_dark_background); F(theme_color_mode); F(theme_revision);
  F(theme_before_preview); F(pending_theme_preview); F(theme_preview_generation); F(resubmit_after_accept);
  F(hydrated_command_text); F(hydrated_layout_map); F(snapshot_side_map);
  F(window_title_generation); F(context_clear_pending); F(daemon_disconnected);
  F(preserve_viewport_on_prompt_accept); F(jobs_refresh_counter); F(active_jobs_summary); F(live_work_count);
  F(job_spinner_phase); F(lease_lost_reason); F(interrupted_tool_calls);
  F(pending_slash_switch); F(switch_request_counter); F(model_options_snapshot_counter); F(status_entry_sequence);
  F(plugin_status); F(plugin_health_noted); F(facet_catalog_requested); F(facet_catalog_fetches); F(title_notices); F(compaction_in_progress); F(compaction_id); F(tool_phases);
#undef F
  return out;
}

}  // namespace ow::cli::tui
