#include "export_session/transcript.hpp"

#include <deque>
#include <map>
#include <utility>

#include "base/utf8.hpp"
#include "export_session/html.hpp"
#include "export_session/reference_projection/reference_projection.hpp"

namespace ow::export_session {

namespace {

using core::Message;

std::string rendered_prompt(std::string_view text) { return markdown_to_html(canonical_visible_prompt(text)); }

std::string time_text(const base::Timestamp& t) { return base::format_rfc3339(t, base::TimestampStyle::offset); }

// A text in double quotes with quotes, backslashes and control characters escaped.
std::string debug_quoted(std::string_view text) {
  std::string out = "\"";
  for (std::size_t i = 0; i < text.size();) {
    const auto [c, len] = base::decode_utf8_at(text, i);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          char buf[16];
          std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(c));
          out += buf;
        } else {
          out.append(text.substr(i, len));
        }
    }
    i += len;
  }
  out += '"';
  return out;
}

std::string value_text(const core::RequestOptionValue& value) {
  using V = core::RequestOptionValue;
  if (const auto* b = std::get_if<V::Boolean>(&value.v)) return b->value ? "Boolean(true)" : "Boolean(false)";
  if (const auto* e = std::get_if<V::Enum>(&value.v)) return "Enum(" + debug_quoted(e->value.as_str()) + ")";
  return "Open(" + debug_quoted(std::get<V::Open>(value.v).value.as_str()) + ")";
}

class Walk {
 public:
  explicit Walk(const SessionDirs& dirs) : dirs_(dirs) {}

  void visit(const Message& m) {
    std::visit([&](const auto& kind) { on(kind); }, m.value);
  }

  std::vector<TranscriptEntry> finish() {
    for (auto& [key, queue] : pending_)
      for (std::size_t at : queue) entries_[at].body += "<p class=\"unavailable\">No recorded result for this tool call.</p>";
    return std::move(entries_);
  }

 private:
  void marker(std::string heading, std::string body, const base::Timestamp& t) {
    entries_.push_back(TranscriptEntry{std::move(heading), std::move(body), time_text(t), "marker", true, false, {}});
  }

  void on(const Message::SessionLifecycle& m) { marker("Session lifecycle", "<p>Created</p>", m.emitted_at); }

  void on(const Message::User& m) {
    entries_.push_back(TranscriptEntry{m.kind == core::MessageUserKind::reiterated ? "User (reiterated)" : "User",
                                       rendered_prompt(m.content), time_text(m.emitted_at), "user", true, false, {}});
  }

  void on(const Message::Assistant& m) {
    bool visible = false;
    const std::string time = time_text(m.emitted_at);
    for (const core::ContentBlock& block : m.blocks) {
      if (const auto* text = std::get_if<core::ContentBlock::Text>(&block.value)) {
        visible = true;
        entries_.push_back(TranscriptEntry{"Assistant", rendered_prompt(text->text), time, "assistant", true, false, {}});
      } else if (const auto* call = std::get_if<core::ContentBlock::ToolUse>(&block.value)) {
        visible = true;
        const bool open = call->name == kQuestionTool || call->name == kPlanHandoffTool;
        entries_.push_back(TranscriptEntry{tool_call_heading(call->name, call->input),
                                           render_tool_call_body(*call, active_plan_, dirs_), time, "tool", open, false,
                                           call->name});
        pending_[{m.prompt_id.to_string(), call->id}].push_back(entries_.size() - 1);
      }
    }
    if (!visible)
      entries_.push_back(TranscriptEntry{"Assistant (no visible content)",
                                         "<p class=\"muted\">No visible content was recorded.</p>", time, "assistant",
                                         true, false, {}});
  }

  void on(const Message::ToolResult& m) {
    const std::string time = time_text(m.emitted_at);
    const std::string prompt = m.prompt_id.to_string();
    for (const core::ToolResult& r : m.results) {
      const bool is_error = r.is_error.value_or(false);
      const core::ToolLiveDisplayContent* live = r.live_display ? &**r.live_display : nullptr;
      std::optional<std::size_t> at;
      if (auto it = pending_.find({prompt, r.tool_use_id}); it != pending_.end() && !it->second.empty()) {
        at = it->second.front();
        it->second.pop_front();
        if (it->second.empty()) pending_.erase(it);
      }
      if (!at) {
        entries_.push_back(TranscriptEntry{"Orphaned tool result", render_tool_result(r.content, is_error, live), time,
                                           "tool", false, is_error, {}});
        continue;
      }
      TranscriptEntry& e = entries_[*at];
      if (is_error) e.error = true;
      bool intervening = false;
      for (std::size_t i = *at + 1; i < entries_.size() && !intervening; ++i) {
        const std::string_view k = entries_[i].kind;
        intervening = k == "user" || k == "assistant" || k == "marker";
      }
      e.body += "<section class=\"tool-result\"><h3>Recorded result";
      if (intervening) e.body += " (after intervening transcript entries)";
      e.body += "</h3>";
      if (e.tool_name == kQuestionTool) e.body += render_recorded_answers(r.content);
      e.body += render_tool_result(r.content, is_error, live);
      e.body += "<p class=\"result-time\">Result recorded at " + escape_html(time) + "</p></section>";
    }
  }

  void on(const Message::StateUpdate& m) {
    using D = core::StateDelta;
    if (const auto* d = std::get_if<D::ActivePlanSet>(&m.delta.v)) active_plan_ = d->path;
    if (const auto* d = std::get_if<D::PlanEpochSealedV1>(&m.delta.v)) active_plan_ = d->path;
    if (const auto* d = std::get_if<D::PlanEpochSealedV2>(&m.delta.v)) active_plan_ = d->path;
  }

  void on(const Message::FacetSwitch& m) {
    marker("Facet changed", "<p>" + escape_html(m.from_facet) + " \u2192 " + escape_html(m.to_facet) + "</p>",
           m.emitted_at);
  }

  void on(const Message::ModelSwitch& m) {
    marker("Model changed", "<p>" + escape_html(m.from_model) + " \u2192 " + escape_html(m.to_model) + "</p>",
           m.emitted_at);
  }

  // The change in words, then the recorded selection folded away for whoever needs its details.
  static std::string selection_body(const core::ResolvedSelectionSnapshotV1& selection) {
    std::string to = selection.to_model;
    if (selection.reasoning_effort) {
      std::string effort = rl::to_json(*selection.reasoning_effort);
      if (effort.size() >= 2 && effort.front() == '"') effort = effort.substr(1, effort.size() - 2);
      to += " (" + effort + ")";
    }
    std::string out = "<p>" + (selection.from_model ? escape_html(*selection.from_model) + " \u2192 " : std::string()) +
                      escape_html(to) + "</p>";
    out += "<details><summary>Selection</summary><pre>" + escape_html(pretty_json(selection)) + "</pre></details>";
    return out;
  }

  void on(const Message::ModelSwitchV1& m) { marker("Model changed", selection_body(m.selection), m.emitted_at); }

  void on(const Message::ModelSwitchV2& m) {
    std::string body;
    if (m.facet_from && m.facet_to)
      body = "<p>Facet provenance: " + escape_html(*m.facet_from) + " \u2192 " + escape_html(*m.facet_to) + "</p>";
    body += selection_body(m.selection);
    marker("Model changed", std::move(body), m.emitted_at);
  }

  void on(const Message::ModelOptionsChangedV1& m) {
    marker("Model options changed",
           "<p>" + escape_html(model_option_action_text(m.action)) + "</p><pre>" +
               escape_html(pretty_json(m.selection)) + "</pre>",
           m.emitted_at);
  }

  void on(const Message::ContextCleared& m) {
    std::string body = "<p>Facet: " + escape_html(m.facet) + "</p>";
    if (m.plan_path) {
      const std::string path = base::utf8_lossy(m.plan_path->string());
      body += "<p>Plan: " + escape_html(path) + "</p>";
      active_plan_ = path;
    } else {
      active_plan_.reset();
    }
    marker("Context cleared", std::move(body), m.emitted_at);
  }

  void on(const Message::CompactionFencepost& m) { marker("Compaction", rendered_prompt(m.summary), m.emitted_at); }

  void on(const Message::ImageReference& m) {
    std::string body = "<p>" + escape_html("Recorded image: " + m.path + " (" + m.media_type + ")") + "</p>";
    if (const auto url = image_data_url(m.media_type, m.data.data))
      body += "<img alt=\"" + escape_html(m.path) + "\" src=\"" + escape_html(*url) + "\">";
    entries_.push_back(TranscriptEntry{"Recorded image", std::move(body), time_text(m.emitted_at), "assistant", true,
                                       false, {}});
  }

  // Every other kind is not shown.
  template <class K>
  void on(const K&) {}

  const SessionDirs& dirs_;
  std::vector<TranscriptEntry> entries_;
  std::map<std::pair<std::string, std::string>, std::deque<std::size_t>> pending_;
  std::optional<std::string> active_plan_;
};

}  // namespace

std::string model_option_action_text(const core::ModelOptionMutation& action) {
  using M = core::ModelOptionMutation;
  if (const auto* set = std::get_if<M::Set>(&action.v))
    return "Set { key: " + debug_quoted(set->key.as_str()) + ", value: " + value_text(set->value) + " }";
  if (const auto* remove = std::get_if<M::Remove>(&action.v)) return "Remove { key: " + debug_quoted(remove->key.as_str()) + " }";
  return "Inherit { key: " + debug_quoted(std::get<M::Inherit>(action.v).key.as_str()) + " }";
}

std::vector<TranscriptEntry> build_transcript_entries(std::span<const Message> messages, const SessionDirs& dirs) {
  Walk walk(dirs);
  for (const Message& m : messages) walk.visit(m);
  return walk.finish();
}

void write_entry_card(std::string& page, const TranscriptEntry& entry) {
  const std::string_view cls = entry.kind == "user"        ? "entry user"
                               : entry.kind == "assistant" ? "entry assistant"
                               : entry.kind == "marker"    ? "entry marker"
                                                           : "entry tool";
  page += "<article class=\"";
  page += cls;
  page += "\"><div class=\"entry-head\"><h2>";
  page += escape_html(entry.heading);
  if (entry.error) page += " <span class=\"error-badge\">Tool error</span>";
  page += "</h2><time datetime=\"";
  const std::string time = escape_html(entry.time);
  page += time;
  page += "\">";
  page += time;
  page += "</time></div>";
  if (entry.kind == "user" || entry.kind == "assistant" || entry.kind == "marker") {
    page += "<details open><summary>Show transcript entry</summary><div class=\"entry-body\">";
  } else if (entry.open) {
    page += "<details open><summary>Show recorded tool content</summary><div class=\"entry-body\">";
  } else {
    page += "<details><summary>Show recorded tool content</summary><div class=\"entry-body\">";
  }
  page += entry.body;
  page += "</div></details></article>";
}

}  // namespace ow::export_session
