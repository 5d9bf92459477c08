#include "updater/update_seq.hpp"

#include <cerrno>
#include <optional>

#include <fmt/format.h>

#include "base/errno_text.hpp"
#include "base/file_ops.hpp"
#include "base/record/json_tree.hpp"
#include "base/try.hpp"
#include "base/utf8.hpp"
#include "updater/lock.hpp"

namespace ow::updater {

namespace fs = std::filesystem;

namespace {

fs::path seq_path(const fs::path& root) { return root / "update" / "update.seq"; }

std::optional<std::uint64_t> legacy_highest_seq(const fs::path& root) {
  auto text = base::read_file_nofollow(root / "update_check.json");
  if (!text) return std::nullopt;
  auto tree = rl::parse_json_text(*text);
  if (!tree || tree->root().kind() != rl::NodeKind::object) return std::nullopt;
  const rl::JsonNode obj = tree->root();
  std::optional<std::uint64_t> found;
  for (std::size_t i = 0; i < obj.size(); ++i) {
    if (obj.key(i) != "highest_seq") continue;
    const rl::JsonNode v = obj.value(i);
    if (v.is_null()) {
      found.reset();
    } else if (v.kind() == rl::NodeKind::u64) {
      found = v.as_u64();
    } else {
      return std::nullopt;   // a file that does not parse as the legacy record is ignored
    }
  }
  return found;
}

}  // namespace

std::string SeqStateError::display() const {
  switch (kind) {
    case Kind::Malformed:
      return fmt::format("malformed anti-rollback sequence state at {}: {}; remove or repair the file and retry the update",
                         path.string(), message);
    case Kind::Read: return fmt::format("could not read anti-rollback sequence state at {}: {}", path.string(), message);
    case Kind::Lock: return fmt::format("could not lock anti-rollback sequence state at {}: {}", path.string(), message);
    case Kind::Persist:
      return fmt::format("could not persist anti-rollback sequence state at {}: {}", path.string(), message);
  }
  return {};
}

std::expected<std::uint64_t, std::string> parse_u64(std::string_view text) {
  if (text.empty()) return std::unexpected(std::string("cannot parse integer from empty string"));
  std::string_view digits = text;
  if (digits.front() == '+') {
    digits.remove_prefix(1);
    if (digits.empty()) return std::unexpected(std::string("invalid digit found in string"));
  }
  std::uint64_t value = 0;
  bool overflow = false;
  for (const char c : digits) {
    if (c < '0' || c > '9') return std::unexpected(std::string("invalid digit found in string"));
    const auto d = static_cast<std::uint64_t>(c - '0');
    if (value > (UINT64_MAX - d) / 10) overflow = true;
    if (!overflow) value = value * 10 + d;
  }
  if (overflow) return std::unexpected(std::string("number too large to fit in target type"));
  return value;
}

std::expected<std::uint64_t, SeqStateError> read_state(const fs::path& data_root) {
  const fs::path path = seq_path(data_root);
  std::uint64_t stored = 0;
  auto text = base::read_file_nofollow(path);
  if (!text) {
    if (text.error().error_number != ENOENT)
      return std::unexpected(SeqStateError{SeqStateError::Kind::Read, path, text.error().os_message()});
  } else {
    auto parsed = parse_u64(base::trim_unicode_whitespace(*text));
    if (!parsed) return std::unexpected(SeqStateError{SeqStateError::Kind::Malformed, path, parsed.error()});
    stored = *parsed;
  }
  if (const auto legacy = legacy_highest_seq(data_root); legacy && *legacy > stored) return *legacy;
  return stored;
}

std::expected<std::uint64_t, SeqStateError> write_state(const fs::path& data_root, std::uint64_t seq) {
  const fs::path lock_path = data_root / "update" / "update.seq.lock";
  auto lock = UpdateLock::acquire(lock_path);
  if (!lock) return std::unexpected(SeqStateError{SeqStateError::Kind::Lock, lock_path, lock.error().display()});
  auto current = OW_TRY(read_state(data_root));
  const std::uint64_t value = std::max(current, seq);
  const fs::path path = seq_path(data_root);
  if (auto written = base::write_file_atomic_exact_mode(path, std::to_string(value), 0600); !written)
    return std::unexpected(SeqStateError{SeqStateError::Kind::Persist, path, written.error().os_message()});
  return value;
}

}  // namespace ow::updater
