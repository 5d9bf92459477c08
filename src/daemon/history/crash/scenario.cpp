#include "daemon/history/crash/scenario.hpp"

#include <fcntl.h>

#include <regex>

#include "base/file_ops.hpp"
#include "base/fs_seam.hpp"
#include "base/record/api.hpp"
#include "daemon/history/history_tx.hpp"
#include "daemon/history/in_process_state.hpp"
#include "daemon/history/load.hpp"
#include "daemon/history/atomic_files.hpp"
#include "daemon/history/paths.hpp"
#include "rt/runtime.hpp"
#include "session_history/reader.hpp"
#include "session_history/store.hpp"

namespace ow::daemon::history::crash {

namespace fs = std::filesystem;

core::Message numbered(std::uint64_t n, bool image) {
  const core::PromptId prompt = *core::PromptId::parse("0190a4b2-7c3d-7e8f-9a0b-1c2d3e4f5a6b");
  const rl::Timestamp at{1700000000, 0};
  const std::string name = "n=" + std::to_string(n);
  if (image) {
    std::vector<std::uint8_t> bytes(64 + n % 64, static_cast<std::uint8_t>(n));
    const auto size = bytes.size();
    return {core::Message::ImageReference{name + ".png", "image/png", rl::Bytes{std::move(bytes)}, size, prompt, at}};
  }
  return {core::Message::User{name + " " + std::string(200, 'x'), prompt, core::MessageUserKind::human, at}};
}

std::optional<std::uint64_t> number_of(const core::Message& message) {
  std::string_view text;
  if (const auto* user = std::get_if<core::Message::User>(&message.value)) text = user->content;
  if (const auto* image = std::get_if<core::Message::ImageReference>(&message.value)) text = image->path;
  if (!text.starts_with("n=")) return std::nullopt;
  std::uint64_t n = 0;
  std::size_t i = 2;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) n = n * 10 + static_cast<std::uint64_t>(text[i] - '0');
  if (i == 2) return std::nullopt;
  return n;
}

namespace {

SessionCapture scenario_capture() {
  return {"build", "model-x", std::make_shared<core::CredentialInventory>(),
          *core::SyncLineageId::parse("AAAAAAAAAAAAAAAAAAAAAA")};
}

struct Run {
  fs::path sessions_dir;
  ScenarioHooks* hooks;
  std::shared_ptr<InProcessHistoryState> state;
  std::uint64_t next = 0;

  HistoryTx tx() const { return HistoryTx::for_state(state); }
};

// Appends messages run->next.. (an image where `images` says so); the run outlives the call.
// With `with_usage` the usage side file is replaced too (a cache: renamed, never synced).
rt::Task<std::optional<std::string>> append(Run* run, std::vector<bool> images, bool expect_ok, bool with_usage = true) {
  std::vector<core::Message> batch;
  for (std::size_t i = 0; i < images.size(); ++i) batch.push_back(numbered(run->next + i, images[i]));
  std::optional<usage::UsageSnapshot> usage;
  if (with_usage) usage = usage::UsageSnapshot{static_cast<std::uint32_t>(1000 + run->next), 10};
  const HistoryTx tx = run->tx();
  auto r = co_await tx.append(std::move(batch), usage);
  if (r.has_value() != expect_ok)
    co_return r ? std::string("append succeeded where it had to fail") : r.error().display();
  if (r) {
    run->next += images.size();
    run->hooks->acknowledged(run->next);
  }
  co_return std::nullopt;
}

rt::Task<std::optional<std::string>> scenario(Run run) {
  const auto roots = session_history::SessionStoreRoots::from_legacy_dir(run.sessions_dir);
  auto created = roots.create_v1_session(crash_session_id(), {1700000000, 0});
  if (!created) co_return created.error().display();
  const fs::path log = log_path(*created);

  // Named batches: a braced temporary inside co_await is destroyed twice by gcc 12.
  const std::vector<bool> one{false}, three_with_image{false, true, false}, two{false, false}, image{true};
  // The creating append alone: nothing else syncs the directory before it is acknowledged.
  if (auto e = co_await append(&run, one, true, false)) co_return e;
  if (auto e = co_await append(&run, three_with_image, true)) co_return e;

  // A crash in the middle of a write leaves half a line behind.
  const std::string half = R"({"index":4,"lineage":"AAAA)";
  const int fd = base::file_system().open(log.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0);
  if (fd < 0) co_return std::string("cannot open the log");
  base::UniqueFd file(fd);
  (void)base::write_all(fd, std::span(reinterpret_cast<const std::uint8_t*>(half.data()), half.size()), log);
  file = base::UniqueFd();

  // As a resuming daemon: load (cutting the torn tail) and start from what was loaded.
  auto loaded = load_history(*created);
  if (!loaded) co_return loaded.error().display();
  run.state->history_slots().messages->set(*loaded);

  if (auto e = co_await append(&run, two, true)) co_return e;
  run.hooks->fail_next_log_write();
  if (auto e = co_await append(&run, one, false)) co_return e;
  std::vector<core::Message> current = run.state->history_slots().messages->get().messages();
  const HistoryTx tx = run.tx();
  if (auto r = co_await tx.rewrite(std::move(current)); !r) co_return r.error().display();
  if (auto e = co_await append(&run, image, true)) co_return e;
  co_return std::nullopt;
}

}  // namespace

std::optional<std::string> run_fixed_scenario(const fs::path& sessions_dir, ScenarioHooks& hooks) {
  Run run{sessions_dir, &hooks,
          std::make_shared<InProcessHistoryState>(sessions_dir, crash_session_id(), scenario_capture()), 0};
  rt::Runtime runtime({.worker_threads = 1});
  return runtime.block_on(scenario(std::move(run)));
}

Verdict verify_session(const fs::path& sessions_dir) {
  Verdict v;
  const fs::path dir = resolve_session_dir(sessions_dir, crash_session_id());
  const fs::path log = log_path(dir);
  std::string before;
  if (fs::exists(log)) {
    auto bytes = base::read_file_nofollow(log);
    if (!bytes) {
      v.error = bytes.error().display();
      return v;
    }
    before = std::move(*bytes);
  }
  v.torn_tail_seen = !before.empty() && before.back() != '\n';

  auto loaded = load_history(dir);
  if (!loaded) {
    v.error = loaded.error().display();
    return v;
  }
  v.reopened = true;
  v.messages = loaded->size();
  for (std::uint64_t i = 0; i < loaded->size(); ++i) {
    if (number_of((*loaded)[i]) != i) {
      v.error = "message " + std::to_string(i) + " is out of sequence";
      return v;
    }
  }
  if (v.torn_tail_seen) {
    const std::string after = fs::exists(log) ? *base::read_file_nofollow(log) : std::string();
    v.tail_cut = after == before.substr(0, complete_prefix_length(before));
    if (!v.tail_cut) v.error = "the torn tail was not cut to the complete prefix";
  }
  if (!SessionLogFormat::detect(dir).is_v1()) return v;
  auto records = session_history::read_v1_history(log);
  if (!records) {
    if (!records.error().as<session_history::SessionHistoryError::HistoryUnavailable>()) v.error = records.error().display();
    return v;
  }
  static const std::regex available(R"re("availability":"available","artifact_id":"([A-Za-z0-9_-]{22})")re");
  for (const auto& record : records->records) {
    const std::string payload = rl::to_json(record.public_payload);
    for (auto it = std::sregex_iterator(payload.begin(), payload.end(), available); it != std::sregex_iterator(); ++it)
      if (!fs::exists(dir / "attachments" / ((*it)[1].str() + ".bin"))) ++v.missing_attachments;
  }
  return v;
}

}  // namespace ow::daemon::history::crash
