// Workspace edits a language server answers a rename with: the ordered edit set read from the
// server's JSON, its preview, the check of its operations against the documents that exist,
// the per-URI order of a `changes` map, and the application of text edits to one document.
// Positions are LSP positions (0-based line, UTF-16 character). Every failure is an
// InvalidWorkspaceEdit; nothing is repaired.
#pragma once

#include <cstdint>
#include <expected>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/json/value.hpp>

#include "lsp/error.hpp"
#include "lsp/position.hpp"

namespace ow::lsp::edit {

struct TextRange {
  LspPosition start;
  LspPosition end;
  friend bool operator==(const TextRange&, const TextRange&) = default;
};

struct TextEdit {
  TextRange range;
  std::string new_text;
  friend bool operator==(const TextEdit&, const TextEdit&) = default;
};

struct EditChange {
  std::string uri;
  std::vector<TextEdit> edits;
  friend bool operator==(const EditChange&, const EditChange&) = default;
};
struct CreateChange {
  std::string uri;
  bool overwrite = false;
  bool ignore_if_exists = false;
  friend bool operator==(const CreateChange&, const CreateChange&) = default;
};
struct DeleteChange {
  std::string uri;
  bool recursive = false;
  bool ignore_if_not_exists = false;
  friend bool operator==(const DeleteChange&, const DeleteChange&) = default;
};
struct RenameChange {
  std::string old_uri;
  std::string new_uri;
  bool overwrite = false;
  bool ignore_if_exists = false;
  friend bool operator==(const RenameChange&, const RenameChange&) = default;
};

using DocumentChange = std::variant<EditChange, CreateChange, DeleteChange, RenameChange>;
using EditSet = std::vector<DocumentChange>;

// "changes" entries first (in document order), then "documentChanges"; URIs as written.
std::expected<EditSet, LspError> parse_workspace_edit(const boost::json::value& value);

// One line per change, numbered from 0; empty for an empty set.
std::string preview_edit_set(const EditSet& set);

// Walks the changes in order over a copy of `existing` (URI texts).
std::expected<void, LspError> validate_edit_set(const EditSet& set, const std::set<std::string>& existing);

// One Edit per URI, in byte order of the URI; file operations are dropped.
void map_mode_order(EditSet& set);

std::expected<void, LspError> check_overlaps(const std::vector<TextEdit>& edits);
std::expected<std::string, LspError> apply_text_edits(std::string_view text, const std::vector<TextEdit>& edits);

}  // namespace ow::lsp::edit
