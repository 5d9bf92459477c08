// Fuzzes the input decoder. The first byte picks how the rest is cut into reads and which
// reply is slipped in; the rest is what the terminal sent. Checked: no crash; cutting the
// bytes into reads changes nothing; a reply put between two items adds one reply and no
// event; what is held for unfinished sequences stays bounded.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "tui_kit/input_decoder.hpp"

namespace {

using ow::tui::Event;
using ow::tui::InputDecoder;
using ow::tui::InternalReply;

struct Decoded {
  std::vector<Event> events;
  std::vector<InternalReply> replies;
};

void drain(InputDecoder& decoder, Decoded& out) {
  while (auto e = decoder.next()) out.events.push_back(std::move(*e));
  while (auto r = decoder.next_reply()) out.replies.push_back(std::move(*r));
}

void check_bounded(const InputDecoder& decoder) {
  if (decoder.buffered_bytes() > InputDecoder::kMaxStringPrefix + InputDecoder::kMaxCsiBytes + 8) std::abort();
}

constexpr std::string_view kReplies[] = {
    "\x1b]11;rgb:0000/0000/0000\x07",
    "\x1b]11;rgb:ffff/ffff/ffff\x1b\\",
    "\x1b[?7u",
    "\x1b[?62;22c",
    "\x1b[12;40R",  // with a cursor report expected
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const unsigned seed = data[0];
  const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);

  Decoded whole;
  {
    InputDecoder decoder;
    decoder.feed(input, false);
    drain(decoder, whole);
  }

  // Reads of 1 to 16 bytes, all but the last with more_available.
  Decoded split;
  {
    InputDecoder decoder;
    std::uint32_t state = seed * 2654435761u + 1;
    std::size_t at = 0;
    while (at < input.size()) {
      state = state * 1103515245u + 12345u;
      const std::size_t n = 1 + (state >> 16) % 16;
      decoder.feed(input.substr(at, n), true);
      check_bounded(decoder);
      drain(decoder, split);
      at += n;
    }
    decoder.feed({}, false);
    drain(decoder, split);
  }
  if (split.events != whole.events || split.replies != whole.replies) std::abort();

  // A reply slipped in where the decoder has nothing unfinished.
  {
    const std::size_t cut = input.empty() ? 0 : (seed * 7919u) % (input.size() + 1);
    const std::string_view reply = kReplies[seed % std::size(kReplies)];
    InputDecoder decoder;
    Decoded with_reply;
    decoder.feed(input.substr(0, cut), true);
    if (decoder.idle()) {
      drain(decoder, with_reply);
      if (reply.back() == 'R') decoder.expect_cursor_report();
      decoder.feed(reply, true);
      drain(decoder, with_reply);
      decoder.feed(input.substr(cut), false);
      drain(decoder, with_reply);
      if (with_reply.events != whole.events || with_reply.replies.size() != whole.replies.size() + 1) std::abort();
    }
  }
  return 0;
}
