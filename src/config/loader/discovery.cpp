#include "config/loader/discovery.hpp"

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <span>
#include <sstream>

#include "base/file_ops.hpp"
#include "base/try.hpp"
#include "base/utf8.hpp"
#include "config/document/readers.hpp"
#include "core/options/text_quote.hpp"

namespace ow::config {

namespace fs = std::filesystem;

namespace {

Error io_error(const std::error_code& ec) {
  return Error{error::Io{base::FileError{"", {}, ec.value()}.os_message()}};
}

constexpr std::string_view kExtensions[] = {"json", "json5", "toml", "yaml", "yml"};

}  // namespace

namespace {

// The one regular file `stem` + "." + extension in `dir`; several is ExtensionCollision.
std::expected<std::optional<fs::path>, Error> find_unique(const fs::path& dir, std::string_view stem,
                                                          std::span<const std::string_view> extensions) {
  std::vector<fs::path> found;
  for (std::string_view ext : extensions) {
    fs::path candidate = dir / (std::string(stem) + "." + std::string(ext));
    std::error_code cec;
    fs::file_status s = fs::status(candidate, cec);
    if (cec) {
      if (cec == std::errc::no_such_file_or_directory || cec == std::errc::not_a_directory) continue;
      return std::unexpected(io_error(cec));
    }
    if (fs::is_regular_file(s)) found.push_back(candidate);
  }
  std::ranges::sort(found);
  if (found.empty()) return std::nullopt;
  if (found.size() == 1) return found.front();
  std::vector<std::string> names;
  for (const auto& f : found) names.push_back(f.filename().string());
  return std::unexpected(Error{error::ExtensionCollision{dir, std::move(names)}});
}

// The location's status; "not found" is no error.
std::expected<fs::file_status, Error> status_of(const fs::path& location) {
  std::error_code ec;
  fs::file_status status = fs::status(location, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) return std::unexpected(io_error(ec));
  return status;
}

}  // namespace

std::expected<std::optional<fs::path>, Error> discover_in(const fs::path& location) {
  auto status = OW_TRY(status_of(location));
  if (fs::is_regular_file(status)) return location;
  return find_unique(location, "config", kExtensions);
}

std::expected<std::optional<fs::path>, Error> discover_named_yaml(const fs::path& location, std::string_view base) {
  static constexpr std::string_view kYamlExtensions[] = {"yml", "yaml"};
  auto status = OW_TRY(status_of(location));
  fs::path dir = location;
  if (fs::is_regular_file(status)) dir = location.has_parent_path() ? location.parent_path() : fs::path(".");
  return find_unique(dir, base, kYamlExtensions);
}

std::expected<std::string, Error> read_config_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected(io_error(std::error_code(errno ? errno : ENOENT, std::generic_category())));
  std::ostringstream buffer;
  buffer << in.rdbuf();
  if (in.bad()) return std::unexpected(io_error(std::error_code(EIO, std::generic_category())));
  std::string text = std::move(buffer).str();
  if (!base::is_valid_utf8(text)) return std::unexpected(Error{error::Io{"stream did not contain valid UTF-8"}});
  return text;
}

std::expected<DocumentValue, Error> parse_config_document(const fs::path& path, std::string_view text) {
  std::string extension = path.extension().string();
  if (!extension.empty()) extension.erase(0, 1);
  if (!base::is_valid_utf8(extension)) extension.clear();
  auto format = format_for_extension(extension);
  if (!format)
    return std::unexpected(Error{error::Parse{path, "unsupported config extension: " + core::debug_quote(extension)}});
  auto doc = parse_document(*format, text);
  if (!doc) return std::unexpected(Error{error::Parse{path, doc.error().display()}});
  return std::move(*doc);
}

std::expected<DocumentValue, Error> read_config_document(const fs::path& path) {
  auto text = OW_TRY(read_config_text(path));
  return parse_config_document(path, text);
}

std::expected<std::optional<DiscoveredDocument>, Error> read_discovered_document(const fs::path& location) {
  auto file = OW_TRY(discover_in(location));
  if (!file) return std::optional<DiscoveredDocument>{};
  auto doc = OW_TRY(read_config_document(*file));
  return std::optional(DiscoveredDocument{*file, std::move(doc)});
}

}  // namespace ow::config
