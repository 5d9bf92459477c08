// The pre-tokenisers of the two encodings: where the split patterns of cl100k_base and
// o200k_base end the piece that starts at a position. Written by hand over code points (the
// patterns' `\s+(?!\S)` is beyond RE2): each tries its pattern's alternatives in order at the
// position, as a backtracking matcher would, with general categories from utf8proc and `\s` as
// Unicode White_Space. A byte that is not part of valid UTF-8 is a piece of its own.
#pragma once

#include <cstddef>
#include <string_view>

namespace ow::compaction_core {

enum class SplitPattern { cl100k, o200k };

// The end of the piece that starts at `at` (< text.size()); `text` is one stretch between
// special tokens, whose end the patterns' look-ahead sees as the end of the text.
std::size_t piece_end(SplitPattern pattern, std::string_view text, std::size_t at);

}  // namespace ow::compaction_core
