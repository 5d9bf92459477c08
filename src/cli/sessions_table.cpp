#include "cli/sessions_table.hpp"

#include <map>
#include <optional>
#include <variant>

#include "base/timestamp.hpp"
#include "base/utf8.hpp"
#include "tui_kit/unicode/width.hpp"

namespace ow::cli {

namespace {

using daemon::session_discovery::SessionSummary;

std::string whole_seconds(base::Timestamp t) { return base::format_rfc3339(base::Timestamp{t.seconds, 0}); }

std::optional<std::string> parent_of(const core::SessionRecord& record) {
  if (const auto* local = std::get_if<core::SessionRef::Local>(&record.parent_session_id.v))
    return local->session_id.as_str();
  return std::nullopt;
}

std::string live_row(const SessionListEntry& entry, std::string_view id_column) {
  const core::SessionRecord& r = entry.record;
  return pad_to_width(id_column, 49) + " " + pad_to_width(std::to_string(r.port), 7) + " " +
         pad_to_width(std::to_string(r.pid), 8) + " " + pad_to_width(whole_seconds(r.started_at), 24) + " " +
         pad_to_width(attachment_state_label(entry.attachment_state), 11) + " " + r.project_path.string() + "\n";
}

struct LiveTree {
  const std::vector<SessionListEntry>& entries;
  std::vector<std::vector<std::size_t>> children;
  std::vector<bool> written;
  std::string out;

  void write(std::size_t i, std::size_t depth, bool orphaned) {
    written[i] = true;
    const std::string& id = entries[i].record.session_id.as_str();
    out += live_row(entries[i], orphaned ? "[orphaned] " + id : std::string(2 * depth, ' ') + id);
    for (std::size_t child : children[i])
      if (!written[child]) write(child, depth + 1, false);
  }
};

}  // namespace

std::string pad_to_width(std::string_view text, std::size_t width) {
  std::string out(text);
  const std::size_t used = tui::str_width(text);
  if (used < width) out.append(width - used, ' ');
  return out;
}

std::string replace_control_characters(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const auto [cp, len] = base::decode_utf8_at(text, i);
    if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F))
      out += ' ';
    else
      out.append(text.substr(i, len));
    i += len;
  }
  return out;
}

std::string fit_to_width(std::string_view text, std::size_t width) {
  if (width == 0 || tui::str_width(text) <= width) return std::string(text);
  std::size_t used = 0;
  std::size_t end = 0;
  while (end < text.size()) {
    const auto [cp, len] = base::decode_utf8_at(text, end);
    const std::size_t w = static_cast<std::size_t>(tui::char_width(cp));
    if (used + w > width - 1) break;
    used += w;
    end += len;
  }
  return std::string(text.substr(0, end)) + "…";
}

std::string render_live_table(const std::vector<SessionListEntry>& entries) {
  std::map<std::string, std::size_t, std::less<>> index;
  for (std::size_t i = 0; i < entries.size(); ++i) index.emplace(entries[i].record.session_id.as_str(), i);
  LiveTree tree{entries, std::vector<std::vector<std::size_t>>(entries.size()), std::vector<bool>(entries.size()), {}};
  std::vector<std::size_t> top;
  std::vector<bool> orphaned(entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    auto parent = parent_of(entries[i].record);
    auto found = parent ? index.find(*parent) : index.end();
    if (found != index.end() && found->second != i) {
      tree.children[found->second].push_back(i);
    } else {
      top.push_back(i);
      orphaned[i] = parent.has_value();
    }
  }
  tree.out = pad_to_width("SESSION_ID", 49) + " " + pad_to_width("PORT", 7) + " " + pad_to_width("PID", 8) + " " +
             pad_to_width("STARTED_AT", 24) + " " + pad_to_width("ATTACHMENT", 11) + " PROJECT_PATH\n";
  for (std::size_t i : top) tree.write(i, 0, orphaned[i]);
  for (std::size_t i = 0; i < entries.size(); ++i)
    if (!tree.written[i]) tree.write(i, 0, true);
  return std::move(tree.out);
}

std::string render_all_table(const std::vector<SessionSummary>& sessions) {
  std::string out = pad_to_width("SESSION_ID", 49) + " " + pad_to_width("STATUS", 10) + " " +
                    pad_to_width("TITLE", 24) + " " + pad_to_width("LAST_ACTIVITY", 24) + " PROJECT_PATH\n";
  for (const SessionSummary& s : sessions) {
    const std::string id = (s.has_metadata ? "" : "[legacy] ") + s.session_id.as_str();
    const std::string title = s.effective_title             ? *s.effective_title
                              : s.last_user_message_preview ? *s.last_user_message_preview
                                                            : std::string("-");
    out += pad_to_width(id, 49) + " " + pad_to_width(s.is_live ? "live" : "historical", 10) + " " +
           pad_to_width(fit_to_width(replace_control_characters(title), 24), 24) + " " +
           pad_to_width(whole_seconds(s.last_activity_at), 24) + " " +
           (s.project_path ? replace_control_characters(s.project_path->string()) : std::string("-")) + "\n";
  }
  return out;
}

}  // namespace ow::cli
