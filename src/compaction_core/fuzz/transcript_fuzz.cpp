// Fuzzes the cut with a marker, the character cut, the tool-call target and the transcript of a
// projected turn on random UTF-8. Byte 0 is the byte limit of the plain cut (times 7) with the
// entity guard in its top bit, byte 1 the character limit and the target's key, byte 2 how many
// times the turn's lines repeat (so that the 65,536-byte cap is reached); the rest, made valid
// UTF-8, is split at 0xFE into the user text and the items (a "|" splits a note's label from its
// text). Checks that every result is valid UTF-8, that a cut keeps a prefix and ends with its
// marker within the limit whenever the marker fits, that a guarded cut of escaped text never
// ends inside an entity, that a character cut keeps at most its limit, and that a target is one
// line of at most 200 characters.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "base/utf8.hpp"
#include "compaction_core/transcript_text.hpp"
#include "core/message/xml.hpp"

namespace {

namespace cc = ow::compaction_core;

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "invariant broken: %s\n", what);
  __builtin_trap();
}

constexpr std::array<std::string_view, 11> kKeys = {"path",  "url",   "issueIdOrKey", "projectKey", "summary", "title",
                                                    "description", "query", "command", "pattern", "name"};
constexpr std::string_view kMarker = "\n\u2026 [cut]";

std::size_t chars(std::string_view text) {
  std::size_t n = 0;
  for (std::size_t at = 0; at < text.size(); ++n) at += ow::base::decode_utf8_at(text, at).second;
  return n;
}

// The last "&" of the text is followed by its ";": the text does not end inside an entity.
bool ends_outside_entity(std::string_view text) {
  const std::size_t amp = text.rfind('&');
  return amp == std::string_view::npos || text.find(';', amp) != std::string_view::npos;
}

// What a cut of `text` to `limit` with `marker` may give.
void check_cut(const std::string& text, const std::string& cut, std::size_t limit, std::string_view marker, bool escaped) {
  if (!ow::base::is_valid_utf8(cut)) fail("a cut is not valid UTF-8");
  if (text.size() <= limit) {
    if (cut != text) fail("a text within the limit changed");
    return;
  }
  if (!cut.ends_with(marker)) fail("a cut without its marker");
  const std::string_view kept = std::string_view(cut).substr(0, cut.size() - marker.size());
  if (!std::string_view(text).starts_with(kept)) fail("a cut keeps no prefix");
  if (marker.size() <= ow::base::floor_char_boundary(text, limit) && cut.size() > limit) fail("a cut over its limit");
  if (escaped && !ends_outside_entity(kept)) fail("a cut inside an entity");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 3) return 0;
  const std::size_t limit = static_cast<std::size_t>(data[0] & 0x7F) * 7;
  const bool guard = (data[0] & 0x80) != 0;
  const std::size_t max_chars = data[1];
  const std::string_view key = kKeys[data[1] % kKeys.size()];
  const std::size_t repeats = data[2];

  std::vector<std::string> pieces(1);
  for (std::size_t at = 3; at < size; ++at) {
    if (data[at] == 0xFE) {
      pieces.emplace_back();
    } else {
      pieces.back().push_back(static_cast<char>(data[at]));
    }
  }
  for (std::string& piece : pieces) piece = ow::base::utf8_lossy(piece);
  const std::string& whole = pieces.front();

  // The plain cut, on the text itself and on its escaped form.
  check_cut(whole, cc::truncate_with_marker(whole, limit, kMarker, guard), limit, kMarker, false);
  const std::string escaped = ow::core::escape_text(whole);
  check_cut(escaped, cc::truncate_with_marker(escaped, limit, kMarker, true), limit, kMarker, true);

  const std::string by_chars = cc::truncate_chars(whole, max_chars);
  if (!ow::base::is_valid_utf8(by_chars)) fail("a character cut is not valid UTF-8");
  if (chars(whole) <= max_chars ? by_chars != whole : chars(by_chars) > std::max(max_chars, cc::kCharTruncationMarkerChars))
    fail("a character cut over its limit");

  const std::string target = cc::shape_tool_target(key, whole);
  if (!ow::base::is_valid_utf8(target)) fail("a target is not valid UTF-8");
  if (target.find_first_of("\r\n") != std::string::npos) fail("a target over several lines");
  if (chars(target) > cc::kToolTargetMaxChars) fail("a target over 200 characters");

  // A turn's transcript as the projection renders it, its lines repeated.
  std::string transcript;
  for (std::size_t r = 0; r <= repeats; ++r) {
    if (!whole.empty()) cc::append_user_line(transcript, whole);
    for (std::size_t i = 1; i < pieces.size(); ++i) {
      const std::string& item = pieces[i];
      switch (item.empty() ? 0 : static_cast<unsigned char>(item.front()) % 3) {
        case 0: cc::append_assistant_line(transcript, item); break;
        case 1: cc::append_tool_call_line(transcript, item, cc::shape_tool_target(key, item), "(ok)"); break;
        default: {
          const std::size_t split = item.find('|');
          const std::string label = item.substr(0, split);
          cc::append_harness_note_line(transcript, label, split == std::string::npos ? "" : item.substr(split + 1));
        }
      }
    }
  }
  check_cut(transcript, cc::cap_rendered_turn(transcript), cc::kRenderedTurnByteLimit, cc::kTurnTruncationMarker, true);
  return 0;
}
