#include "base/try.hpp"
#include "updater/extract.hpp"

#include <sys/stat.h>
#include <zip.h>

#include <memory>
#include <vector>

#include "updater/arch.hpp"

namespace ow::updater {

namespace {

using Kind = UpdaterError::Kind;

std::unexpected<UpdaterError> extract_fail(Kind kind, std::string text = {}, std::string second = {}) {
  return std::unexpected(UpdaterError::make(kind, std::move(text), std::move(second)));
}

struct ArchiveCloser {
  void operator()(zip_t* z) const { zip_discard(z); }
};
struct FileCloser {
  void operator()(zip_file_t* f) const { zip_fclose(f); }
};

bool has_dotdot(std::string_view name, char separator) {
  std::size_t start = 0;
  while (true) {
    const std::size_t end = name.find(separator, start);
    if (name.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start) == "..") return true;
    if (end == std::string_view::npos) return false;
    start = end + 1;
  }
}

bool has_dotdot_backslash_then_slash(std::string_view name) {
  std::size_t start = 0;
  while (true) {
    const std::size_t end = name.find('\\', start);
    const std::string_view piece = name.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (has_dotdot(piece, '/')) return true;
    if (end == std::string_view::npos) return false;
    start = end + 1;
  }
}

}  // namespace

std::expected<std::string, UpdaterError> extract_binary(std::string_view archive, std::string_view target_id) {
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* source = zip_source_buffer_create(archive.data(), archive.size(), 0, &error);
  if (source == nullptr) {
    std::string text = zip_error_strerror(&error);
    zip_error_fini(&error);
    return extract_fail(Kind::ReplacementFailed, "zip read error: " + text);
  }
  std::unique_ptr<zip_t, ArchiveCloser> zip(zip_open_from_source(source, ZIP_RDONLY | ZIP_CHECKCONS, &error));
  if (!zip) {
    std::string text = zip_error_strerror(&error);
    zip_error_fini(&error);
    zip_source_free(source);
    return extract_fail(Kind::ReplacementFailed, "zip read error: " + text);
  }
  zip_error_fini(&error);
  const zip_int64_t entries = zip_get_num_entries(zip.get(), 0);
  std::vector<zip_uint64_t> files;
  for (zip_int64_t i = 0; i < entries; ++i) {
    const auto index = static_cast<zip_uint64_t>(i);
    const char* raw = zip_get_name(zip.get(), index, ZIP_FL_ENC_RAW);
    if (raw == nullptr) return extract_fail(Kind::ReplacementFailed, std::string("zip entry error: ") + zip_strerror(zip.get()));
    const std::string name(raw);
    if (name.starts_with('/') || name.starts_with('\\') || (name.size() > 1 && name[1] == ':'))
      return extract_fail(Kind::ZipAbsolutePath, name);
    if (has_dotdot(name, '/') || has_dotdot_backslash_then_slash(name)) return extract_fail(Kind::ZipPathTraversal, name);
    zip_uint8_t opsys = 0;
    zip_uint32_t attributes = 0;
    if (zip_file_get_external_attributes(zip.get(), index, 0, &opsys, &attributes) != 0)
      return extract_fail(Kind::ReplacementFailed, std::string("zip entry error: ") + zip_strerror(zip.get()));
    const mode_t mode = opsys == ZIP_OPSYS_UNIX ? static_cast<mode_t>(attributes >> 16) : 0;
    const bool directory = name.ends_with('/') || S_ISDIR(mode) || (opsys != ZIP_OPSYS_UNIX && (attributes & 0x10));
    if (directory || S_ISLNK(mode)) return extract_fail(Kind::ZipEntryNotFile, name);
    files.push_back(index);
  }
  if (files.size() != 1) return extract_fail(Kind::ZipEntryCount, std::to_string(files.size()));
  std::unique_ptr<zip_file_t, FileCloser> file(zip_fopen_index(zip.get(), files.front(), 0));
  if (!file) return extract_fail(Kind::ReplacementFailed, std::string("zip entry error: ") + zip_strerror(zip.get()));
  // One byte past the limit tells an oversized entry from one exactly at it.
  std::string bytes;
  constexpr std::size_t kReadLimit = kMaxExecutableSize + 1;
  std::vector<char> buffer(1 << 16);
  while (bytes.size() < kReadLimit) {
    const std::size_t want = std::min(buffer.size(), kReadLimit - bytes.size());
    const zip_int64_t n = zip_fread(file.get(), buffer.data(), want);
    if (n < 0) return extract_fail(Kind::ReplacementIo, zip_file_strerror(file.get()));
    if (n == 0) break;
    bytes.append(buffer.data(), static_cast<std::size_t>(n));
  }
  if (bytes.size() == kReadLimit)
    return extract_fail(Kind::DecompressedTooLarge, std::to_string(bytes.size()), std::to_string(kMaxExecutableSize));
  OW_TRY(check_binary_arch(bytes, target_id));
  return bytes;
}

}  // namespace ow::updater
