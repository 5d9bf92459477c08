// HistoryError: the error of every operation of the daemon's history module, and
// NativeHistoryCorruption, the record of a damaged log that holds provider-native values
// (session resume tells it apart from every other load failure).
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <variant>

#include "base/file_ops.hpp"
#include "base/record/read_error.hpp"
#include "rt/task.hpp"

namespace ow::daemon::history {

struct NativeHistoryCorruption {
  std::filesystem::path path;   // not shown
  std::string reason;
  std::uint64_t ordinal = 0;    // v1: the record's index; legacy: the value's position from 0
  std::uint64_t line = 0;       // 1-based
  // "native history corruption at ordinal {ordinal} (line {line}): {reason}"
  std::string display() const;
  friend bool operator==(const NativeHistoryCorruption&, const NativeHistoryCorruption&) = default;
};

struct HistoryError {
  struct AttachmentCapture {
    std::filesystem::path path;
    base::FileError cause;   // shown by its operating-system text
    friend bool operator==(const AttachmentCapture&, const AttachmentCapture&) = default;
  };
  struct Io {
    std::filesystem::path path;
    base::FileError error;   // shown by its operating-system text
    friend bool operator==(const Io&, const Io&) = default;
  };
  struct Rename {
    std::filesystem::path from;
    std::filesystem::path to;
    base::FileError error;
    friend bool operator==(const Rename&, const Rename&) = default;
  };
  struct Serialize {
    std::string error;
    friend bool operator==(const Serialize&, const Serialize&) = default;
  };
  struct Deserialize {
    std::string error;
    friend bool operator==(const Deserialize&, const Deserialize&) = default;
  };
  struct StrictParse {
    std::filesystem::path path;
    std::uint64_t line = 0;
    rl::ReadError error;
    friend bool operator==(const StrictParse&, const StrictParse&) = default;
  };
  struct NativeCorruption {
    NativeHistoryCorruption corruption;
    friend bool operator==(const NativeCorruption&, const NativeCorruption&) = default;
  };
  struct Blocking {
    std::string text;
    friend bool operator==(const Blocking&, const Blocking&) = default;
  };
  struct DebugGate {
    std::string text;
    friend bool operator==(const DebugGate&, const DebugGate&) = default;
  };

  std::variant<AttachmentCapture, Io, Rename, Serialize, Deserialize, StrictParse, NativeCorruption, Blocking, DebugGate>
      value;

  template <class Case>
    requires std::is_constructible_v<decltype(value), Case&&> && (!std::is_same_v<std::decay_t<Case>, HistoryError>)
  HistoryError(Case&& c) : value(std::forward<Case>(c)) {}   // NOLINT: cases convert implicitly

  static HistoryError io(std::filesystem::path path, base::FileError error);
  static HistoryError blocking(std::string text);

  template <class Case>
  const Case* as() const {
    return std::get_if<Case>(&value);
  }

  std::string display() const;
  friend bool operator==(const HistoryError&, const HistoryError&) = default;
};

template <class T>
using Result = std::expected<T, HistoryError>;

// The failure of a blocking task as Blocking with the failure's own text.
HistoryError map_join_error(const rt::JoinError& error);

}  // namespace ow::daemon::history
