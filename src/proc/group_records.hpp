// Process groups that must not outlive their owner even when the owner is killed outright: one
// small file per group in a directory of the owner's (a session's), written when the group's
// leader is started and removed once the group has been ended. Whoever owns the directory next
// (the resumed session, the sweep of dead daemons' records) ends the groups still recorded.
//
// A group id can be taken again once every member of the group has gone, so a record alone is no
// licence to signal. A group is ended only while its members still sit in the recorded session
// and every one of them is an orphan: its parent is in the group too, or outside that session (init
// or a subreaper adopted it). A group some live process of the session still parents, the
// owner's or anybody's, is left alone.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace ow::proc {

// The directory of a session's records, below the session directory.
inline constexpr std::string_view kGroupRecordsDirName = "__process_groups";
std::filesystem::path group_records_dir(const std::filesystem::path& session_dir);

// The record of one group; removes its file when dropped (a missing file is fine).
class GroupRecord {
 public:
  GroupRecord() = default;
  GroupRecord(GroupRecord&& other) noexcept : path_(std::move(other.path_)) { other.path_.clear(); }
  GroupRecord& operator=(GroupRecord&& other) noexcept;
  GroupRecord(const GroupRecord&) = delete;
  GroupRecord& operator=(const GroupRecord&) = delete;
  ~GroupRecord() { forget(); }

  // Writes `<dir>/<pgid>` naming the session of the group's leader (so call it while the leader
  // runs). An error text when the directory or the file cannot be made or the leader is
  // already gone; the group then goes unrecorded.
  static std::expected<GroupRecord, std::string> write(const std::filesystem::path& dir, pid_t pgid);

  const std::filesystem::path& path() const { return path_; }
  void forget();

 private:
  explicit GroupRecord(std::filesystem::path path) : path_(std::move(path)) {}
  std::filesystem::path path_;
};

struct GroupSweep {
  std::size_t ended = 0;     // groups signalled with SIGKILL
  std::size_t left = 0;      // groups a live process of their session still parents: kept
  std::size_t removed = 0;   // records removed: the groups ended, gone, or the file unreadable
};

// Ends the orphaned groups recorded in `dir` and removes their records; the record of a group
// that is not orphaned stays. Blocks on /proc and the file system. A missing directory is an
// empty sweep.
GroupSweep end_recorded_groups(const std::filesystem::path& dir);

// Fields 4 to 6 of a /proc/<pid>/stat text (parent, group, session), counted after the last ')'.
struct StatIds {
  pid_t ppid = 0;
  pid_t pgrp = 0;
  pid_t session = 0;
};
std::optional<StatIds> parse_stat_ids(std::string_view stat);

}  // namespace ow::proc
