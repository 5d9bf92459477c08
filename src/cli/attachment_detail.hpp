// Shared by attachment_calls.cpp and attachment_dispatch.cpp: the log target, the deadline and
// the one-shot runtime every daemon call runs on, and the calls the dispatch makes outside the
// public header. Not for use outside src/cli.
#pragma once

#include <chrono>
#include <cstdio>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "core/ids/session_record.hpp"
#include "rt/runtime.hpp"
#include "rt/task.hpp"
#include "rt/timeout.hpp"

namespace ow::cli::attachment_detail {

inline constexpr std::string_view kTarget = "ostrawind_cli::attachment_dispatch";
inline constexpr std::chrono::seconds kCallDeadline{10};
inline constexpr std::string_view kNewHint = "You can start another session in this directory with `ostrawind new`.";

// Every one-shot daemon call gets a runtime of its own, dropped after it.
std::expected<std::unique_ptr<rt::Runtime>, std::string> one_shot_runtime();

// The deadline wrapper: the call's result, or Elapsed when the timer won (the call abandoned).
template <class T>
std::expected<T, rt::Elapsed> run_with_deadline(rt::Runtime& runtime, std::chrono::nanoseconds deadline, rt::Task<T> call) {
  return runtime.block_on(rt::timeout(std::chrono::duration_cast<rt::Duration>(deadline), std::move(call)));
}

bool write_stream(FILE* stream, std::string_view text);

// The `--no-attach` first prompt; any failure is a warning, never the command's.
void submit_first_prompt(const core::SessionRecord& record, const std::string& prompt);

}  // namespace ow::cli::attachment_detail
