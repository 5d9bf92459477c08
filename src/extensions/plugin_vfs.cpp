#include "extensions/plugin_vfs.hpp"

#include <array>

#include <fmt/format.h>

#include "extensions/plugin_package.hpp"

namespace ow::extensions {

namespace {

using VKind = PluginVfsErrorV1::Kind;

std::unexpected<PluginVfsErrorV1> vfs_fail(VKind kind, std::string path, std::uint64_t count = 0) {
  return std::unexpected(PluginVfsErrorV1{kind, std::move(path), count});
}

bool under_resource_kind(const core::PluginVirtualPathV1& path) {
  constexpr std::array<std::string_view, 4> kKinds{"skills", "facets", "subagents", "templates"};
  const auto parts = path.components();
  return parts.size() >= 2 && std::find(kKinds.begin(), kKinds.end(), parts.front()) != kKinds.end();
}

}  // namespace

std::string PluginVfsErrorV1::display() const {
  switch (kind) {
    case VKind::DuplicatePath: return "duplicate vfs path " + quote_text(path);
    case VKind::FileTooLarge:
      return fmt::format("vfs file {} exceeds {} bytes ({} bytes)", quote_text(path), kVfsFileMaxBytes, count);
    case VKind::BudgetExceeded:
      return fmt::format("vfs payloads exceed the {}-byte budget ({} bytes)", kVfsTotalMaxBytes, count);
    case VKind::TooManyFiles: return fmt::format("more than {} vfs files ({})", kVfsMaxFiles, count);
    case VKind::NotUnderResourceKind:
      return "vfs path " + quote_text(path) +
             " does not start with a resource kind (skills, facets, subagents, templates)";
  }
  return {};
}

std::expected<PluginVfsIndexV1, PluginVfsErrorV1> PluginVfsIndexV1::build(
    const std::vector<PluginVfsRecordV1>& records) {
  if (records.size() > kVfsMaxFiles) return vfs_fail(VKind::TooManyFiles, {}, records.size());
  PluginVfsIndexV1 index;
  std::uint64_t total = 0;
  for (const PluginVfsRecordV1& record : records) {
    const std::string& path = record.path.as_str();
    if (!under_resource_kind(record.path)) return vfs_fail(VKind::NotUnderResourceKind, path);
    const std::size_t size = record.bytes ? record.bytes->size() : 0;
    if (size > kVfsFileMaxBytes) return vfs_fail(VKind::FileTooLarge, path, size);
    total += size;
    if (total > kVfsTotalMaxBytes) return vfs_fail(VKind::BudgetExceeded, {}, total);
    auto bytes = std::make_shared<const std::string>(record.bytes ? *record.bytes : std::string());
    if (!index.files_.emplace(path, std::move(bytes)).second) return vfs_fail(VKind::DuplicatePath, path);
  }
  return index;
}

std::optional<std::string_view> PluginVfsIndexV1::get(std::string_view path) const {
  const auto found = files_.find(path);
  if (found == files_.end()) return std::nullopt;
  return std::string_view(*found->second);
}

std::vector<std::pair<std::string_view, std::string_view>> PluginVfsIndexV1::list() const {
  std::vector<std::pair<std::string_view, std::string_view>> out;
  out.reserve(files_.size());
  for (const auto& [path, bytes] : files_) out.emplace_back(path, *bytes);
  return out;
}

}  // namespace ow::extensions
