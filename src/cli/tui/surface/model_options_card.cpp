#include "cli/tui/surface/model_options_card.hpp"

#include <algorithm>
#include <fmt/format.h>

#include "cli/tui/surface/revision.hpp"
#include "tui_kit/widgets/paragraph.hpp"
#include "tui_text/sanitize.hpp"
#include "tui_text/wrap/wrap.hpp"

namespace ow::cli::tui {

namespace tk = ::ow::tui;
using tui_theme::ThemeToken;

std::string request_option_value_text(const core::RequestOptionValue& value) {
  if (const auto* b = std::get_if<core::RequestOptionValue::Boolean>(&value.v)) return b->value ? "true" : "false";
  if (const auto* e = std::get_if<core::RequestOptionValue::Enum>(&value.v)) return e->value.as_str();
  return std::get<core::RequestOptionValue::Open>(value.v).value.as_str();
}

namespace {

const SideRecord* record_of(const CardKey& key, const ConversationView& view) {
  if (key.tag != CardKeyTag::ModelOptionsRecord) return nullptr;
  for (const SideRecord& r : view.model_options_records) {
    if (r.record_id == key.value64 && r.item) return &r;
  }
  return nullptr;
}

std::string observed_text(const core::ModelOptionsStateSnapshotV1& snapshot) {
  if (!snapshot.last_observed) return {};
  const auto key = core::RequestOptionKey::make("service_tier");
  if (!key) return {};
  const core::InferenceOutcomeV1& observed = *snapshot.last_observed;
  const core::RequestOptionValue* requested = observed.selection.effective_options.map.get(*key);
  if (!requested) return {};
  const std::string* reported = nullptr;
  for (const auto& [name, value] : observed.raw_provider_values) {
    if (name.as_str() == "service_tier") reported = &value.as_str();
  }
  if (!reported) return {};
  const std::string_view interpretation =
      observed.normalized_interpretation.is_known() ? core::as_str(observed.normalized_interpretation) : "unclassified";
  return fmt::format("requested {}, provider reports {} ({})", request_option_value_text(*requested), *reported,
                     interpretation);
}

}  // namespace

tk::Text model_options_lines(const std::optional<std::string>& model, const core::ModelOptionsStateSnapshotV1& snapshot,
                             const tui_theme::Theme& theme) {
  const tk::Style body = theme.to_style(ThemeToken::body);
  const auto style = [&](ThemeToken token) { return body.patch(theme.to_style(token)); };
  const tk::Style muted = style(ThemeToken::muted);
  const tk::Style warning = style(ThemeToken::warning);
  const std::string model_name = tui_text::sanitize(model.value_or("unknown"));
  tk::Text out;
  const auto line = [&](std::vector<tk::Span> spans) { out.lines.push_back(tk::Line{std::move(spans), {}, {}}); };

  std::string current = "  Current: " + model_name;
  const auto& effective = snapshot.effective.map;
  if (!effective.is_empty()) {
    std::vector<std::string> parts;
    for (const auto& [key, value] : effective) {
      parts.push_back(fmt::format("{}={}", key.as_str(), request_option_value_text(value)));
    }
    current += fmt::format("[{}]", fmt::join(parts, ","));
  }
  line({tk::Span{tui_text::sanitize(current), body}});

  const bool any = !snapshot.declarations.empty() || !snapshot.diagnostics.empty() || !snapshot.quarantined.empty() ||
                   snapshot.last_observed.has_value();
  if (!any) {
    line({});
    line({tk::Span{"  No request options for this model.", muted}});
    return out;
  }
  line({});
  for (const core::RequestOptionDeclaration& declaration : snapshot.declarations) {
    std::vector<tk::Span> spans;
    spans.push_back(tk::Span{"  ", body});
    spans.push_back(tk::Span{tui_text::sanitize(declaration.key.as_str()), style(ThemeToken::accent)});
    const core::RequestOptionValue* value = effective.get(declaration.key);
    spans.push_back(
        tk::Span{": " + (value ? tui_text::sanitize(request_option_value_text(*value)) : std::string("unset")), body});
    if (snapshot.assignments.get(declaration.key)) {
      spans.push_back(tk::Span{" [session override]", muted});
    } else if (snapshot.defaults.get(declaration.key)) {
      spans.push_back(tk::Span{" [model default]", muted});
    }
    std::string values = "unset";
    if (declaration.value_kind == core::RequestOptionValueKind::Enum) {
      for (const core::BoundedRequestOptionString& accepted : declaration.accepted_values) {
        values += ", " + tui_text::sanitize(accepted.as_str());
      }
    } else {
      values += ", true, false";
    }
    spans.push_back(tk::Span{fmt::format(" (values: {})", values), muted});
    if (declaration.quarantined) spans.push_back(tk::Span{" (quarantined)", warning});
    line(std::move(spans));
  }
  for (const std::string& diagnostic : snapshot.diagnostics) {
    line({tk::Span{"  Diagnostics: ", warning}, tk::Span{tui_text::sanitize(diagnostic), warning}});
  }
  if (!snapshot.quarantined.empty()) {
    line({tk::Span{"  Quarantined: ", warning},
          tk::Span{tui_text::sanitize(fmt::format("{}", fmt::join(snapshot.quarantined, ", "))), warning}});
  }
  if (const std::string observed = observed_text(snapshot); !observed.empty()) {
    line({tk::Span{"  Observed: ", muted}, tk::Span{tui_text::sanitize(observed), muted}});
  }
  return out;
}

void ModelOptionsCard::render_head(tk::Rect area, tk::Buffer& buffer, const CardRenderContext& context) const {
  if (area.width == 0 || area.height == 0) return;
  const ThemeToken token = context.focused == 1 ? ThemeToken::focus_ring : ThemeToken::accent;
  tk::Paragraph paragraph;
  paragraph.text.lines.push_back(tk::Line{{tk::Span{"Model options", theme_of(context).to_style(token)}}, {}, {}});
  paragraph.render({area.x, area.y, area.width, 1}, buffer);
}

void ModelOptionsCard::render_body(tk::Rect area, tk::Buffer& buffer, const CardRenderContext& context) const {
  if (context.has_cached_lines()) {
    render_body_common(context.cached_lines, context.cached_line_count, area, buffer, context, key());
    return;
  }
  count_wrap_computed();
  const tui_text::CachedBody body = wrap(area.width, theme_of(context), 0, context);
  render_body_common(body.rows.data(), body.rows.size(), area, buffer, context, key());
}

tui_text::CachedBody ModelOptionsCard::wrap(std::uint16_t width, const tui_theme::Theme& theme, std::uint8_t,
                                            const CardRenderContext& context) const {
  const SideRecord* record = context.view ? record_of(key(), *context.view) : nullptr;
  if (!record) return {};
  const CardAnchoredItem& item = *record->item;
  return tui_text::CachedBody::from_rows(
      tui_text::wrap_text(model_options_lines(item.model, item.model_options, theme), std::max<std::uint16_t>(width, 1)));
}

}  // namespace ow::cli::tui
