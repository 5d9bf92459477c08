// The small values that state deltas and the state snapshot carry: the working-directory
// stack, scratch pads and their write limits, flag modes, edit-format lock sources,
// conversation updates, git directories, tracked plans, file observations and the
// invalidation domains of the state read model.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/record/decl.hpp"
#include "core/state/todo_status.hpp"

namespace ow::core {

// The session's working-directory stack. Holds whatever paths it is given; the floor can
// never be popped.
class CwdStack {
 public:
  CwdStack() = default;
  explicit CwdStack(std::filesystem::path floor);

  void push(std::filesystem::path path);
  std::optional<std::filesystem::path> pop();
  const std::filesystem::path& current() const { return stack_.empty() ? floor_ : stack_.back(); }
  std::size_t depth() const { return stack_.size(); }
  const std::filesystem::path& floor() const { return floor_; }

  friend bool operator==(const CwdStack&, const CwdStack&) = default;

 private:
  std::filesystem::path floor_;
  std::vector<std::filesystem::path> stack_;
};

enum class ScratchPad { session, context };
OW_RL_DECLARE(ScratchPad);

inline constexpr std::size_t kScratchKeyMaxBytes = 256;
inline constexpr std::size_t kScratchValueMaxBytes = 65536;

// Checked where a scratch write is made, never when it is applied; the error is the message.
std::expected<void, std::string> validate_scratch_write(std::string_view key, const rl::Json& value);
// "." becomes "_dot_", so a skill name is one segment after a dotted key prefix.
std::string encode_skill_name_for_scratch_key(std::string_view skill_name);

enum class FlagMode { included, referenced };
OW_RL_DECLARE(FlagMode);

enum class LockSource { initial, post_compaction, model_switch };
OW_RL_DECLARE(LockSource);

// Whitespace runs collapsed to one space, ends trimmed.
std::string normalize_conversation_update_text(std::string_view text);

struct ConversationUpdateTextError {
  enum class Kind { empty, too_long };
  Kind kind = Kind::empty;
  std::size_t count = 0;   // characters of the normalised text, for too_long
  std::string display() const;
  friend bool operator==(const ConversationUpdateTextError&, const ConversationUpdateTextError&) = default;
};

// Normalised, 1 to 200 Unicode scalar values.
class ConversationUpdateText {
 public:
  static constexpr std::size_t kMaxChars = 200;
  ConversationUpdateText() = default;
  static std::expected<ConversationUpdateText, ConversationUpdateTextError> make(std::string_view text);
  // The reader's rule: normalise, refuse empty, cut (not refuse) past kMaxChars.
  static std::expected<ConversationUpdateText, ConversationUpdateTextError> read_lenient(std::string_view text);
  const std::string& as_str() const { return text_; }
  friend bool operator==(const ConversationUpdateText&, const ConversationUpdateText&) = default;

 private:
  explicit ConversationUpdateText(std::string t) : text_(std::move(t)) {}
  std::string text_;
};
OW_RL_DECLARE(ConversationUpdateText);

struct ConversationUpdateV1 {
  ConversationUpdateText text;
  rl::Timestamp emitted_at;
  friend bool operator==(const ConversationUpdateV1&, const ConversationUpdateV1&) = default;
};
OW_RL_DECLARE(ConversationUpdateV1);

enum class GitDirectoryV1Error { empty, not_absolute };
std::string_view display(GitDirectoryV1Error e);

// An absolute, non-empty path of a git directory.
class GitDirectoryV1 {
 public:
  GitDirectoryV1() = default;
  static std::expected<GitDirectoryV1, GitDirectoryV1Error> make(std::filesystem::path path);
  const std::filesystem::path& path() const { return path_; }
  friend bool operator==(const GitDirectoryV1&, const GitDirectoryV1&) = default;
  friend auto operator<=>(const GitDirectoryV1& a, const GitDirectoryV1& b) { return a.path_ <=> b.path_; }

 private:
  explicit GitDirectoryV1(std::filesystem::path p) : path_(std::move(p)) {}
  std::filesystem::path path_;
};
OW_RL_DECLARE(GitDirectoryV1);

struct TrackedPlanV1 {
  std::string name;
  std::string fingerprint;   // lower-case BLAKE3 hex of the file bytes
  friend bool operator==(const TrackedPlanV1&, const TrackedPlanV1&) = default;
};
OW_RL_DECLARE(TrackedPlanV1);

// The fingerprint a TrackedPlanV1 records for a plan file's bytes.
std::string plan_fingerprint(std::string_view file_bytes);

struct FileObservation {
  bool exists = false;
  std::optional<std::uint64_t> len;
  std::optional<std::int64_t> modified_unix_nanos;
  friend bool operator==(const FileObservation&, const FileObservation&) = default;
};
OW_RL_DECLARE(FileObservation);

// A transparent string, so that newer daemons can add domains older clients skip.
class SessionStateDomain {
 public:
  SessionStateDomain() = default;
  explicit SessionStateDomain(std::string text) : text_(std::move(text)) {}
  static SessionStateDomain source_control() { return SessionStateDomain("source_control"); }
  static SessionStateDomain adventurous_handoff() { return SessionStateDomain("adventurous_handoff"); }
  static SessionStateDomain conversation_updates() { return SessionStateDomain("conversation_updates"); }
  static SessionStateDomain cwd() { return SessionStateDomain("cwd"); }
  static SessionStateDomain env() { return SessionStateDomain("env"); }
  static SessionStateDomain flags() { return SessionStateDomain("flags"); }
  static SessionStateDomain goals() { return SessionStateDomain("goals"); }
  static SessionStateDomain todos() { return SessionStateDomain("todos"); }
  const std::string& as_str() const { return text_; }
  friend bool operator==(const SessionStateDomain&, const SessionStateDomain&) = default;

 private:
  std::string text_;
};
OW_RL_DECLARE(SessionStateDomain);

}  // namespace ow::core
