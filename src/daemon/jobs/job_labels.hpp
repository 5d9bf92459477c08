// Handles and labels of background jobs: the registry-wide job limit, labels made from free
// text or given by the caller, and the random suffix of labelled handles.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace ow::daemon::jobs {

inline constexpr std::size_t kDefaultMaxJobs = 64;
inline constexpr std::string_view kMaxJobsVariable = "OSTRAWIND_TEST_MAX_JOBS";

// A positive unsigned decimal (an optional leading "+"), else 64.
std::size_t parse_max_jobs(std::optional<std::string_view> value);
// The limit of this process: read from the environment once, on first use.
std::size_t max_jobs();

// The first two words, lower-cased, every other character a hyphen, hyphens collapsed and
// trimmed, cut to 24 bytes; "task" when shorter than 2 bytes.
std::string slugify(std::string_view text);
// The trimmed label when it is 1 to 32 bytes of a-z, 0-9 and "-" and not only hyphens.
std::optional<std::string> normalize_job_label(std::string_view label);
// Four characters drawn uniformly from a-z and 0-9.
std::string random_handle_suffix();

// A sub-agent handle "{prefix}:{name}" that `is_taken` refuses nothing of: the requested name,
// else one of 32 words drawn from the handle words; when those are taken, "-2", "-3", ... on the
// name or on one more drawn word.
std::string generate_subagent_handle(std::string_view prefix, const std::optional<std::string>& requested,
                                     const std::function<bool(const std::string&)>& is_taken);

}  // namespace ow::daemon::jobs
