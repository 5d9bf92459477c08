#include "daemon/subagent_launch/testing/launch_test_fixture.hpp"

namespace ow::daemon::subagent::testing {

LaunchFixture::LaunchFixture() : runtime_({.worker_threads = 2}) {}
LaunchFixture::~LaunchFixture() = default;

void LaunchFixture::SetUp() {
  history::set_session_capture_provider({});
  sessions_ = fs::canonical(tmp_.path()) / "sessions";
  history::testing::make_v1_session(sessions_);
  project_ = fs::canonical(tmp_.path()) / "project";
  global_ = fs::canonical(tmp_.path()) / "global";
  fs::create_directories(project_);
  fs::create_directories(global_);
  config_ = subagent_registry::testing::load_config(tree_);
  state::AppStateArgs args;
  args.context = state::SessionContext{history::testing::test_session_id(), project_, "untitled",
                                       base::Timestamp{1'700'000'000, 5}};
  args.sessions_root = sessions_;
  args.credential = std::make_shared<const std::string>("secret");
  args.selection.model = "tiny";
  args.config = config_;
  args.routing_catalog =
      std::make_shared<const model_routing::ModelRoutingCatalog>(model_routing::ModelRoutingCatalog::from_config(config_, 1));
  state::AppStateEffects effects;
  effects.start_sync_authority = [](const core::SessionId&, rt::mpsc::Sender<core::DaemonEvent>) {
    return std::make_shared<sync::InertSyncAuthority>();
  };
  effects.environment = [](const char*) -> std::optional<std::string> { return std::nullopt; };
  effects.clock = clock_;
  auto built = state::new_with_context_and_routes(std::move(args), std::move(effects));
  app_ = std::move(built.state);
  events_.emplace(std::move(built.event_receiver));
  app_->agents_md.config_dir_override.set(global_);
  app_->session.session_state.with([&](core::DurableSessionState& s) { s.cwd = core::CwdStack(project_); });
  define("helper", "You help with {{ prompt }}.");
}

void LaunchFixture::define(const std::string& name, const std::string& body, const std::string& keys) {
  const fs::path file = project_ / ".ostrawind" / "subagents" / (name + ".md");
  fs::create_directories(file.parent_path());
  std::ofstream(file) << "---\nname: " << name << "\ndescription: d\n" << keys << "---\n" << body;
  std::ifstream in(file);
  const std::string text((std::istreambuf_iterator<char>(in)), {});
  auto parsed = subagent_registry::parse_subagent_definition(text, file.string());
  ASSERT_TRUE(parsed) << parsed.error().display();
  parsed->origin = services::DefinitionOrigin{
      services::DefinitionOrigin::Filesystem{*services::FilesystemOrigin::make(file)}};
  std::erase_if(definitions_, [&](const auto& d) { return d.name == name; });
  definitions_.push_back(std::move(*parsed));
  app_->services.subagent_registry.store(
      std::shared_ptr<const services::SubagentRegistry>(std::make_shared<services::InMemorySubagentRegistry>(definitions_)));
}

SubagentInput LaunchFixture::input(std::string prompt) const {
  SubagentInput in;
  in.subagent_type = "helper";
  in.prompt = std::move(prompt);
  return in;
}

std::expected<PreparedSubagentLaunch, SubagentPrepareError> LaunchFixture::prepare(SubagentInput in, std::size_t index,
                                                                                std::size_t count) {
  return runtime_.block_on(prepare_subagent_launch_at_ordinal_in_batch(
      std::move(in), index, count, std::make_shared<const core::ToolMap>(), {}, app_));
}

fs::path LaunchFixture::log_of(std::string_view handle) const {
  return jobs::subagent_log_path(sessions_, history::testing::test_session_id(), handle);
}

void LaunchFixture::write_subagent_log(std::string_view handle, std::vector<core::Message> messages, bool v1) {
  history::SessionHistorySlots slots;
  history::HistoryTx tx(history::HistoryTarget{history::HistoryTarget::Path{log_of(handle)}}, slots);
  if (v1) tx.state = app_;
  auto appended = runtime_.block_on(tx.append(std::move(messages)));
  ASSERT_TRUE(appended) << appended.error().display();
}

void LaunchFixture::write(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

}  // namespace ow::daemon::subagent::testing
