// The model authoring form: one form for a new custom model and for editing any listed model,
// its fields with their initial values, the fixed choices of its choice fields, the reasoning
// sub-fields, the save rules with their messages, and the live annotations under the output and
// compaction fields. Pure functions over the edited layer; the Models pane drives them.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/configurator/edit_sessions.hpp"
#include "cli/configurator/model_entries.hpp"
#include "cli/configurator/option_entry.hpp"
#include "config/authored_config.hpp"
#include "config/effective_config.hpp"

namespace ow::cli::configurator {

// In kind order: 0 to 16 the basic section, 17 on the advanced one.
enum class FormFieldKind : std::uint8_t {
  name, provider, wire_model, class_, variant, tool_loading, edit_format, supports_vision, context_window,
  max_tokens, max_output, max_tool_batch_size, reasoning, effort_set, levels, default_level, can_disable,
  stop_sequences, compaction_threshold, compaction_strategy, cache_warming_interval, parent_model, service_tier,
  speed, fail_fast,
};
std::string_view form_field_label(FormFieldKind kind);
inline bool is_advanced_field(FormFieldKind kind) { return kind >= FormFieldKind::stop_sequences; }

enum class FieldState : std::uint8_t { text, choice, read_only };

struct FormField {
  FormFieldKind kind = FormFieldKind::name;
  FieldState state = FieldState::text;
  std::string value;
  std::optional<SingleLineInput> input;   // text fields only
};
std::string form_field_value(const FormField& field);
// "<unset>" and "<fallback>" are stored as the empty text.
void set_form_field_value(FormField& field, std::string value);

struct AuthorForm {
  std::string title;
  std::string provider;
  std::string wire_model;
  std::optional<config::ApiType> api_type;
  std::optional<std::string> preset;            // the provider's named preset
  std::optional<std::string> previous_name;     // editing: the model's name
  bool revert_offered = false;
  std::vector<FormField> fields;
  std::size_t cursor = 0;
  bool batch_size_touched = false;
  config::ModelReasoningCapability reasoning;
};

const FormField* find_field(const AuthorForm& form, FormFieldKind kind);
FormField* find_field(AuthorForm& form, FormFieldKind kind);
// The current text of a field; empty when the form has no such field.
std::string field_text(const AuthorForm& form, FormFieldKind kind);

enum class FormTarget : std::uint8_t { field, save, revert, cancel };
struct CursorTarget {
  FormTarget target = FormTarget::field;
  FormFieldKind field = FormFieldKind::name;
};
CursorTarget form_cursor_target(const AuthorForm& form);
std::size_t form_last_position(const AuthorForm& form);

// The provider's API type: its protocol, else what its preset implies; none outside the layer.
std::optional<config::ApiType> provider_api_type(const config::AuthoredConfig& layer, std::string_view provider);
config::ModelReasoningCapability default_reasoning_for_api_type(std::optional<config::ApiType> api_type);
// Rebuilds the sub-fields of Reasoning for `reasoning`, keeping the cursor on the same field.
void refresh_reasoning_fields(AuthorForm& form, config::ModelReasoningCapability reasoning);
// Batch size "8" again for a model outside the catalog, until the batch size was edited itself.
void suggest_tool_batch_size(AuthorForm& form);

// The form for identifier `id` of `provider`.
AuthorForm new_author_form(const config::AuthoredConfig& layer, std::string_view provider, std::string_view id);
// The form for a listed model as it currently is.
AuthorForm edit_author_form(const config::AuthoredConfig& layer, const config::EffectiveConfig& effective,
                            const ModelEntry& entry);

// A choice field's picker: its title and options. None for other fields or an option the API
// type does not offer.
struct FieldChoices {
  std::string title;
  std::vector<OptionEntry> options;
};
std::optional<FieldChoices> field_choices(const AuthorForm& form, const config::EffectiveConfig& effective,
                                          FormFieldKind kind);
// Applies a picked value; a change of Reasoning or Effort Set rebuilds the sub-fields.
void apply_field_choice(AuthorForm& form, FormFieldKind kind, const std::string& value);

// The form read by the save rules; the first failure's message otherwise.
std::expected<AuthoredModel, std::string> read_model_form(const AuthorForm& form);

// Nothing or the error text of a numeric model field.
std::optional<std::string> validate_model_number(std::string_view field, std::string_view text);
// "Default", then the levels, or "off" for reasoning that can be disabled; none without reasoning.
std::optional<std::vector<std::string>> effort_choices(const config::EffectiveConfig& effective, std::string_view model);

struct Annotation {
  std::string text;
  enum class Kind : std::uint8_t { error, warning, compaction, compaction_risky } kind = Kind::warning;
};
// The line under Max Output / Turn, and the one under Compaction Threshold, when they apply.
std::optional<Annotation> max_output_annotation(const AuthorForm& form);
std::optional<Annotation> compaction_annotation(const AuthorForm& form);

}  // namespace ow::cli::configurator
