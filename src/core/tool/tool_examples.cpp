// The fixed table of the built-in tools' worked input examples. Inputs are JSON text parsed
// per call, so every call returns new, independent values with the keys in table order.
#include <boost/json.hpp>

#include "core/tool/tool_definition.hpp"

namespace ow::core {
namespace {

struct Row {
  std::string_view tool;
  std::string_view label;
  std::string_view input;
};

constexpr Row kRows[] = {
    {"ask_user_question", "Ask one concise decision question",
     R"({"questions":[{"id":"approach","context":"We can take a minimal approach (smallest safe change) or a broader approach (address nearby related behavior). The minimal approach ships faster but may need a follow-up; the broader approach is more thorough but touches more code.","question":"Which implementation approach should I take?","mode":"single_select","allow_free_text":true,"options":[{"id":"minimal","label":"Minimal","description":"Make the smallest safe change."},{"id":"broader","label":"Broader","description":"Address nearby related behavior too."}]}]})"},
    {"ask_user_question", "Ask a multi-select question",
     R"({"questions":[{"id":"coverage","context":"The change touches several behaviors. Select every one that still needs test coverage before we finish; unselected behaviors are treated as already covered.","question":"Which behaviors need coverage?","mode":"multi_select","allow_free_text":true,"options":[{"id":"retry","label":"Retry handling","description":"Cover provider retry and backoff behavior."},{"id":"cancel","label":"Cancellation","description":"Cover mid-stream turn cancellation."}]}]})"},
    {"ask_user_question", "Ask a free-text question",
     R"({"questions":[{"id":"summary","context":"We will write a short summary of this work for the operator. Say what matters most so the summary leads with the right information.","question":"What should the summary emphasize?","mode":"text","allow_free_text":true}]})"},
    {"conversation_update", "Post a concise progress update",
     R"({"text":"The implementation is underway; validation is next."})"},
    {"decision_agent", "Judge text with one predicate, one choice, and one score question in a single call",
     R"({"input":"I have tried everything and my payouts still fail after three weeks. I am about to cancel my entire account.","questions":[{"name":"threatens_churn","type":"predicate","condition":"the customer threatens to cancel their account"},{"name":"team","type":"choice","prompt":"which team should handle this message","options":[{"name":"billing","description":"payments, invoicing, refunds"},{"name":"technical","description":"bugs, outages, integrations"}]},{"name":"severity","type":"score","prompt":"how severe is this issue","levels":[{"name":"minor","description":"cosmetic or easily worked around","value":1},{"name":"major","description":"blocks normal use","value":2},{"name":"critical","description":"urgent business impact","value":3}]}]})"},
    {"file_edit_search_replace", "Replace one unique occurrence",
     R"({"path":"src/example.rs","old_string":"old exact text","new_string":"new exact text"})"},
    {"file_edit_search_replace", "Replace every repeated occurrence at once",
     R"({"path":"docs/notes.md","old_string":"TODO","new_string":"DONE","replace_all":true})"},
    {"file_edit_search_replace", "Replace only the second occurrence",
     R"({"path":"docs/notes.md","old_string":"TODO","new_string":"DONE","occurrence":2})"},
    {"edit_plan", "Revise the active plan", R"({"old_string":"old exact plan text","new_string":"new exact plan text"})"},
    {"propose_goal", "Propose a session goal", R"({"summary":"Finish implementing the saved-session goal driver"})"},
    {"read_goal", "Read the active goal", R"({})"},
    {"complete_goal", "Mark the active goal complete", R"({"terminal_reason":"All acceptance criteria are met"})"},
    {"block_goal", "Mark the active goal blocked", R"({"terminal_reason":"Waiting on missing credentials"})"},
    {"compact_context", "Compact between plan steps and continue",
     R"({"directive":"Step 3 is complete. Re-read the remaining TODO list and continue with step 4."})"},
    {"compact_context", "Switch facet before compacting",
     R"({"directive":"Continue with the implementation steps.","facet":"execute"})"},
    {"resume_goal", "Resume the blocked goal within the agent-resume allowance", R"({})"},
    {"file_read", "Read a small file", R"({"path":"path/to/file.txt"})"},
    {"file_read", "Read a section by line range", R"({"path":"src/example.rs","offset":0,"limit":80})"},
    {"file_read_hashline", "Read a file with line hashes", R"({"path":"AGENTS.md"})"},
    {"file_read_hashline", "Read an anchored range with an output cap",
     R"({"path":"src/lib.rs","start":"12#ZPMQ","end":"24#VRWS","max_bytes":12000})"},
    {"file_edit_hashline", "Replace one line",
     R"({"path":"src/main.rs","edits":[{"op":"replace","start":"5#ZPMQ","lines":["replacement line"]}]})"},
    {"file_edit_hashline", "Insert before and delete in one batch",
     R"({"path":"src/lib.rs","edits":[{"op":"insert_before","anchor":"3#VRWS","lines":["// new comment"]},{"op":"delete","start":"7#NKTX"}]})"},
    {"file_write", "Write a project file", R"({"path":"tmp/example.txt","content":"example contents\n"})"},
    {"flag_important", "Reference an important file", R"({"path":"src/example.rs","mode":"referenced"})"},
    {"lsp", "Find where a symbol is defined",
     R"({"action":"definition","file":"src/example.rs","line":61,"symbol":"trait Example"})"},
    {"lsp", "Preview a cross-file rename (no disk writes)",
     R"({"action":"rename","file":"src/example.rs","line":61,"symbol":"Example","new_name":"RenamedExample"})"},
    {"glob", "Find Rust files", R"({"pattern":"src/**/*.rs","max_results":50})"},
    {"glob", "Find Markdown files", R"({"pattern":"docs/**/*.md"})"},
    {"glob", "Search multiple roots", R"({"pattern":"*.rs","path":["src","tests"]})"},
    {"grep", "Search Rust source files", R"({"pattern":"fn main","path":"src","include":"*.rs","max_results":20})"},
    {"grep", "Search multiple Rust patterns",
     R"({"pattern":["fn example","impl Example"],"path":"src","include":"*.rs"})"},
    {"grep", "Search across multiple roots", R"({"pattern":"fn example","path":["src","tests"],"include":"*.rs"})"},
    {"job_block", "Wait for a background job",
     R"({"job_id":"general-purpose:example","wait_seconds":60,"timeout_seconds":90})"},
    {"job_cancel", "Cancel a background job", R"({"job_id":"general-purpose:example"})"},
    {"job_result", "Fetch a finished job result", R"({"job_id":"general-purpose:example"})"},
    {"job_status", "Check a background job", R"({"job_id":"general-purpose:example"})"},
    {"list_jobs", "List running background jobs", R"({})"},
    {"message_subagent", "Send a message to a running subagent",
     R"({"job_id":"general-purpose:example","message":"Also check the tests directory."})"},
    {"mcp_list_resources", "List resources", R"({"server_name":"filesystem"})"},
    {"mcp_read_resource", "Read one resource URI", R"({"server_name":"filesystem","uri":"file:///path/to/file.txt"})"},
    {"pushd", "Push into a subdirectory", R"({"path":"src/components"})"},
    {"pushd", "Push into a worktree", R"({"path":".worktrees/my-branch"})"},
    {"popd", "Pop back to the previous directory", R"({})"},
    {"patch_edit", "Apply a small V4A patch",
     R"({"patch":"*** Begin Patch\n*** Update File: README.md\n@@\n-old\n+new\n*** End Patch\n"})"},
    {"progress_update", "Record a brief status snapshot",
     R"({"objective":"Investigate the failing session","phase":"investigating","completed":["Read the session log"],"remaining":["Check timeout handling"],"next_action":"Inspect provider stream cancellation"})"},
    {"shell_exec", "Run a bounded read-only command", R"({"command":"printf 'example\\n'","timeout_seconds":30})"},
    {"shell_monitor", "Poll an idempotent readiness command",
     R"({"command":"test -f /tmp/server-ready","retry_seconds":2,"max_wait_seconds":30})"},
    {"shell_service", "Start a named service",
     R"({"action":"start","name":"api","command":"python3 -m http.server 8000"})"},
    {"shell_service", "Check all service states", R"({"action":"status"})"},
    {"shell_service", "Restart a service", R"({"action":"restart","name":"api"})"},
    {"shell_service", "Stop a service", R"({"action":"stop","name":"api"})"},
    {"shell_service", "Start a service with health check",
     R"({"action":"start","name":"api","command":"python -m http.server 8000","health_check":{"command":"curl -fsS http://127.0.0.1:8000/ >/dev/null","interval_seconds":2}})"},
    {"shell_service", "Start a service with a copy URL for browser access",
     R"({"action":"start","name":"web","command":"python3 -m http.server 8000","copy_url":"http://127.0.0.1:8000"})"},
    {"handoff_plan", "Hand off the current plan to a target facet", R"({"facet":"execute"})"},
    {"handoff_plan", "Confirm the active plan when the handoff guard reports a stale directory",
     R"({"facet":"execute","confirm_plan_path":"plan-001.md"})"},
    {"skill", "Load an installed skill", R"({"name":"investigating-a-codebase"})"},
    {"subagent", "Start a general-purpose-mini subagent for a mechanical bounded task",
     R"({"subagent_type":"general-purpose-mini","prompt":"Count TODO comments in the project and list the five files with the most."})"},
    {"subagent", "Start a general-purpose subagent for judgment-heavy work",
     R"({"subagent_type":"general-purpose","prompt":"Inspect the relevant files and summarize the likely cause."})"},
    {"subagent", "Start a subagent in a specific directory",
     R"({"subagent_type":"general-purpose","prompt":"Inspect the relevant files and summarize the likely cause.","cwd":"src"})"},
    {"subagent", "Start a named subagent for easier job tracking",
     R"({"subagent_type":"general-purpose","prompt":"Inspect the relevant files and summarize the likely cause.","name":"code-reviewer"})"},
    {"subagent", "Resume a prior subagent with a new directive",
     R"({"subagent_type":"general-purpose","prompt":"Now implement the approach you researched.","resume_from":"general-purpose:code-reviewer"})"},
    {"switch_facet", "Switch to the planning facet", R"({"facet":"plan"})"},
    {"tool_search", "Find tools by task", R"({"query":"read files","max_results":5})"},
    {"web_fetch", "Fetch one URL", R"({"url":"https://example.com/","length":4000})"},
    {"web_search", "Search current web results", R"({"query":"OpenAI Responses API tool calling","max_results":5})"},
    {"write_plan", "Append a plan entry",
     R"({"content":"## Plan\n\n1. Inspect src/example.rs.\n2. Add a regression test.\n3. Fix the failing case."})"},
};

}  // namespace

std::vector<ToolInputExample> builtin_tool_examples(std::string_view tool_name) {
  std::vector<ToolInputExample> out;
  for (const Row& row : kRows)
    if (row.tool == tool_name) out.push_back(ToolInputExample::create(row.label, boost::json::parse(row.input)));
  return out;
}

}  // namespace ow::core
