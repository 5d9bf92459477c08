#include "core/tool/tool_docs.hpp"

#include <boost/json.hpp>
#include <initializer_list>
#include <string_view>

#include "base/record/define.hpp"

namespace ow::core {

OW_RL_DEFINE(ToolDocsCategorySerial,
  record<ToolDocsCategorySerial>("ToolDocsCategorySerial",
    field<&ToolDocsCategorySerial::id>("id"),
    field<&ToolDocsCategorySerial::title>("title")))

OW_RL_DEFINE(ToolDocsEntrySerial,
  record<ToolDocsEntrySerial>("ToolDocsEntrySerial",
    field<&ToolDocsEntrySerial::names>("names"),
    field<&ToolDocsEntrySerial::category>("category"),
    field<&ToolDocsEntrySerial::description>("description")))

OW_RL_DEFINE(ToolDocsCatalog,
  record<ToolDocsCatalog>("ToolDocsCatalog",
    field<&ToolDocsCatalog::categories>("categories"),
    field<&ToolDocsCatalog::tools>("tools")))

namespace {

struct CategoryRow {
  std::string_view id;
  std::string_view title;
};

constexpr CategoryRow kCategories[] = {
    {"file", "File and project"},     {"shell", "Shell and jobs"}, {"work", "Work and delegation"},
    {"web", "Web and external"},      {"code", "Code navigation"}, {"interaction", "Interaction"},
};

struct ToolRow {
  std::initializer_list<std::string_view> names;
  std::string_view category;
  bool not_published;
  std::string_view description;
};

const ToolRow kTools[] = {
    {{"file_read", "file_read_hashline"}, "file", false,
     "Reads a file. For a file too large to return whole, Ostrawind returns a structural outline of the file, and the model requests a specific range when it needs the lines. Models using the hashline edit format get `file_read_hashline` with editable line anchors; other edit formats get `file_read`. When plain `file_read` receives a range request whose offset is past the last line of a non-empty file, the error states the valid range and suggests `Retry with offset <last line> and limit 1`; an empty file keeps its own offset message with no retry suggestion. Image files (PNG, JPEG, GIF, WebP) are recognized by filename extension only (.png, .jpg, .jpeg, .gif, .webp): models that can receive image tool results get the image inline up to 5 MB per image, and other models get metadata and guidance instead. A file without a recognized image extension is returned as a binary notice even when its bytes are an image; when it is safe and authorized, copy or rename the file to a supported extension and read the copy. These tools can read an absolute path outside the project once you grant that path for the session."},
    {{"file_edit_search_replace", "file_edit_hashline", "patch_edit"}, "file", false,
     "Changes existing files. A successful search/replace edit returns a bounded diff snippet of the changed lines as the model-visible result. By default the search text must appear exactly once; when it appears more than once, the error reports the matching lines with bounded matching-line context; `replace_all` replaces every exact match and `occurrence` replaces just the Nth match. The expanded live cards can additionally show a bounded unified diff for small replacements; replayed history retains the full diff snippet. A model gets one edit tool, chosen by its edit format. List the names a facet's models need, or use `tag!ALL` for every format. These tools need read and write approval to change existing absolute paths outside the project; writing outside the project root always needs that per-path approval, and worktree workflows should use the repository's own `.worktrees/` directory to stay inside the project. When the hashline edit format is active, the model reads anchors (`line#hash` per line) and sends structured batch edits with `replace`, `delete`, `insert_before`, and `insert_after` operations in one request, all validated atomically before any write. When a model edits by sending a patch, Ostrawind asks once for the filesystem approvals the patch needs. Patch edits are applied one change at a time; if a later change fails, earlier changes may remain."},
    {{"file_delete"}, "file", false,
     "Deletes one file or symbolic link without following the link. The target of a symbolic link is left unchanged, and directories cannot be deleted. Deleting an absolute path outside the project needs read and write approval for that path."},
    {{"file_write"}, "file", false,
     "Creates a new file or overwrites an existing one. As a guard against accidental clobbers, it refuses to overwrite a much larger file with a very small replacement and directs the model to delete the file and re-create it. To change part of a file, expose an edit tool instead. It can write an absolute path outside the project after write approval; writing outside the project root always needs that per-path approval, and worktree workflows should use the repository's own `.worktrees/` directory to stay inside the project. Expanded live tool cards can show a diff-style preview of the first 10 written lines with an omission note for longer content; replayed history and the model-visible result remain a byte-count summary."},
    {{"scratch_file_read", "scratch_file_read_hashline", "scratch_file_edit_search_replace", "scratch_file_edit_hashline", "scratch_patch_edit", "scratch_file_write"}, "file", false,
     "Reads, edits, and creates documents in the session's shared scratch directory. Every conversation and subagent in the session can access those documents; the directory is not a confidentiality boundary between them. These tools are the only write path confined to the directory. When available, the active edit format selects a reader and editor (the hashline pair, the plain reader with the patch editor, or the plain reader with the search/replace editor), plus the writer. Tool denials and disabled tools still apply. Relative paths resolve against the scratch root, and absolute paths are accepted only inside it; traversal, symlinks, and locations outside the scratch space are rejected without any file access. Sessions with Scratch Space disabled expose none of these tools."},
    {{"glob"}, "file", false,
     "Finds files by name pattern. Honors your ignore files and returns project-relative paths for project matches, sorted by modification time. It can search an approved external directory too; those matches are returned as absolute paths. The `path` field accepts one root or an array of roots; overlapping roots are deduplicated. When `path` is omitted and the pattern starts with a literal directory prefix, Ostrawind checks permission for the directory before the first wildcard. For example, `/path/**/something/*.md` asks for read access to `/path`. Absolute literal patterns without wildcards check the literal path itself."},
    {{"grep"}, "file", false,
     "Searches file contents by regular expression and returns matching lines with surrounding context. It can search an approved external file or directory; project matches are project-relative and external matches are absolute. The `path` field accepts one root or an array of roots; overlapping roots are deduplicated."},
    {{"flag_important"}, "file", false,
     "Marks a file as important for the session so it survives [compaction](/using-ostrawind/sessions/). In `included` mode, Ostrawind inlines the file's content; in `referenced` mode, it records a pointer to the file."},
    {{"shell_exec"}, "shell", false,
     "Runs a shell command and returns its output. Ostrawind runs the command in a non-login Bash shell and sets the working directory to the project root. A timed-out background command reports its timeout duration and retained partial-output log paths. On Unix, timeout cleanup kills the shell process group; processes that leave that group may keep running. Bash reports the last pipeline command's status. The command preamble restores session shell options, so enable pipefail in the command when earlier pipeline failures must affect its status."},
    {{"shell_monitor"}, "shell", false,
     "Runs a readiness check repeatedly until it succeeds or a deadline passes. Use it to wait for a process such as a server to start, not for one-shot commands."},
    {{"shell_service"}, "shell", false,
     "Starts and manages a named long-running Bash process for the current session. Query, restart, or stop a service by name. Ostrawind saves stdout and stderr to session log files and stops services when the session shuts down. Service names are permanent for the session. Use restart instead of stop followed by start when you want to replace a running process. After stopping a service, start the replacement under a new name. Set `notification_match` to a literal string to receive notifications for complete stdout/stderr lines containing that string anywhere. The default is `agent-notification`; an empty string disables matching. Notifications identify the service and output stream. Ostrawind shortens long lines and summarizes excess matches while preserving the full logs. With automatic notification draining enabled, these notifications can start a new agent turn when the session is idle."},
    {{"pushd", "popd"}, "shell", false,
     "Changes the model's effective working directory (`pushd`) or returns to the previous one (`popd`). Relative paths in file, glob, grep, and shell tools resolve from the new directory. The bare `~` and paths beginning with `~/` expand to `$HOME`. Directories outside the project require `chdir` permission approval, and approving one also grants read access to that directory; writes under the pushed directory still need their own per-file write approval, and worktree workflows should push into the repository's own `.worktrees/` directory instead, which stays inside the project and needs no approvals. This is path relocation only; it does not change permissions or configuration."},
    {{"job_status"}, "shell", false,
     "Reports whether a background job is reserved, queued, running, completed, failed, or cancelled."},
    {{"job_block"}, "shell", false,
     "Waits for a background job to finish, up to a deadline."},
    {{"job_result"}, "shell", false,
     "Fetches the output of a finished background job."},
    {{"job_cancel"}, "shell", false,
     "Cancels a running background job."},
    {{"list_jobs"}, "shell", false,
     "Lists async background jobs with optional filtering by type and liveness, plus pagination."},
    {{"subagent"}, "work", false,
     "Runs a configured [subagent](/using-ostrawind/subagents/) as a background job. The subagent works in its own context and reports back on completion. Optionally fork a prior subagent's context by passing its job handle as `resume_from`."},
    {{"message_subagent"}, "work", false,
     "Sends a text message to a running [subagent](/using-ostrawind/subagents/). Ostrawind delivers the message before the subagent's next step, never mid-response. Returns immediately."},
    {{"skill"}, "work", false,
     "Loads a skill's instructions into the conversation. The model passes a skill name, and the loaded instructions become guidance for the current task."},
    {{"todo_create", "todo_update", "todo_complete", "todo_delete", "todo_list"}, "work", false,
     "Manage the session's [todo list](/using-ostrawind/managing-work/). These are the same todos the sidebar and `/todo` show. Ostrawind treats `todo_create` as lightweight batchable work and can run several todo creation requests from one model response."},
    {{"write_plan"}, "work", false,
     "Records the current plan as the next numbered file and makes it active. Each write keeps the earlier numbered plan unchanged. After an approved handoff, Ostrawind starts another numbered plan for the next planning effort. The `plan` facet uses this while researching."},
    {{"edit_plan"}, "work", false,
     "Edits the active plan by replacing one unique string. The `plan` facet uses this to fix the recorded handoff plan after review."},
    {{"handoff_plan"}, "work", false,
     "Submits the active plan for your review before handing the work off to another facet. The `plan` facet runs the built-in `plan-reviewer` subagent after the latest `write_plan` or `edit_plan` as a recommendation; you can skip it at the approval step. The handoff guard refuses newer or changed plan files until you confirm the active plan with `confirm_plan_path`. This is the planning-to-execution transition; see [Facets](/harness-engineering/facets/)."},
    {{"compact_context"}, "work", false,
     "Compacts the session context immediately instead of waiting for the automatic threshold, so the next step of a long plan starts with the most working context available. Compaction is an operator-instructed action; the model should not request it on its own initiative. Requires the context window to be substantially occupied; when the context is not sufficiently full, it returns guidance instead of compacting. The required `directive` says what to do once compaction finishes and may reference a skill with `@skill:name`; it is appended verbatim as the continuation after compaction. Long continuation directives that exceed the supported bound return guidance instead of queueing. An optional `facet` switches to a registered facet before compaction when the active facet exposes `switch_facet`; facets such as `plan` should use `handoff_plan` instead. A declined switch skips compaction, while a successful switch remains in effect if compaction later fails."},
    {{"propose_goal", "read_goal", "complete_goal", "block_goal", "resume_goal"}, "work", false,
     "Manage the active saved-session goal from model turns. `propose_goal` asks you to approve a model-proposed goal unless `goal_driver.agent_goal_auto_accept` is configured. `read_goal` shows the active goal, goal file content, and the goal's continuation and agent-resume accounting. `complete_goal` and `block_goal` move the goal to a terminal state and stop goal continuation. `resume_goal` lets the agent resume a blocked goal within a bounded allowance (`goal_driver.max_agent_resumes_per_goal`); each agent resume spends one continuation and never resets the continuation budget, and the operator can always resume or unblock with `/goal resume`."},
    {{"switch_facet"}, "work", false,
     "Switches the session to another facet, changing the system prompt and available tools while keeping the conversation. The model can call this only if the active facet lists `switch_facet` in `ostrawind.tools`. The shipped `execute` facet lists it; `plan` does not."},
    {{"decision_agent"}, "web", false,
     "Asks a configured decision model to evaluate supplied text against predicate (yes/no), choice (pick one option), or score (rate on ordered levels) questions, and returns the selections with full probability distributions, backend provenance, and disclosure warnings. Results are model estimates, not verified facts. The decision backend is configured exclusively (exactly one active backend) under `integrations.decisions`; with no backend active the tool reports how to configure it."},
    {{"web_search"}, "web", false,
     "Searches the web and returns results with their URLs."},
    {{"web_fetch"}, "web", false,
     "Fetches a web page. Returns the page text, or extracts a specific answer when the model provides a query. Does not follow redirects: returns a redirect's status and resolved destination, or an error when the redirect names no usable destination."},
    {{"tool_flow"}, "work", false,
     "Runs a short Python-subset script that chains dependent tool calls from an approved list and returns the script's final value."},
    {{"mcp_list_resources"}, "web", false,
     "Lists the resources available from your configured MCP servers."},
    {{"mcp_read_resource"}, "web", false,
     "Reads a single resource from an MCP server by its URI."},
    {{"lsp"}, "code", false,
     "Gives the model symbol-aware code navigation through language servers that Ostrawind spawns on demand: definitions, type definitions, implementations, references, document and workspace symbols, diagnostics, and cross-file rename. `rename` previews its edits by default; `apply: true` requests write approval for every affected path before anything changes on disk. `rename_file` never replaces an existing destination: it refuses, and on filesystems that cannot guarantee that refusal it fails instead of renaming. `status` and a cold `capabilities` call never start a server process."},
    {{"conversation_update"}, "interaction", false,
     "Posts a short plain-text update, at most 200 characters, on what the model is doing. The newest update stays pinned above the transcript until the next one replaces it, so you can follow a long session without reading every tool call. The full history opens in a scrollable overlay; `/fyi` shows or hides it, and `/fyi close` hides the updates until `/fyi open` or `/fyi` shows them again."},
    {{"ask_user_question"}, "interaction", false,
     "Asks you one to four structured questions and blocks the session until you answer. Every question allows a free-text answer. Answers provide information only and do not grant tool permissions. The model calls this tool when your answer would change its next step."},
    {{"tool_search"}, "interaction", false,
     "Looks up the full definition of a tool by name. Ostrawind exposes this when the active model loads tool definitions on demand rather than all at once, or when MCP servers are configured. See [Templating](/harness-engineering/templating/) for the frontmatter key that controls which tools load up front."},
    {{"exit_tool"}, "work", true,
     "Returns the subagent's results to the parent agent."},
    {{"progress_update"}, "work", true,
     "Records a brief status snapshot with a dual audience: a subagent heartbeat so the parent knows it is alive and making progress, or an exec-run progress line echoed to the operator's stderr."},
};

}  // namespace

ToolDocsCatalog tool_docs_catalog() {
  ToolDocsCatalog catalog;
  for (const auto& c : kCategories) catalog.categories.push_back({std::string(c.id), std::string(c.title)});
  for (const auto& t : kTools) {
    if (t.not_published) continue;
    ToolDocsEntrySerial entry;
    for (auto n : t.names) entry.names.emplace_back(n);
    entry.category = std::string(t.category);
    entry.description = std::string(t.description);
    catalog.tools.push_back(std::move(entry));
  }
  return catalog;
}

}  // namespace ow::core
