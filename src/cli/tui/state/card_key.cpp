#include "cli/tui/state/card_key.hpp"

#include <fmt/format.h>
#include <tuple>

namespace ow::cli::tui {

CardKey CardKey::canonical() const noexcept {
  CardKey c{tag, 0, 0, 0, kind};
  switch (tag) {
    case CardKeyTag::EntryRange:
      // The range start is compared as a 32-bit value.
      c.sub = sub;
      c.value32 = value32;
      c.value64 = static_cast<std::uint32_t>(value64);
      break;
    case CardKeyTag::ToolGroup:
    case CardKeyTag::StreamingRange:
      c.sub = sub;
      c.value32 = value32;
      break;
    case CardKeyTag::Entry:
    case CardKeyTag::TurnFooter:
    case CardKeyTag::ModelOptionsRecord:
    case CardKeyTag::LspStatusRecord:
      c.value64 = value64;
      break;
    case CardKeyTag::Unanchored:
      break;
    case CardKeyTag::None:
      // Every none key is the same key, whatever its kind byte.
      c.kind = 0;
      break;
  }
  return c;
}

bool operator==(const CardKey& a, const CardKey& b) noexcept {
  const CardKey x = a.canonical();
  const CardKey y = b.canonical();
  return x.tag == y.tag && x.kind == y.kind && x.sub == y.sub && x.value32 == y.value32 && x.value64 == y.value64;
}

std::strong_ordering operator<=>(const CardKey& a, const CardKey& b) noexcept {
  const CardKey x = a.canonical();
  const CardKey y = b.canonical();
  return std::tie(x.tag, x.kind, x.sub, x.value32, x.value64) <=> std::tie(y.tag, y.kind, y.sub, y.value32, y.value64);
}

std::size_t CardKeyHash::operator()(const CardKey& key) const noexcept {
  const CardKey c = key.canonical();
  std::uint64_t h = static_cast<std::uint64_t>(c.tag) | (std::uint64_t{c.kind} << 8) | (std::uint64_t{c.sub} << 16) |
                    (std::uint64_t{c.value32} << 24);
  h ^= c.value64 + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
  return static_cast<std::size_t>(h);
}

std::string CardKey::debug_string() const {
  if (is_none()) return "none";
  return fmt::format("key(tag={} sub={} u32={} u64={} kind={})", static_cast<int>(tag), sub, value32, value64, kind);
}

}  // namespace ow::cli::tui
