// Locating a chunk's expected lines in a file. The model quotes lines with the typical drift of
// generated text, so after an exact pass three ever looser passes follow; the first pass that
// finds the lines wins, and within a pass the earliest position.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>

namespace ow::v4a {

// The index of the first line of the region of `lines` that matches `pattern`, searching from
// `start`; with `at_end_of_file` only the region ending at the last line is tried. Passes:
// exact; trailing white space ignored; surrounding white space ignored; surrounding white
// space ignored with typographic spaces, dashes and quotes read as their ASCII forms.
std::optional<std::size_t> seek_sequence(std::span<const std::string> lines, std::span<const std::string> pattern,
                                         std::size_t start, bool at_end_of_file);

}  // namespace ow::v4a
