#include "cli/tui/interrogative_takeover/question_body.hpp"

#include <algorithm>
#include <string>
#include <string_view>

#include "cli/tui/interrogative_takeover/permission_choices.hpp"
#include "tui_kit/soft_wrap.hpp"
#include "tui_text/sanitize.hpp"

namespace ow::cli::tui {

namespace {

using ::ow::tui::Line;
using ::ow::tui::Span;
using ::ow::tui::Style;
using tui_theme::ThemeToken;
using core::InterrogativeType;

// The prompt area's rows for an ordinary height request (the layout clamps to it).
constexpr std::size_t kPlainRequestRows = 8;

struct BodyStyles {
  const tui_theme::Theme* theme;
  Style of(ThemeToken token) const { return theme ? theme->to_style(token) : Style{}; }
  Style bold(ThemeToken token) const {
    Style s = of(token);
    s.add_modifier = s.add_modifier | ::ow::tui::Modifier::kBold;
    return s;
  }
};

// A row that carries on the row above it, where a line was wrapped.
void continue_row(QuestionBody& out, std::size_t indent = 0) {
  out.continuations.push_back({out.lines.size() - 1, indent});
}

// Each line of the text wrapped at the width; an empty line stays one empty row.
void add_wrapped(QuestionBody& out, std::string_view text, std::uint16_t width, const Style& style) {
  const std::string clean = tui_text::sanitize(text);
  std::size_t start = 0;
  while (start <= clean.size()) {
    std::size_t end = clean.find('\n', start);
    if (end == std::string::npos) end = clean.size();
    auto rows = ::ow::tui::wrap_lines_for_width(std::string_view(clean).substr(start, end - start), width);
    if (rows.empty()) rows.emplace_back();
    for (std::size_t i = 0; i < rows.size(); ++i) {
      out.lines.push_back(Line{{Span{std::move(rows[i]), style}}, {}, {}});
      if (i > 0) continue_row(out);
    }
    start = end + 1;
  }
}

std::string_view capability_name(core::Capability c) {
  switch (c) {
    case core::Capability::read_files: return "read_files";
    case core::Capability::write_files: return "write_files";
    case core::Capability::network: return "network";
    case core::Capability::shell: return "shell";
    case core::Capability::model_access: return "model_access";
    case core::Capability::session_state: return "session_state";
    case core::Capability::emit_message: return "emit_message";
    case core::Capability::serve_http: return "serve_http";
  }
  return "";
}

std::string_view capability_description(core::Capability c) {
  switch (c) {
    case core::Capability::read_files: return "Read files inside the project.";
    case core::Capability::write_files: return "Write and edit files inside the project.";
    case core::Capability::network: return "Make network requests.";
    case core::Capability::shell: return "Run shell commands.";
    case core::Capability::model_access: return "Send requests to the configured model.";
    case core::Capability::session_state: return "Read and modify session state.";
    case core::Capability::emit_message: return "Post messages to the conversation.";
    case core::Capability::serve_http: return "Serve plugin-owned HTTP routes.";
  }
  return "";
}

// "- name: description", wrapped, the name in the plugin colour on whichever rows it falls.
void add_capability(QuestionBody& out, core::Capability c, std::uint16_t width, const BodyStyles& st) {
  const std::string name(capability_name(c));
  const std::string text = "- " + name + ": " + std::string(capability_description(c));
  const Style body = st.of(ThemeToken::body), name_style = st.of(ThemeToken::plugin_accent);
  const std::size_t name_from = 2, name_to = 2 + name.size();
  std::size_t at = 0;  // the entry's byte where this row starts
  for (const auto& piece : ::ow::tui::wrap_lines_for_width(text, width)) {
    Line l;
    const std::size_t begin = text.find(piece, at);
    const std::size_t from = begin == std::string::npos ? at : begin;
    const std::size_t to = from + piece.size();
    const auto part = [&](std::size_t a, std::size_t b, const Style& s) {
      a = std::max(a, from);
      b = std::min(b, to);
      if (a < b) l.spans.push_back(Span{text.substr(a, b - a), s});
    };
    part(0, name_from, body);
    part(name_from, name_to, name_style);
    part(name_to, text.size(), body);
    at = to;
    const bool continues = !out.lines.empty() && from > 0;
    out.lines.push_back(std::move(l));
    if (continues) continue_row(out);
  }
}

void capability_body(QuestionBody& out, const core::ExtensionContext& ext, std::string_view question, std::uint16_t width,
                     const BodyStyles& st) {
  const Style body = st.of(ThemeToken::body);
  const bool summary_names_it = !ext.extension_name.empty() && ext.manifest_summary.starts_with(ext.extension_name);
  add_wrapped(out, summary_names_it ? ext.manifest_summary : ext.extension_name, width, body);
  if (ext.signature) {
    if (const auto* s = std::get_if<core::ExtensionSignatureStatus::Signed>(&ext.signature->v)) {
      add_wrapped(out, "signed by " + s->identity, width, body);
    } else {
      out.lines.push_back(Line{{Span{"unsigned", st.of(ThemeToken::error)}}, {}, {}});
    }
  }
  // The daemon puts what the developer must know before granting (a package that changed since
  // it was approved) in front of the standard question; that part is shown whole.
  if (const auto at = question.find("Approve "); at != std::string_view::npos && at > 0) {
    out.lines.emplace_back();
    add_wrapped(out, question.substr(0, at), width, st.of(ThemeToken::error));
  }
  out.lines.emplace_back();
  out.lines.push_back(Line{{Span{"Requested capabilities:", body}}, {}, {}});
  if (ext.capabilities.empty()) out.lines.push_back(Line{{Span{"(none)", body}}, {}, {}});
  for (core::Capability c : ext.capabilities) add_capability(out, c, width, st);
}

void choices_body(QuestionBody& out, const PendingInterrogative& pending,
                  const std::vector<core::ClarificationOption>& options, std::uint16_t width, std::size_t marked,
                  const BodyStyles& st) {
  const Style body = st.of(ThemeToken::body), marked_style = st.bold(ThemeToken::accent);
  add_wrapped(out, pending.question, width, body);
  const std::size_t selected = std::min(marked, options.size() - 1);
  for (std::size_t i = 0; i < options.size(); ++i) {
    const auto& o = options[i];
    const std::string marker = std::string(i == selected ? ">" : " ") + " " + std::to_string(i + 1) + ". ";
    const std::size_t first = out.lines.size();
    // Continuations line up under the option's text.
    const std::size_t indent = marker.size() < width ? marker.size() : 0;
    const auto text_width = static_cast<std::uint16_t>(std::max<std::size_t>(width - indent, 1));
    std::vector<std::string> pieces;
    for (auto& row : ::ow::tui::wrap_lines_for_width(tui_text::sanitize(o.key + " - " + o.label), text_width))
      pieces.push_back((pieces.empty() ? marker.substr(0, indent) : std::string(indent, ' ')) + row);
    if (pieces.empty()) pieces.push_back(marker);
    for (std::size_t r = 0; r < pieces.size(); ++r) {
      out.lines.push_back(Line{{Span{std::move(pieces[r]), i == selected ? marked_style : body}}, {}, {}});
      if (r > 0) continue_row(out, indent);
    }
    if (i == selected) {
      out.marked_first = first;
      out.marked_rows = out.lines.size() - first;
    }
  }
}

std::span<const core::ClarificationOption> clarification_options_of(const PendingInterrogative& pending) {
  const auto* e = interrogative_event(pending);
  if (e == nullptr || !e->clarification_options) return {};
  return *e->clarification_options;
}

}  // namespace

QuestionView question_view(const PendingInterrogative& pending) {
  if (has_questions(pending)) return QuestionView::none;
  switch (pending.type) {
    case InterrogativeType::confirmation:
    case InterrogativeType::capability: return QuestionView::yes_no;
    case InterrogativeType::permission:
      return permission_tool_call(pending) == nullptr ? QuestionView::yes_no : QuestionView::none;
    case InterrogativeType::clarification:
      return clarification_options_of(pending).empty() ? QuestionView::free_text : QuestionView::choices;
    default: return QuestionView::none;
  }
}

QuestionBody question_body(const PendingInterrogative& pending, std::uint16_t width, std::size_t marked,
                           const tui_theme::Theme* theme) {
  QuestionBody out;
  const BodyStyles st{theme};
  width = std::max<std::uint16_t>(width, 1);
  const auto* event = interrogative_event(pending);
  if (pending.type == InterrogativeType::capability && event != nullptr && event->extension_context) {
    capability_body(out, *event->extension_context, event->question, width, st);
    return out;
  }
  if (question_view(pending) == QuestionView::choices) {
    choices_body(out, pending, *event->clarification_options, width, marked, st);
    return out;
  }
  add_wrapped(out, pending.question, width, st.of(ThemeToken::body));
  return out;
}

std::vector<tui_text::WrappedRow> question_body_rows(const QuestionBody& body) {
  std::vector<tui_text::WrappedRow> rows;
  rows.reserve(body.lines.size());
  std::size_t source = 0;
  auto next_continuation = body.continuations.begin();
  for (std::size_t i = 0; i < body.lines.size(); ++i) {
    const bool continues = next_continuation != body.continuations.end() && next_continuation->row == i;
    tui_text::WrappedRow row;
    if (continues) row.aux = (next_continuation++)->indent;
    if (i > 0 && !continues) ++source;
    row.spans = body.lines[i].spans;
    row.source_line = source;  // a copy joins the rows of one source line without a break
    rows.push_back(std::move(row));
  }
  return rows;
}

std::optional<InputHeightRequest> question_view_height(const PendingInterrogative& pending, std::uint16_t width) {
  const QuestionView view = question_view(pending);
  if (view == QuestionView::none) return std::nullopt;
  // The marked option changes no row count.
  const std::size_t body = question_body(pending, width, 0, nullptr).lines.size();
  // The title and the hints; a free text also keeps its prompt row and an editor row.
  const std::size_t rows = body + 2 + (view == QuestionView::free_text ? kFreeTextRowsBelowQuestion - 1 : 0);
  if (rows <= kPlainRequestRows) return static_cast<InputHeightRequest>(rows);
  return kHeightExpanded;
}

bool yes_before_question_end(const AppState& state, const core::InterrogativeResponse& answer) {
  using Answer = core::InterrogativeResponse;
  if (!state.pending_interrogative || !state.interrogative_takeover) return false;
  if (question_view(*state.pending_interrogative) != QuestionView::yes_no) return false;
  const bool yes = std::visit(
      [](const auto& a) {
        using A = std::decay_t<decltype(a)>;
        if constexpr (std::is_same_v<A, Answer::PermissionAnswer> || std::is_same_v<A, Answer::CapabilityAnswer>) {
          return a.granted;
        } else if constexpr (std::is_same_v<A, Answer::ConfirmationAnswer>) {
          return a.confirmed;
        } else {
          return false;
        }
      },
      answer.v);
  return yes && !state.interrogative_takeover->question_end_seen();
}

}  // namespace ow::cli::tui
