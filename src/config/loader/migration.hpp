// Bringing one layer's document forward before it is typed: the version gate, legacy chord
// keys and `inherits` flags of versions 1 and 2, the legacy `defaults` block (moved into the
// reserved tier-root model groups), and the check of the `modelgroups` section.
#pragma once

#include <array>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "config/document/document_value.hpp"
#include "config/error.hpp"

namespace ow::config {

struct MigratedLayer {
  DocumentValue document;                     // `defaults` removed, `version` 4
  std::vector<std::string> legacy_tier_roots;  // tier roots made from `defaults`, in creation order
  std::vector<ConfigDiagnostic> warnings;      // authored tier roots that beat a legacy default
};

std::expected<MigratedLayer, LayerMigrationError> migrate_layer(DocumentValue document,
                                                                const std::filesystem::path& source);

// Legacy key-chord settings: the object under `tui`, the key inside it, the command it becomes.
struct ChordMove {
  std::string_view section;
  std::string_view key;
  std::string_view command;
};
extern const std::array<ChordMove, 8> kLegacyChordMoves;

// Moves the legacy chord keys into tui.keyboard.commands (an existing command entry wins).
// With `strings_only`, a value that is not a string is put back where it was.
void move_legacy_chords(DocumentValue& document, bool strings_only);

// The version 1 and 2 changes both entry points make: the chords move (see move_legacy_chords)
// and a model's `inherits: false` or null goes. Returns the key of the first model whose
// `inherits: true` cannot be migrated.
std::optional<std::string> migrate_legacy_shape(DocumentValue& document, bool strings_only);

// Sets `version` to 4: in place when present, else appended.
void set_current_version(DocumentValue& document);

}  // namespace ow::config
