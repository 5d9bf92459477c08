// The one error enumeration of the language-server client and pool. Every variant has a fixed
// English display text, which is what the tool shows and what the pool keeps.
#pragma once

#include <boost/json.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

namespace ow::lsp {

enum class InitializeFailureCause : std::uint8_t { rejected, timed_out, transport_lost };

struct InitializeFailure {
  InitializeFailureCause cause = InitializeFailureCause::transport_lost;
  std::optional<std::int64_t> code;   // of a rejection
  friend bool operator==(const InitializeFailure&, const InitializeFailure&) = default;
};

// "30s", "1.5s", "250ms", "12µs", "7ns".
std::string compact_duration(std::chrono::nanoseconds duration);

class LspError;

struct LspErrorBox {
  LspErrorBox(LspError error);
  LspErrorBox(const LspErrorBox& other);
  LspErrorBox(LspErrorBox&&) noexcept = default;
  LspErrorBox& operator=(const LspErrorBox& other);
  LspErrorBox& operator=(LspErrorBox&&) noexcept = default;
  ~LspErrorBox();
  const LspError& get() const { return *error; }
  std::unique_ptr<LspError> error;
  friend bool operator==(const LspErrorBox& a, const LspErrorBox& b);
};

class LspError {
 public:
  struct Spawn { std::string text; friend bool operator==(const Spawn&, const Spawn&) = default; };
  struct Exited { std::string text; friend bool operator==(const Exited&, const Exited&) = default; };
  struct Timeout { std::chrono::nanoseconds after{}; friend bool operator==(const Timeout&, const Timeout&) = default; };
  struct Cancelled { friend bool operator==(const Cancelled&, const Cancelled&) = default; };
  struct Protocol { std::string text; friend bool operator==(const Protocol&, const Protocol&) = default; };
  struct ServerError {
    std::string message;
    std::optional<boost::json::value> data;
    std::int64_t code = 0;
    friend bool operator==(const ServerError&, const ServerError&) = default;
  };
  struct Unsupported {
    std::string method;
    std::string server_id;
    std::string message;
    std::optional<boost::json::value> data;
    friend bool operator==(const Unsupported&, const Unsupported&) = default;
  };
  struct ContentModified { friend bool operator==(const ContentModified&, const ContentModified&) = default; };
  // A file no language server can take.
  struct Other {
    std::string file_label;                  // ".rs", or the file name
    std::string message;                     // the whole display text
    std::vector<std::string> missing_programs;
    friend bool operator==(const Other&, const Other&) = default;
  };
  struct InvalidPosition { std::string text; friend bool operator==(const InvalidPosition&, const InvalidPosition&) = default; };
  struct InvalidWorkspaceEdit {
    std::string text;
    friend bool operator==(const InvalidWorkspaceEdit&, const InvalidWorkspaceEdit&) = default;
  };
  struct ClientRetiring { friend bool operator==(const ClientRetiring&, const ClientRetiring&) = default; };
  struct Initialization {
    InitializeFailure cause;
    std::string message;
    friend bool operator==(const Initialization&, const Initialization&) = default;
  };
  struct DocumentCleanup {
    LspErrorBox underlying;
    friend bool operator==(const DocumentCleanup&, const DocumentCleanup&) = default;
  };
  struct NegativeCached {
    std::string until;
    std::string reason;
    friend bool operator==(const NegativeCached&, const NegativeCached&) = default;
  };
  struct PoolCapacity { std::uint64_t cap = 0; friend bool operator==(const PoolCapacity&, const PoolCapacity&) = default; };
  struct ShuttingDown { friend bool operator==(const ShuttingDown&, const ShuttingDown&) = default; };

  using Kind = std::variant<Spawn, Exited, Timeout, Cancelled, Protocol, ServerError, Unsupported, ContentModified,
                            Other, InvalidPosition, InvalidWorkspaceEdit, ClientRetiring, Initialization,
                            DocumentCleanup, NegativeCached, PoolCapacity, ShuttingDown>;

  template <typename K>
    requires(!std::is_same_v<std::remove_cvref_t<K>, LspError> && std::is_constructible_v<Kind, K &&>)
  LspError(K&& kind) : kind_(std::forward<K>(kind)) {}

  const Kind& kind() const { return kind_; }
  template <typename K>
  const K* as() const { return std::get_if<K>(&kind_); }

  std::string display() const;
  friend bool operator==(const LspError&, const LspError&) = default;

 private:
  Kind kind_;
};

}  // namespace ow::lsp
