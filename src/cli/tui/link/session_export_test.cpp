#include "cli/tui/link/session_export.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>

#include "cli/tui/link/testing/link_testing.hpp"
#include "export_session/export_session.hpp"

namespace ow::cli::tui {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;

struct TempDir {
  fs::path path;
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "ow-session-export-XXXXXX").string();
    path = ::mkdtemp(pattern.data());
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

const core::SessionId kId = core::SessionId::parse("0k3a9z-amber").value();

bool has_export(const fs::path& dir) {
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    if (e.path().filename().string().starts_with("export-")) return true;
  }
  return false;
}

TEST(SessionExportJob, FailuresAreTextsAndWriteNothing) {
  TempDir tmp;
  struct Row {
    const char* name;
    fs::path sessions_dir;
    std::string starts_with;
  };
  const Row rows[] = {
      {"the sessions directory is gone", tmp.path / "renamed-away",
       "failed to resolve local sessions directory: No such file or directory (os error 2)"},
      // What the export itself refuses comes back as its own text.
      {"the session is not stored there", tmp.path, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto result = export_session_from_tui(row.sessions_dir, kId, "20270101-120000");
    ASSERT_FALSE(result);
    EXPECT_THAT(result.error(), StartsWith(row.starts_with));
    EXPECT_FALSE(result.error().empty());
    EXPECT_FALSE(has_export(tmp.path));
  }
  // The same failure the command line's export gives for that session.
  auto direct = export_session::run({kId, tmp.path / "x.html", tmp.path, false});
  ASSERT_FALSE(direct);
  EXPECT_EQ(export_session_from_tui(tmp.path, kId, "l").error(), direct.error());
}

TEST(SessionExportJob, TimeLabelIsLocalTimeToTheSecond) {
  const char* old = std::getenv("TZ");
  const std::string saved = old ? old : "";
  ::setenv("TZ", "UTC+2", 1);  // two hours behind UTC
  ::tzset();
  const auto at = std::chrono::system_clock::from_time_t(1'798'794'096);  // 2027-01-01 09:01:36 UTC
  EXPECT_EQ(export_time_label(at), "20270101-070136");
  if (old) {
    ::setenv("TZ", saved.c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();
}

TEST(SessionExportJob, AWorkerThatNeverReturnedSaysSo) {
  EXPECT_EQ(export_worker_failure(rt::JoinError{rt::JoinError::Kind::panicked, "boom", nullptr}),
            "export worker failed: task panicked: boom");
  EXPECT_THAT(export_worker_failure(rt::JoinError{}), StartsWith("export worker failed: "));
}

TEST(SessionExportJob, TheSpawnSendsTheFailureAsItsEvent) {
  TempDir tmp;
  testing::Link link(testing::dead_url());
  spawn_export_session(link.tasks(), kId, tmp.path / "renamed-away");
  auto event = link.next_event();
  ASSERT_TRUE(event);
  auto* exported = std::get_if<TuiExternalEvent::SessionExported>(&event->v);
  ASSERT_NE(exported, nullptr);
  EXPECT_TRUE(exported->is_error);
  EXPECT_THAT(exported->text, StartsWith("failed to resolve local sessions directory: "));
  link.handle(std::move(*event));
  const auto* note = link.state.cards.back().get_if<entry::SystemEvent>();
  ASSERT_NE(note, nullptr);
  EXPECT_EQ(note->event_type, NoteKind::failure);
  EXPECT_THAT(note->text, StartsWith("Session export failed: failed to resolve local sessions directory: "));
}

TEST(SessionExportJob, ASuccessIsTheExportEntryWithThePath) {
  testing::Link link(testing::dead_url());
  link.with_runtime = false;
  link.state.active_model = "gpt-5";
  link.handle(TuiExternalEvent::SessionExported{false, "/home/dev/sessions/export-x-1.html"});
  const auto* card = link.state.cards.back().get_if<entry::SessionExported>();
  ASSERT_NE(card, nullptr);
  EXPECT_EQ(card->path, "/home/dev/sessions/export-x-1.html");
  EXPECT_EQ(link.state.cards.metas().back().model, "gpt-5");
}

}  // namespace
}  // namespace ow::cli::tui
