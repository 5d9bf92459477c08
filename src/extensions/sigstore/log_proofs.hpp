// Transparency-log proofs: RFC 9162 inclusion proofs over SHA-256 and checkpoints in the
// signed-note form ("origin\nsize\nroot hash\n[more lines]\n\n— name base64(hint ‖ signature)\n").
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "extensions/sigstore/der.hpp"
#include "extensions/sigstore/trusted_root.hpp"

namespace ow::extensions::sigstore {

// The number of hashes an inclusion proof for `index` in a tree of `size` leaves holds;
// `index` must be below `size`.
std::size_t inclusion_proof_length(std::uint64_t index, std::uint64_t size);
// SHA-256(0x00 ‖ data).
Blob merkle_leaf_hash(Bytes data);
// The root the path folds the leaf hash to, or nothing when the path is too long for the tree.
std::optional<Blob> fold_inclusion_path(Bytes leaf_hash, std::uint64_t index, std::uint64_t size,
                                        const std::vector<Blob>& path);

struct Checkpoint {
  std::string signed_body;  // the note's text up to and including its last line break
  std::string origin;
  std::uint64_t tree_size = 0;
  Blob root_hash;
  struct Signature {
    std::string name;
    Blob key_hint;  // 4 bytes
    Blob signature;
  };
  std::vector<Signature> signatures;
};
std::optional<Checkpoint> parse_checkpoint(std::string_view text);

}  // namespace ow::extensions::sigstore
