// What the Models pane keeps in the editing state: the selected entry, the overlay slot (the
// delete confirmation or a choice field's option picker), the model dialog with its picker
// stage and form; the picker reads the probes of the background workers.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "cli/configurator/edit_sessions.hpp"
#include "cli/configurator/model_form.hpp"
#include "cli/configurator/option_entry.hpp"

namespace ow::cli::configurator {

struct OptionPicker {
  std::string title;
  FormFieldKind kind = FormFieldKind::class_;
  std::vector<OptionEntry> options;
  std::size_t cursor = 0;
};

struct ModelDeleteConfirmation {
  std::string name;
  bool delete_focused = false;
};

struct ModelDialog {
  std::vector<std::string> providers;   // the layer's, in order, when the dialog opened
  std::string filter;
  SingleLineInput fresh_id;
  std::size_t provider_cursor = 0;
  std::size_t model_cursor = 0;   // 0: the fresh identifier, k: the probe's k-th model
  bool models_focus = false;
  std::optional<AuthorForm> form;
};

struct ModelsPaneState {
  std::size_t selection = 0;   // an entry index of the listed models
  std::optional<ModelDeleteConfirmation> delete_confirmation;
  std::optional<OptionPicker> option_picker;
  std::optional<ModelDialog> dialog;
  bool overlay_open() const { return delete_confirmation || option_picker; }
};

}  // namespace ow::cli::configurator
