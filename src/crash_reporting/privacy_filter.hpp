// What a crash report may carry: the before-send filter strips an event down to a few fixed
// fields (two contexts, two tags, bare frame file names) and the credential scrubber replaces
// credential-like text with "[REDACTED]". The filter never drops an event.
#pragma once

#include <string>
#include <string_view>

#include "crash_reporting/event.hpp"

namespace ow::crash_reporting {

inline constexpr std::string_view kRedacted = "[REDACTED]";

// Replaces every match of the six credential patterns (Anthropic, OpenAI, bearer, AWS access
// key id, GitHub and Google keys), in that order; the input unchanged when none matches.
std::string scrub_credentials(std::string_view text);

// A frame keeps its bare file name, line, column, in-app flag, image address and context lines.
void scrub_frame(Frame& frame);

Event privacy_filter(Event event);

}  // namespace ow::crash_reporting
