// V4A patches: the text format in which the model writes multi-file edits. parse_patch turns a
// patch into its ordered hunks or reports the first error with its line number; it touches no
// file. patch_target_paths is the one way other code learns which paths a patch names.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace ow::v4a {

// One change inside an updated file: the old lines of the region (context and removed) and the
// new ones (context and added), without their prefix character.
struct UpdateChunk {
  std::vector<std::string> before_lines;
  std::vector<std::string> after_lines;
  std::optional<std::string> anchor;   // the text after "@@ "
  bool at_end_of_file = false;
  friend bool operator==(const UpdateChunk&, const UpdateChunk&) = default;
};

struct AddFile {
  std::string path;
  std::string contents;
  friend bool operator==(const AddFile&, const AddFile&) = default;
};
struct DeleteFile {
  std::string path;
  friend bool operator==(const DeleteFile&, const DeleteFile&) = default;
};
struct UpdateFile {
  std::string path;
  std::optional<std::string> move_to;
  std::vector<UpdateChunk> chunks;   // never empty
  friend bool operator==(const UpdateFile&, const UpdateFile&) = default;
};

struct Hunk {
  std::variant<AddFile, DeleteFile, UpdateFile> v;

  // Where the hunk's result lives: the destination of a move, otherwise the path.
  const std::string& path() const;
  // The path the hunk acts on first (a move's source), joined onto `working_directory` when
  // relative; "." and ".." are left as written.
  std::filesystem::path resolve_path(const std::filesystem::path& working_directory) const;
  friend bool operator==(const Hunk&, const Hunk&) = default;
};

struct InvalidPatchError {
  std::string message;
  friend bool operator==(const InvalidPatchError&, const InvalidPatchError&) = default;
};
struct InvalidHunkError {
  std::string message;
  std::uint64_t line_number = 0;   // 1-based; "*** Begin Patch" is line 1
  friend bool operator==(const InvalidHunkError&, const InvalidHunkError&) = default;
};

struct ParseError {
  std::variant<InvalidPatchError, InvalidHunkError> v;
  std::string display() const;
  friend bool operator==(const ParseError&, const ParseError&) = default;
};

// The hunks in patch order; an empty list is a valid patch.
std::expected<std::vector<Hunk>, ParseError> parse_patch(std::string_view text);

// Every path the patch names, as written, in patch order: added, deleted and updated paths and
// move destinations, repeats kept. A patch that does not parse names none, so a caller must
// never read an empty list as "touches nothing".
std::vector<std::string> patch_target_paths(std::string_view text);

}  // namespace ow::v4a
