#include "extensions/plugin_package.hpp"

#include <unicode/normalizer2.h>
#include <unicode/unistr.h>
#include <unicode/locid.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <limits>
#include <vector>

#include <fmt/format.h>

#include "base/digest.hpp"
#include "base/try.hpp"
#include "base/utf8.hpp"

namespace ow::extensions {

namespace {

using PKind = PluginPackageRejectionV1::Kind;

constexpr std::size_t kBlock = 512;
constexpr std::string_view kEndOfArchive = "<end-of-archive>";
constexpr std::string_view kManifest = "manifest.json";
constexpr std::string_view kBundle = "bundle.wasm";
constexpr std::string_view kSigstore = "sigstore.bundle.json";

std::unexpected<PluginPackageRejectionV1> reject(PKind kind, std::string text = {}, std::uint64_t number = 0) {
  return std::unexpected(PluginPackageRejectionV1{kind, std::move(text), number});
}

std::unexpected<PluginPackageRejectionV1> limit(std::string_view reason) {
  return reject(PKind::LimitExceeded, std::string(reason));
}

std::unexpected<PluginPackageRejectionV1> bad_gzip(std::string_view reason) {
  return reject(PKind::InvalidGzip, std::string(reason));
}

// Inflates one gzip member into `out`, producing at most `cap` bytes. Returns the number of
// input bytes it consumed, or nothing when zlib refused the stream.
struct Inflated {
  bool ok = false;
  bool capped = false;
  std::size_t consumed = 0;
};

Inflated inflate_one_member(std::string_view in, std::size_t cap, std::string& out) {
  z_stream zs{};
  // 16 + 15: gzip framing only (header, CRC-32 and size trailer checked), a 32 KiB window.
  if (inflateInit2(&zs, 16 + MAX_WBITS) != Z_OK) return {};
  struct End {
    z_stream& z;
    ~End() { inflateEnd(&z); }
  } end{zs};
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  std::size_t in_left = in.size();
  std::size_t produced = 0;
  std::size_t room = std::min<std::size_t>(cap, std::max<std::size_t>(65'536, in.size() * 4));
  out.resize(room);
  for (;;) {
    if (produced == out.size()) {
      if (produced >= cap) return {true, true, in.size() - in_left};
      out.resize(std::min(cap, out.size() * 2));
    }
    const auto in_chunk = static_cast<uInt>(std::min<std::size_t>(in_left, std::numeric_limits<uInt>::max()));
    const auto out_chunk =
        static_cast<uInt>(std::min<std::size_t>(out.size() - produced, std::numeric_limits<uInt>::max()));
    zs.avail_in = in_chunk;
    zs.next_out = reinterpret_cast<Bytef*>(out.data() + produced);
    zs.avail_out = out_chunk;
    const int rc = inflate(&zs, Z_NO_FLUSH);
    in_left -= in_chunk - zs.avail_in;
    produced += out_chunk - zs.avail_out;
    if (rc == Z_STREAM_END) {
      out.resize(produced);
      if (produced >= cap) return {true, true, in.size() - in_left};
      return {true, false, in.size() - in_left};
    }
    if (produced >= cap) return {true, true, in.size() - in_left};
    if (rc == Z_BUF_ERROR) {
      // No progress possible: the input ran out inside the member.
      if (in_left == 0 || zs.avail_out != 0) return {};
      continue;
    }
    if (rc != Z_OK) return {};
    if (in_left == 0 && zs.avail_out != 0) return {};
  }
}

bool all_zero(std::string_view bytes) {
  return std::all_of(bytes.begin(), bytes.end(), [](char c) { return c == 0; });
}

// The bytes of a header field up to its first NUL.
std::string_view field_text(std::string_view header, std::size_t offset, std::size_t width) {
  std::string_view f = header.substr(offset, width);
  const std::size_t nul = f.find('\0');
  return nul == std::string_view::npos ? f : f.substr(0, nul);
}

// An octal header number: NUL and space trimmed at both ends, then only '0'-'7', fitting in u64.
std::optional<std::uint64_t> octal_field(std::string_view f) {
  auto pad = [](char c) { return c == '\0' || c == ' '; };
  while (!f.empty() && pad(f.front())) f.remove_prefix(1);
  while (!f.empty() && pad(f.back())) f.remove_suffix(1);
  if (f.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : f) {
    if (c < '0' || c > '7') return std::nullopt;
    if (value > (std::numeric_limits<std::uint64_t>::max() >> 3)) return std::nullopt;
    value = (value << 3) | static_cast<std::uint64_t>(c - '0');
  }
  return value;
}

std::uint64_t header_sum(std::string_view header) {
  std::uint64_t sum = 0;
  for (std::size_t i = 0; i < kBlock; ++i)
    sum += (i >= 148 && i < 156) ? 0x20u : static_cast<unsigned char>(header[i]);
  return sum;
}

std::string fold_lower_nfc(std::string_view text) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  if (U_SUCCESS(status)) u = nfc->normalize(u, status);
  u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

// Chooses the refusal of a path that is not exactly an allowed entry name.
PKind alias_kind(std::string_view path) {
  if (!base::is_valid_utf8(path)) return PKind::DisallowedEntry;
  std::string slashed(path);
  std::replace(slashed.begin(), slashed.end(), '\\', '/');
  std::vector<std::string_view> kept;
  std::string_view rest = slashed;
  while (true) {
    const std::size_t slash = rest.find('/');
    const std::string_view part = rest.substr(0, slash);
    if (part == "..") {
      if (kept.empty()) return PKind::DisallowedEntry;
      kept.pop_back();
    } else if (!part.empty() && part != ".") {
      kept.push_back(part);
    }
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  if (kept.empty()) return PKind::DisallowedEntry;
  std::string joined;
  for (std::size_t i = 0; i < kept.size(); ++i) {
    if (i > 0) joined += '/';
    joined += kept[i];
  }
  const std::string folded = fold_lower_nfc(joined);
  if (folded == kManifest || folded == kBundle || folded == kSigstore) return PKind::EntryAliasesAllowedEntry;
  return PKind::DisallowedEntry;
}

void append_be64(std::string& out, std::uint64_t v) {
  for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<char>((v >> shift) & 0xFF));
}

constexpr std::string_view kFrameDomain{"ostrawind-plugin-v1\0", 20};

}  // namespace

std::string quote_text(std::string_view text) {
  std::string out = "\"";
  std::size_t i = 0;
  while (i < text.size()) {
    const auto [cp, len] = base::decode_utf8_at(text, i);
    switch (cp) {
      case U'"': out += "\\\""; break;
      case U'\\': out += "\\\\"; break;
      case U'\n': out += "\\n"; break;
      case U'\r': out += "\\r"; break;
      case U'\t': out += "\\t"; break;
      case U'\0': out += "\\0"; break;
      default:
        if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) {
          out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(cp));
        } else {
          out.append(text.substr(i, len == 0 ? 1 : len));
        }
    }
    i += len == 0 ? 1 : len;
  }
  out += '"';
  return out;
}

std::string_view cut_at_char_boundary(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return text;
  return text.substr(0, base::floor_char_boundary(text, max_bytes));
}

std::string display_entry_path(std::string_view raw) {
  std::string text = base::utf8_lossy(raw);
  if (text.size() <= 256) return text;
  text.resize(base::floor_char_boundary(text, 256));
  text += "\u2026";
  return text;
}

std::string PluginPackageRejectionV1::display() const {
  switch (kind) {
    case PKind::RequiredEntryMissing: return fmt::format("required entry {} is missing", text);
    case PKind::DuplicateEntry: return fmt::format("entry {} appears more than once", text);
    case PKind::DisallowedEntry: return fmt::format("entry {} is not an allowed package entry", quote_text(text));
    case PKind::UnsupportedTypeFlag:
      return fmt::format("entry {} has unsupported tar type flag 0x{:02x}", quote_text(text), number);
    case PKind::ExtensionRecordRejected: return fmt::format("tar extension record rejected ({})", text);
    case PKind::EntryAliasesAllowedEntry:
      return fmt::format("entry path {} aliases an allowed package entry", quote_text(text));
    case PKind::HeaderChecksumMismatch: return fmt::format("tar header checksum mismatch for entry {}", quote_text(text));
    case PKind::SizeFieldOverflow: return fmt::format("tar size field overflow for entry {}", quote_text(text));
    case PKind::TruncatedEntry: return fmt::format("truncated data for entry {}", quote_text(text));
    case PKind::TrailingGarbage: return fmt::format("{} trailing garbage bytes after the archive end", number);
    case PKind::ConcatenatedMembers: return "gzip stream contains concatenated members";
    case PKind::LimitExceeded: return fmt::format("package limit exceeded: {}", text);
    case PKind::InvalidGzip: return fmt::format("invalid gzip stream: {}", text);
  }
  return {};
}

std::expected<PluginPackageV1, PluginPackageRejectionV1> parse_plugin_package_v1(std::string_view bytes) {
  if (bytes.size() > kCompressedPackageCap) return limit("compressed package bytes exceed 64 MiB");
  if (bytes.size() < 2) return bad_gzip("stream shorter than the gzip magic header");
  if (static_cast<unsigned char>(bytes[0]) != 0x1f || static_cast<unsigned char>(bytes[1]) != 0x8b)
    return bad_gzip("bad gzip magic bytes");
  if (bytes.size() == 2 || static_cast<unsigned char>(bytes[2]) != 0x08)
    return bad_gzip("unsupported gzip compression method");

  std::string archive;
  const Inflated inflated = inflate_one_member(bytes, kUncompressedArchiveCap + 1, archive);
  if (!inflated.ok) return bad_gzip("corrupt or truncated gzip member");
  if (inflated.capped) return limit("uncompressed archive bytes exceed the aggregate package cap");
  if (inflated.consumed < bytes.size()) {
    const std::string_view rest = bytes.substr(inflated.consumed);
    if (rest.size() >= 2 && static_cast<unsigned char>(rest[0]) == 0x1f && static_cast<unsigned char>(rest[1]) == 0x8b)
      return reject(PKind::ConcatenatedMembers);
    return reject(PKind::TrailingGarbage, {}, rest.size());
  }

  struct Slot {
    std::string_view name;
    std::size_t cap;
    std::string_view cap_message;
    std::optional<std::string_view> data;
  };
  std::array<Slot, 3> slots{{
      {kManifest, kManifestCap, "manifest.json exceeds 64 KiB", std::nullopt},
      {kBundle, kBundleCap, "bundle.wasm exceeds 64 MiB", std::nullopt},
      {kSigstore, kSigstoreBundleCap, "sigstore.bundle.json exceeds 4 MiB", std::nullopt},
  }};
  std::uint64_t total = 0;
  const std::string_view ar = archive;
  std::size_t off = 0;
  for (;;) {
    if (ar.size() - off < kBlock) return reject(PKind::TruncatedEntry, std::string(kEndOfArchive));
    const std::string_view header = ar.substr(off, kBlock);
    if (all_zero(header)) {
      if (ar.size() - off < 2 * kBlock) return reject(PKind::TruncatedEntry, std::string(kEndOfArchive));
      if (!all_zero(ar.substr(off + kBlock, kBlock)))
        return reject(PKind::TrailingGarbage, {}, ar.size() - (off + kBlock));
      if (!all_zero(ar.substr(off + 2 * kBlock))) return reject(PKind::TrailingGarbage, {}, ar.size() - (off + 2 * kBlock));
      break;
    }
    std::string path(field_text(header, 0, 100));
    const bool ustar = header.substr(257, 6) == std::string_view("ustar\0", 6);
    if (ustar) {
      const std::string_view prefix = field_text(header, 345, 155);
      if (!prefix.empty()) path = std::string(prefix) + "/" + path;
    }
    const std::string shown = display_entry_path(path);

    const auto checksum = octal_field(header.substr(148, 8));
    if (!checksum || *checksum > 0777777 || *checksum != header_sum(header))
      return reject(PKind::HeaderChecksumMismatch, shown);

    const auto flag = static_cast<unsigned char>(header[156]);
    switch (flag) {
      case 0x00:
      case '0': break;
      case 'K': return reject(PKind::ExtensionRecordRejected, "GNU long link");
      case 'L': return reject(PKind::ExtensionRecordRejected, "GNU long name");
      case 'x': return reject(PKind::ExtensionRecordRejected, "pax local extended header");
      case 'g': return reject(PKind::ExtensionRecordRejected, "pax global extended header");
      default: return reject(PKind::UnsupportedTypeFlag, shown, flag);
    }

    Slot* slot = nullptr;
    for (Slot& s : slots)
      if (path == s.name) slot = &s;
    if (slot == nullptr) return reject(alias_kind(path), shown);
    if (slot->data) return reject(PKind::DuplicateEntry, std::string(slot->name));

    if (static_cast<unsigned char>(header[124]) & 0x80) return reject(PKind::SizeFieldOverflow, shown);
    const auto size = octal_field(header.substr(124, 12));
    if (!size || *size > std::numeric_limits<std::uint64_t>::max() - 511) return reject(PKind::SizeFieldOverflow, shown);
    const std::uint64_t padded = (*size + 511) / 512 * 512;
    const std::uint64_t data_start = off + kBlock;
    if (padded > std::numeric_limits<std::uint64_t>::max() - data_start) return reject(PKind::SizeFieldOverflow, shown);

    if (*size > slot->cap) return limit(slot->cap_message);
    total += *size;
    if (total > kAggregateEntryCap) return limit("aggregate uncompressed package bytes exceed the cap");
    if (data_start + padded > ar.size()) return reject(PKind::TruncatedEntry, shown);

    slot->data = ar.substr(data_start, *size);
    off = data_start + padded;
  }
  if (!slots[0].data) return reject(PKind::RequiredEntryMissing, std::string(kManifest));
  if (!slots[1].data) return reject(PKind::RequiredEntryMissing, std::string(kBundle));

  PluginPackageV1 package;
  package.manifest_ = std::string(*slots[0].data);
  package.bundle_ = std::string(*slots[1].data);
  if (slots[2].data) package.sigstore_ = std::string(*slots[2].data);
  auto digest = OW_TRY(framed_plugin_digest_v1(package.manifest_, package.bundle_));
  package.digest_ = digest;
  return package;
}

std::expected<std::string, PluginPackageRejectionV1> framed_plugin_input_v1(std::string_view manifest,
                                                                            std::string_view module) {
  std::string out;
  out.reserve(kFrameDomain.size() + 16 + manifest.size() + module.size());
  out += kFrameDomain;
  append_be64(out, manifest.size());
  out += manifest;
  append_be64(out, module.size());
  out += module;
  return out;
}

std::expected<core::PluginPackageDigestV1, PluginPackageRejectionV1> framed_plugin_digest_v1(
    std::string_view manifest, std::string_view module) {
  std::string manifest_len;
  std::string module_len;
  append_be64(manifest_len, manifest.size());
  append_be64(module_len, module.size());
  base::Sha256 hash;
  hash.update(kFrameDomain).update(manifest_len).update(manifest).update(module_len).update(module);
  return core::PluginPackageDigestV1(hash.finish());
}

}  // namespace ow::extensions
