#include "extensions/sigstore/log_proofs.hpp"

#include <bit>
#include <charconv>

#include "extensions/sigstore/signature_check.hpp"

namespace ow::extensions::sigstore {

namespace {

Blob node_hash(Bytes left, Bytes right) {
  Blob joined;
  joined.reserve(1 + left.size() + right.size());
  joined.push_back(0x01);
  joined.insert(joined.end(), left.begin(), left.end());
  joined.insert(joined.end(), right.begin(), right.end());
  return digest_of(HashAlgorithm::sha256, joined);
}

std::vector<std::string_view> note_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    if (end == std::string_view::npos) return {};  // every line ends with a line break
    lines.push_back(text.substr(0, end));
    text.remove_prefix(end + 1);
  }
  return lines;
}

}  // namespace

std::size_t inclusion_proof_length(std::uint64_t index, std::uint64_t size) {
  const std::uint64_t last = size - 1;
  const auto inner = static_cast<std::size_t>(std::bit_width(index ^ last));
  const auto border = static_cast<std::size_t>(std::popcount(inner >= 64 ? 0 : index >> inner));
  return inner + border;
}

Blob merkle_leaf_hash(Bytes data) {
  Blob prefixed;
  prefixed.reserve(1 + data.size());
  prefixed.push_back(0x00);
  prefixed.insert(prefixed.end(), data.begin(), data.end());
  return digest_of(HashAlgorithm::sha256, prefixed);
}

std::optional<Blob> fold_inclusion_path(Bytes leaf_hash, std::uint64_t index, std::uint64_t size,
                                        const std::vector<Blob>& path) {
  // RFC 9162, 2.1.3.2.
  std::uint64_t fn = index;
  std::uint64_t sn = size - 1;
  Blob r(leaf_hash.begin(), leaf_hash.end());
  for (const Blob& p : path) {
    if (sn == 0) return std::nullopt;
    if ((fn & 1) != 0 || fn == sn) {
      r = node_hash(p, r);
      while ((fn & 1) == 0 && fn != 0) {
        fn >>= 1;
        sn >>= 1;
      }
    } else {
      r = node_hash(r, p);
    }
    fn >>= 1;
    sn >>= 1;
  }
  if (sn != 0) return std::nullopt;
  return r;
}

std::optional<Checkpoint> parse_checkpoint(std::string_view text) {
  const std::size_t split = text.find("\n\n");
  if (split == std::string_view::npos) return std::nullopt;
  Checkpoint checkpoint;
  checkpoint.signed_body = std::string(text.substr(0, split + 1));
  const auto body = note_lines(checkpoint.signed_body);
  if (body.size() < 3 || body[0].empty()) return std::nullopt;
  checkpoint.origin = std::string(body[0]);
  const std::string_view size = body[1];
  auto [end, ec] = std::from_chars(size.data(), size.data() + size.size(), checkpoint.tree_size);
  if (ec != std::errc() || end != size.data() + size.size() || size.empty()) return std::nullopt;
  auto root = decode_base64_field(body[2]);
  if (!root || body[2].empty()) return std::nullopt;
  checkpoint.root_hash = std::move(*root);

  constexpr std::string_view kDash = "\xE2\x80\x94 ";  // U+2014 and a space
  const auto lines = note_lines(text.substr(split + 2));
  if (lines.empty()) return std::nullopt;
  for (std::string_view line : lines) {
    if (!line.starts_with(kDash)) return std::nullopt;
    line.remove_prefix(kDash.size());
    const std::size_t space = line.find(' ');
    if (space == 0 || space == std::string_view::npos) return std::nullopt;
    auto decoded = decode_base64_field(line.substr(space + 1));
    if (!decoded || decoded->size() < 5) return std::nullopt;
    Checkpoint::Signature signature{std::string(line.substr(0, space)), Blob(decoded->begin(), decoded->begin() + 4),
                                    Blob(decoded->begin() + 4, decoded->end())};
    checkpoint.signatures.push_back(std::move(signature));
  }
  return checkpoint;
}

}  // namespace ow::extensions::sigstore
