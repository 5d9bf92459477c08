#include "daemon/vfs/vfs.hpp"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>

#include "base/try.hpp"
#include "daemon/vfs/shipped_facets.hpp"
#include "daemon/vfs/shipped_files.hpp"

namespace ow::daemon::vfs {

namespace {

using Kind = VfsError::Kind;

std::unexpected<VfsError> fail(Kind kind, std::string_view subject, std::string_view detail = {}) {
  return std::unexpected(VfsError{kind, std::string(subject), std::string(detail)});
}

// The path after the scheme; "ostrawind:///" is tried first so its third slash is not a component.
std::expected<std::string_view, VfsError> split_scheme(std::string_view address) {
  constexpr std::string_view kTripleSlash = "ostrawind:///";
  if (address.starts_with(kTripleSlash)) return address.substr(kTripleSlash.size());
  if (address.starts_with(kScheme)) return address.substr(kScheme.size());
  const std::size_t end = address.find("://");
  return fail(Kind::UnsupportedScheme, end == std::string_view::npos ? address : address.substr(0, end));
}

std::expected<NormalizedPath, VfsError> normalize_path(std::string_view address, std::string_view path) {
  while (path.ends_with('/')) path.remove_suffix(1);
  if (path.empty()) return NormalizedPath{};
  if (path.find('\\') != std::string_view::npos) return fail(Kind::InvalidPath, address, kReasonBackslash);
  std::size_t start = 0;
  while (start <= path.size()) {
    const std::size_t end = std::min(path.find('/', start), path.size());
    const std::string_view component = path.substr(start, end - start);
    if (component.empty()) return fail(Kind::InvalidPath, address, kReasonEmptyComponent);
    if (component == "." || component == "..") return fail(Kind::InvalidPath, address, kReasonDotComponent);
    start = end + 1;
  }
  return NormalizedPath{std::string(path)};
}

std::string_view parent_of(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? std::string_view{} : path.substr(0, slash);
}

std::string_view name_of(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

[[noreturn]] void build_failed(std::string_view what, std::string_view detail) {
  std::fprintf(stderr, "%.*s: %.*s\n", static_cast<int>(what.size()), what.data(), static_cast<int>(detail.size()),
               detail.data());
  std::abort();
}

// A compiled-in path must already be normal: the table is ours, so anything else is a bug.
std::string checked_path(std::string_view path, std::string_view what) {
  auto normalized = normalize_path(path, path);
  if (!normalized || !*normalized) build_failed(what, path);
  return **normalized;
}

void add_file(VfsTree& tree, std::string_view path, std::string_view body, std::string_view valid_path,
              std::string_view create_file, std::string_view write_body) {
  const std::string normal = checked_path(path, valid_path);
  if (auto created = tree.create_file(normal); !created) build_failed(create_file, created.error());
  if (auto written = tree.write(normal, body); !written) build_failed(write_body, written.error());
}

VfsTree build_tree() {
  VfsTree tree;
  constexpr std::array<std::string_view, 6> kTopLevel = {"system_prompts", "facets", "subagents",
                                                         "resources",      "skills", "themes"};
  for (std::string_view dir : kTopLevel) {
    const std::string normal = checked_path(dir, "valid top-level dir path");
    if (auto created = tree.create_dir(normal); !created) build_failed("create top-level VFS dir", created.error());
  }
  for (const EmbeddedFile& file : shipped_resource_files()) {
    add_file(tree, file.path, file.text, "valid resource path", "create VFS resource file", "write VFS resource body");
  }
  for (std::string_view source :
       {"ostrawind://facets/plan.md", "ostrawind://facets/execute.md", "ostrawind://facets/orchestrate.md"}) {
    if (!source.starts_with(kScheme)) build_failed("shared facet source must use ostrawind scheme", source);
    const std::optional<std::string_view> body = shipped_facet_body(source);
    if (!body) build_failed("shared facet source must have a body", source);
    add_file(tree, source.substr(kScheme.size()), *body, "valid shared facet path",
             "create shared facet VFS resource file", "write shared facet VFS resource body");
  }
  for (const EmbeddedFile& file : shipped_skill_files()) {
    add_file(tree, file.path, file.text, "valid shipped skill path", "create shipped skill VFS resource file",
             "write shipped skill VFS resource body");
  }
  return tree;
}

const VfsTree::Node* locate(const NormalizedPath& path) { return builtin_vfs().find(path ? *path : std::string_view{}); }

}  // namespace

std::string VfsError::display() const {
  switch (kind) {
    case Kind::UnsupportedScheme: return "unsupported URI scheme '" + subject + "': only 'ostrawind://' is supported";
    case Kind::InvalidPath: return "invalid path '" + subject + "': " + detail;
    case Kind::NotFound: return "not found: " + subject;
    case Kind::IsADirectory: return "is a directory, not a file: " + subject;
    case Kind::NotADirectory: return "I/O error for '" + subject + "': path is a file, not a directory";
    case Kind::Io: return "I/O error for '" + subject + "': " + detail;
  }
  return {};
}

VfsErrorResponse vfs_error_response(const VfsError& error) {
  switch (error.kind) {
    case Kind::UnsupportedScheme:
    case Kind::InvalidPath: return {400, "invalid_vfs_path", error.display()};
    case Kind::NotFound: return {404, "vfs_not_found", error.display()};
    case Kind::IsADirectory: return {400, "vfs_is_a_directory", error.display()};
    case Kind::NotADirectory: return {400, "vfs_not_a_directory", error.display()};
    case Kind::Io: return {500, "vfs_io_error", error.display()};
  }
  return {500, "vfs_io_error", error.display()};
}

std::expected<NormalizedPath, VfsError> normalize_uri(std::string_view address) {
  auto path = OW_TRY(split_scheme(address));
  return normalize_path(address, path);
}

std::expected<std::vector<VfsEntry>, VfsError> list_uri(std::string_view address) {
  auto path = OW_TRY(normalize_uri(address));
  const VfsTree::Node* node = locate(path);
  if (node == nullptr) return fail(Kind::NotFound, address);
  if (!node->is_dir) return fail(Kind::NotADirectory, address);
  const std::string prefix = path ? *path + "/" : std::string();
  std::vector<VfsEntry> entries;
  entries.reserve(node->children.size());
  for (const std::string& name : node->children) {
    const VfsTree::Node* child = builtin_vfs().find(prefix + name);
    entries.push_back({name, child != nullptr && child->is_dir});
  }
  std::stable_sort(entries.begin(), entries.end(), [](const VfsEntry& a, const VfsEntry& b) { return a.name < b.name; });
  return entries;
}

std::expected<std::string, VfsError> read_uri(std::string_view address) {
  auto path = OW_TRY(normalize_uri(address));
  if (!path) return fail(Kind::InvalidPath, address, kReasonRootNotFile);
  const VfsTree::Node* node = locate(path);
  if (node == nullptr) return fail(Kind::NotFound, address);
  if (node->is_dir) return fail(Kind::IsADirectory, address);
  return node->content;
}

std::expected<VfsTree::Node*, std::string> VfsTree::create(std::string_view path, bool is_dir) {
  if (path.empty()) return std::unexpected(std::string("the root already exists"));
  if (nodes_.find(path) != nodes_.end()) return std::unexpected("entry exists: " + std::string(path));
  auto parent = nodes_.find(parent_of(path));
  if (parent == nodes_.end() || !parent->second.is_dir) {
    return std::unexpected("no parent directory for " + std::string(path));
  }
  parent->second.children.emplace_back(name_of(path));
  Node& node = nodes_.emplace(std::string(path), Node{is_dir, {}, {}}).first->second;
  return &node;
}

std::expected<void, std::string> VfsTree::create_dir(std::string_view path) {
  OW_TRY(create(path, true));
  return {};
}

std::expected<void, std::string> VfsTree::create_file(std::string_view path) {
  OW_TRY(create(path, false));
  return {};
}

std::expected<void, std::string> VfsTree::write(std::string_view path, std::string_view body) {
  auto found = nodes_.find(path);
  if (found == nodes_.end() || found->second.is_dir) return std::unexpected("not a file: " + std::string(path));
  found->second.content.assign(body);
  return {};
}

const VfsTree::Node* VfsTree::find(std::string_view path) const {
  auto found = nodes_.find(path);
  return found == nodes_.end() ? nullptr : &found->second;
}

const VfsTree& builtin_vfs() {
  // A function-local static: the first caller builds, concurrent first callers wait for it.
  static const VfsTree tree = build_tree();
  return tree;
}

std::expected<std::string, std::string> BuiltinVirtualTree::read_uri(std::string_view uri) const {
  auto text = vfs::read_uri(uri);
  if (!text) return std::unexpected(text.error().display());
  return std::move(*text);
}

std::shared_ptr<const services::VirtualTree> builtin_virtual_tree() {
  static const std::shared_ptr<const services::VirtualTree> tree = std::make_shared<const BuiltinVirtualTree>();
  return tree;
}

}  // namespace ow::daemon::vfs
