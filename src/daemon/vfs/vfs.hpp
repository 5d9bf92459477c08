// The built-in read-only tree of "ostrawind://<path>" files: the address rules, listing a
// directory and reading a file. The tree is built from the compiled-in texts on first use, by
// one thread while others wait, and is never written afterwards; nothing here touches the disk.
#pragma once

#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/services/virtual_tree.hpp"

namespace ow::daemon::vfs {

inline constexpr std::string_view kScheme = "ostrawind://";

struct VfsError {
  enum class Kind { UnsupportedScheme, InvalidPath, NotFound, IsADirectory, NotADirectory, Io };
  Kind kind = Kind::NotFound;
  // The scheme text for UnsupportedScheme, the address as given for the others.
  std::string subject;
  // The reason of InvalidPath, the tree's message of Io; empty otherwise.
  std::string detail;

  std::string display() const;
  friend bool operator==(const VfsError&, const VfsError&) = default;
};

inline constexpr std::string_view kReasonBackslash = "path contains a backslash";
inline constexpr std::string_view kReasonEmptyComponent = "empty path component (leading or double slash)";
inline constexpr std::string_view kReasonDotComponent = "path must not contain '.' or '..' components";
inline constexpr std::string_view kReasonRootNotFile = "root is not a file";

// How an HTTP route answers a VfsError: its status, error code and message.
struct VfsErrorResponse {
  int status = 500;
  std::string_view code;
  std::string message;
  friend bool operator==(const VfsErrorResponse&, const VfsErrorResponse&) = default;
};
VfsErrorResponse vfs_error_response(const VfsError& error);

struct VfsEntry {
  std::string name;
  bool is_dir = false;
  friend bool operator==(const VfsEntry&, const VfsEntry&) = default;
};

// Absent: the root; otherwise the path without scheme, leading or trailing slashes.
using NormalizedPath = std::optional<std::string>;

std::expected<NormalizedPath, VfsError> normalize_uri(std::string_view address);
// The directory's children sorted by name (byte order).
std::expected<std::vector<VfsEntry>, VfsError> list_uri(std::string_view address);
std::expected<std::string, VfsError> read_uri(std::string_view address);

// The built tree. Read-only; lives until the process ends.
class VfsTree {
 public:
  struct Node {
    bool is_dir = false;
    std::string content;                 // files only
    std::vector<std::string> children;   // directories only: names in creation order
  };
  // Paths are normalised ("" is the root). Each fails with the tree's message.
  std::expected<void, std::string> create_dir(std::string_view path);
  std::expected<void, std::string> create_file(std::string_view path);
  std::expected<void, std::string> write(std::string_view path, std::string_view body);

  const Node* find(std::string_view path) const;
  const Node& root() const { return *find(""); }

 private:
  std::expected<Node*, std::string> create(std::string_view path, bool is_dir);
  std::map<std::string, Node, std::less<>> nodes_{{"", Node{true, {}, {}}}};
};

// The root handle; the first call builds the tree (a broken compiled-in table ends the process).
const VfsTree& builtin_vfs();

// The tree as the templating and prompt-source code take it: `read_uri` with the error's text.
class BuiltinVirtualTree final : public services::VirtualTree {
 public:
  std::expected<std::string, std::string> read_uri(std::string_view uri) const override;
};
std::shared_ptr<const services::VirtualTree> builtin_virtual_tree();

}  // namespace ow::daemon::vfs
