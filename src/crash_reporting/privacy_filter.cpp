#include "crash_reporting/privacy_filter.hpp"

#include <re2/re2.h>
#include <re2/set.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <memory>

namespace ow::crash_reporting {
namespace {

// Each open-ended run is greedy, and nothing anchors a match: a key inside a longer word goes.
constexpr std::array<std::string_view, 6> kPatterns = {
    R"(sk-ant-[A-Za-z0-9_\-]{20,})",
    R"(sk-[A-Za-z0-9]{20,})",
    R"([Bb]earer\s+[A-Za-z0-9._\-+=]{20,})",
    R"(AKIA[A-Z0-9]{16})",
    R"(gh[psuor]_[A-Za-z0-9]{36})",
    R"(AIza[A-Za-z0-9_\-]{35})",
};

[[noreturn]] void die(const char* text) {
  std::fprintf(stderr, "%s\n", text);
  std::abort();
}

struct CompiledPatterns {
  RE2::Set set{RE2::Options(), RE2::UNANCHORED};
  std::array<std::unique_ptr<RE2>, kPatterns.size()> each;

  CompiledPatterns() {
    for (std::string_view pattern : kPatterns)
      if (set.Add(pattern, nullptr) < 0) die("credential regex patterns must compile");
    if (!set.Compile()) die("credential regex patterns must compile");
    for (std::size_t i = 0; i < kPatterns.size(); ++i) {
      each[i] = std::make_unique<RE2>(kPatterns[i]);
      if (!each[i]->ok()) die("pattern must compile (already validated)");
    }
  }
};

const CompiledPatterns& patterns() {
  static const CompiledPatterns compiled;
  return compiled;
}

void scrub_in_place(std::optional<std::string>& text) {
  if (text) *text = scrub_credentials(*text);
}

void scrub_names(Frame& frame) {
  scrub_in_place(frame.filename);
  scrub_in_place(frame.function);
  scrub_in_place(frame.module);
  scrub_in_place(frame.package);
}

bool has_separator(const std::optional<std::string>& text) {
  return text && text->find_first_of("/\\") != std::string::npos;
}

void filter_stacktrace(std::optional<Stacktrace>& stacktrace) {
  if (!stacktrace) return;
  stacktrace->registers.clear();
  for (Frame& frame : stacktrace->frames) scrub_frame(frame);
}

void scrub_stacktrace_text(std::optional<Stacktrace>& stacktrace) {
  if (!stacktrace) return;
  for (Frame& frame : stacktrace->frames) scrub_names(frame);
}

}  // namespace

std::string scrub_credentials(std::string_view text) {
  const CompiledPatterns& compiled = patterns();
  std::vector<int> matched;
  const re2::StringPiece input(text.data(), text.size());
  if (!compiled.set.Match(input, &matched)) return std::string(text);
  std::sort(matched.begin(), matched.end());
  std::string out(text);
  for (int index : matched) RE2::GlobalReplace(&out, *compiled.each[static_cast<std::size_t>(index)], "[REDACTED]");
  return out;
}

void scrub_frame(Frame& frame) {
  frame.abs_path.reset();
  frame.instruction_addr.reset();
  frame.symbol_addr.reset();
  frame.symbol.reset();
  frame.vars.clear();
  if (frame.filename) {
    const std::size_t cut = frame.filename->find_last_of("/\\");
    if (cut != std::string::npos) frame.filename = frame.filename->substr(cut + 1);
  }
  if (has_separator(frame.function)) frame.function.reset();
  if (has_separator(frame.module)) frame.module.reset();
  if (has_separator(frame.package)) frame.package.reset();
}

Event privacy_filter(Event event) {
  event.user.reset();
  event.server_name.reset();
  event.request.reset();
  event.breadcrumbs.clear();
  event.debug_meta.reset();
  event.modules.clear();
  event.extra.clear();
  event.fingerprint = kDefaultFingerprint;
  event.culprit.reset();
  event.dist.reset();
  event.transaction.reset();
  event.template_name.reset();
  event.logger.reset();

  std::erase_if(event.contexts, [](const auto& entry) { return entry.first != "os" && entry.first != "device"; });
  if (auto os = event.contexts.find("os"); os != event.contexts.end() && os->second.type == "os") {
    boost::json::object kept;
    if (const auto* name = os->second.fields.if_contains("name")) kept["name"] = *name;
    os->second.fields = std::move(kept);
  }
  if (auto device = event.contexts.find("device"); device != event.contexts.end() && device->second.type == "device") {
    boost::json::object kept;
    if (const auto* arch = device->second.fields.if_contains("arch")) kept["arch"] = *arch;
    device->second.fields = std::move(kept);
  }
  std::erase_if(event.tags, [](const auto& entry) {
    return entry.first != "component" && entry.first != "ostrawind.installation_id";
  });
  if (event.sdk) event.sdk = Sdk{event.sdk->name, event.sdk->version, {}, {}};

  filter_stacktrace(event.stacktrace);
  for (Exception& exception : event.exceptions) {
    exception.mechanism.reset();
    filter_stacktrace(exception.stacktrace);
    filter_stacktrace(exception.raw_stacktrace);
  }
  for (Thread& thread : event.threads) {
    filter_stacktrace(thread.stacktrace);
    filter_stacktrace(thread.raw_stacktrace);
  }

  scrub_in_place(event.message);
  if (event.logentry) {
    event.logentry->message = scrub_credentials(event.logentry->message);
    for (boost::json::value& param : event.logentry->params)
      if (param.is_string()) {
        const boost::json::string& text = param.get_string();
        param = scrub_credentials(std::string_view(text.data(), text.size()));
      }
  }
  scrub_in_place(event.culprit);
  scrub_stacktrace_text(event.stacktrace);
  for (Exception& exception : event.exceptions) {
    scrub_in_place(exception.value);
    scrub_stacktrace_text(exception.stacktrace);
    scrub_stacktrace_text(exception.raw_stacktrace);
  }
  for (Thread& thread : event.threads) {
    scrub_stacktrace_text(thread.stacktrace);
    scrub_stacktrace_text(thread.raw_stacktrace);
  }
  return event;
}

}  // namespace ow::crash_reporting
