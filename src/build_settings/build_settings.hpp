// Values fixed when the program is built (CMake cache settings, see CMakeLists.txt here), one
// accessor each. The product answers the built-in values and reads no override from anywhere;
// the test build ostrawind-e2e answers OW_E2E_<NAME> when it is set and not empty.
#pragma once

#include <string_view>

namespace ow::build_settings {

// The hosts of the hosted search services behind web_search, without a trailing slash.
std::string_view web_search_brave_url();
std::string_view web_search_tavily_url();
std::string_view web_search_exa_url();
std::string_view web_search_kagi_url();
std::string_view web_search_parallel_url();
std::string_view web_search_you_url();

// The host of the typesafe decision backend, without a trailing slash.
std::string_view decision_typesafe_url();
// The origin the configurator's Neuralwatt decision preset stores as a `systemone` base URL.
std::string_view decision_neuralwatt_url();

// The Kimi Code account server (its origin, no trailing slash) and the OAuth client identifier
// the account logins and refreshes use. Empty unless the build sets them: a build without an
// auth host serves stored tokens while they are current and asks for a login after that.
std::string_view kimi_auth_host_url();
std::string_view kimi_client_id();
// The Codex account server's issuer, the OAuth client id of its logins and refreshes, and the
// namespaced claim URL of its ID tokens. Empty unless the build sets them: a build without an
// issuer serves stored tokens while they are current and asks for a login after that.
std::string_view codex_issuer_url();
std::string_view codex_client_id();
std::string_view codex_claim_url();

// The pages `plugin-dev` shows: where to get esbuild, extism-js and Binaryen, and cosign's
// Sigstore documentation.
std::string_view plugin_dev_esbuild_page();
std::string_view plugin_dev_extism_js_page();
std::string_view plugin_dev_binaryen_page();
std::string_view plugin_dev_sigstore_docs();

// The configurator's two help addresses and three provider sign-up pages; empty: not shown.
std::string_view configurator_docs_url();
std::string_view configurator_chat_url();
std::string_view configurator_deepinfra_signup_url();
std::string_view configurator_glm_signup_url();
std::string_view configurator_codex_signup_url();

// Empty in the product. In the test build, a file whose presence makes every commit of a plugin
// publication fail with the file's text, so a test sees what a failed commit leaves.
std::string_view plugin_commit_failure_file();
// Empty in the product. In the test build, the endpoint native-compaction eligibility compares a
// Codex provider's URL with instead of its preset's, so a local fake can be eligible.
std::string_view native_preset_url();
std::string_view plugin_http_admission_closed();
std::string_view plugin_http_stream_idle_ms();
// Empty in the product. In the test build, a file whose presence holds each durable plugin
// card before its write begins, so a test sees a shutdown with a card write still on its way.
std::string_view plugin_card_write_hold_file();
// Empty in the product. In the test build, a file whose presence makes a context clear's
// re-instantiation of each plugin named on one of its lines fail.
std::string_view plugin_clear_failure_file();
// The trusted-root JSON file that signed plugin packages are verified against instead of the
// built-in public-good root; empty (the built-in root) unless the build sets it.
std::string_view plugin_trust_root_file();
// Empty in the product. In the test build, the delay in milliseconds of every automatic restart
// of a shell service, so a test walks the restart limit without waiting seconds.
std::string_view service_backoff_override_ms();
// Empty in the product. In the test build, the daemon's liveness watchdog tick in milliseconds
// (the product's is 10 s), and a time in milliseconds for which the daemon parks every runtime
// worker once after it started, so a test sees the watchdog report a stalled runtime.
std::string_view liveness_tick_ms();
std::string_view park_runtime_ms();
// The crash-report endpoint's host (with ":port" when not 443), and the projects of the front
// end's and the daemon's reports.
std::string_view crash_report_host();
std::string_view crash_report_tui_project();
std::string_view crash_report_daemon_project();
// Empty in the product. In the test build, "tui" makes the interface throw in its first frame,
// so a test sees the panic path end to end.
std::string_view test_panic();
// The feedback endpoint's host and project.
std::string_view feedback_report_host();
std::string_view feedback_report_project();
// The Copilot CLI's release download origin and the SHA-256 of its pinned archive; both empty
// unless the build sets them, and then nothing is downloaded.
std::string_view copilot_release_host();
std::string_view copilot_pin_sha256();

// The update feed's base URL (HTTPS, no path, no trailing slash) and the minisign public key
// (its two-line text) that must sign the feed; both empty unless the build sets them. With an
// empty URL every update request fails its URL check before anything is sent.
std::string_view update_feed_url();
std::string_view update_public_key();
// The team identifier a new executable's code signature must carry (`codesign`); empty: the
// signature test is skipped.
std::string_view update_codesign_team_id();

}  // namespace ow::build_settings
