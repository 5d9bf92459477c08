#include "lsp/error.hpp"

#include <string>

namespace ow::lsp {

namespace {

// `whole` units and a fraction of `fraction_digits` digits, trailing zeros dropped.
std::string with_fraction(std::uint64_t whole, std::uint64_t fraction, int fraction_digits, std::string_view unit) {
  std::string out = std::to_string(whole);
  if (fraction != 0) {
    std::string digits = std::to_string(fraction);
    digits.insert(0, static_cast<std::size_t>(fraction_digits) - digits.size(), '0');
    while (!digits.empty() && digits.back() == '0') digits.pop_back();
    out += '.';
    out += digits;
  }
  out += unit;
  return out;
}

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};

}  // namespace

std::string compact_duration(std::chrono::nanoseconds duration) {
  const auto ns = static_cast<std::uint64_t>(duration.count() < 0 ? 0 : duration.count());
  if (ns >= 1'000'000'000) return with_fraction(ns / 1'000'000'000, ns % 1'000'000'000, 9, "s");
  if (ns >= 1'000'000) return with_fraction(ns / 1'000'000, ns % 1'000'000, 6, "ms");
  if (ns >= 1'000) return with_fraction(ns / 1'000, ns % 1'000, 3, "\u00b5s");
  return std::to_string(ns) + "ns";
}

LspErrorBox::LspErrorBox(LspError e) : error(std::make_unique<LspError>(std::move(e))) {}
LspErrorBox::LspErrorBox(const LspErrorBox& other) : error(std::make_unique<LspError>(*other.error)) {}
LspErrorBox& LspErrorBox::operator=(const LspErrorBox& other) {
  if (this != &other) error = std::make_unique<LspError>(*other.error);
  return *this;
}
LspErrorBox::~LspErrorBox() = default;
bool operator==(const LspErrorBox& a, const LspErrorBox& b) {
  if (!a.error || !b.error) return a.error == b.error;
  return *a.error == *b.error;
}

std::string LspError::display() const {
  return std::visit(
      Overloaded{
          [](const Spawn& e) { return "language server process could not be spawned: " + e.text; },
          [](const Exited& e) { return "language server process exited: " + e.text; },
          [](const Timeout& e) { return "language server request timed out after " + compact_duration(e.after); },
          [](const Cancelled&) { return std::string("language server request was cancelled"); },
          [](const Protocol& e) { return "language server protocol error: " + e.text; },
          [](const ServerError& e) {
            return "language server returned error " + std::to_string(e.code) + ": " + e.message;
          },
          [](const Unsupported& e) {
            return "language server `" + e.server_id + "` does not support `" + e.method + "`: " + e.message;
          },
          [](const ContentModified&) { return std::string("language server returned CONTENT_MODIFIED"); },
          [](const Other& e) { return e.message; },
          [](const InvalidPosition& e) { return "invalid position: " + e.text; },
          [](const InvalidWorkspaceEdit& e) { return "invalid workspace edit: " + e.text; },
          [](const ClientRetiring&) { return std::string("language server client is retiring"); },
          [](const Initialization& e) { return "language server initialization failed: " + e.message; },
          [](const DocumentCleanup& e) {
            return "language server document cleanup failed: " + e.underlying.get().display();
          },
          [](const NegativeCached& e) { return "language server negative-cached until " + e.until + ": " + e.reason; },
          [](const PoolCapacity& e) {
            return "language server pool is at its cap of " + std::to_string(e.cap) +
                   " live server(s); too many roots are routed at once \u2014 retire or reload servers, or configure "
                   "daemon.lsp.idle_timeout_secs so idle ones are reclaimed";
          },
          [](const ShuttingDown&) { return std::string("language server pool is shutting down"); },
      },
      kind_);
}

}  // namespace ow::lsp
