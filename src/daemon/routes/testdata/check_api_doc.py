#!/usr/bin/env python3
"""Checks the daemon's API description: python3 check_api_doc.py DOCUMENT.json

The route table below is written out on its own, not read from the code, so that a row lost,
moved or renamed there shows up here. Prints every mismatch and exits 1 on any.
"""
import json
import sys

ROUTES = [
    ("GET", "/health", "health"),
    ("GET", "/version", "version"),
    ("POST", "/terminate", "terminate"),
    ("GET", "/events", "events"),
    ("GET", "/sync", "sync"),
    ("GET", "/sync/summary", "sync_summary"),
    ("GET", "/tui-attachment", "get_tui_attachment"),
    ("POST", "/tui-attachment/claim", "claim_tui_attachment"),
    ("POST", "/tui-attachment/heartbeat", "heartbeat_tui_attachment"),
    ("DELETE", "/tui-attachment/{lease_id}", "release_tui_attachment"),
    ("GET", "/feedback/daemon-log", "get_feedback_daemon_log"),
    ("POST", "/feedback/report", "report_feedback"),
    ("GET", "/feedback/artifacts", "feedback_artifact_manifest"),
    ("GET", "/feedback/artifacts/{id}", "feedback_artifact_retrieve"),
    ("POST", "/prompt", "prompt"),
    ("POST", "/title", "title"),
    ("POST", "/client-context", "client_context"),
    ("POST", "/session/star", "toggle_session_star"),
    ("DELETE", "/turn/input/newest", "dequeue_newest_turn_input"),
    ("POST", "/turn/cancel", "cancel_turn"),
    ("POST", "/turn/background-current-tool", "background_current_tool"),
    ("POST", "/rewind", "rewind"),
    ("GET", "/state", "state"),
    ("GET", "/files", "files"),
    ("GET", "/vfs", "vfs_index"),
    ("GET", "/vfs/content", "vfs_content"),
    ("GET", "/tools/effective", "tools_effective"),
    ("GET", "/lsp/status", "lsp_status"),
    ("GET", "/goal", "goal_status"),
    ("POST", "/goal", "set_goal"),
    ("POST", "/goal/pause", "pause_goal"),
    ("POST", "/goal/resume", "resume_goal"),
    ("POST", "/goal/clear", "clear_goal"),
    ("DELETE", "/todos/{id}", "delete_todo"),
    ("GET", "/history", "history"),
    ("GET", "/attachments/{artifact_id}", "attachment"),
    ("POST", "/interrogative/{id}/respond", "interrogative_respond"),
    ("POST", "/facet", "facet"),
    ("POST", "/model", "model"),
    ("POST", "/model/options", "model_options"),
    ("GET", "/permission-monitor", "get_permission_monitor"),
    ("POST", "/permission-monitor", "permission_monitor"),
    ("GET", "/notification-autodrain", "get_autodrain"),
    ("POST", "/notification-autodrain", "post_autodrain"),
    ("GET", "/adventurous-handoff", "get_adventurous_handoff"),
    ("POST", "/adventurous-handoff", "post_adventurous_handoff"),
    ("POST", "/reload", "reload"),
    ("POST", "/compact", "compact"),
    ("GET", "/daemon-state", "daemon_state"),
    ("POST", "/compact/{id}/cancel", "compact_cancel"),
    ("POST", "/clear", "clear"),
    ("GET", "/plugins", "plugins"),
    ("POST", "/reset-shell", "reset_shell"),
    ("POST", "/local-shell", "local_shell"),
    ("GET", "/jobs", "jobs"),
    ("GET", "/jobs/window", "jobs_window"),
    ("GET", "/job/{handle}", "job_detail"),
    ("GET", "/job/{handle}/result", "job_result"),
    ("GET", "/job/{handle}/output", "job_output"),
    ("POST", "/job/{handle}/cancel", "job_cancel"),
    ("GET", "/subagent/{handle}/history", "subagent_history"),
    ("POST", "/mcp/{server_name}/reconnect", "reconnect_mcp_server"),
    ("POST", "/mcp/{server_name}/disconnect", "disconnect_mcp_server"),
    ("POST", "/mcp/{server_name}/enable", "enable_mcp_server"),
    ("POST", "/mcp/{server_name}/disable", "disable_mcp_server"),
    ("POST", "/mcp/{server_name}/oauth/start", "start_mcp_oauth"),
    ("POST", "/mcp/{server_name}/oauth/callback", "finish_mcp_oauth"),
]

INFO = {"title": "ostrawind daemon", "version": "0.1.0", "description": "Per-session daemon HTTP + SSE API."}
TAGS = [{"name": "daemon", "description": "Daemon lifecycle and event stream."}]


def main(path):
    duplicates = []

    def no_duplicates(pairs):
        keys = [k for k, _ in pairs]
        duplicates.extend(k for k in set(keys) if keys.count(k) > 1)
        return dict(pairs)   # keeps the document's order

    with open(path, encoding="utf-8") as f:
        doc = json.load(f, object_pairs_hook=no_duplicates)
    problems = [f"member {k!r} given twice" for k in sorted(duplicates)]

    for key in ("servers", "security", "externalDocs"):
        if key in doc:
            problems.append(f"unexpected top-level member {key!r}")
    if doc.get("openapi") != "3.1.0":
        problems.append(f"openapi is {doc.get('openapi')!r}")
    if doc.get("info") != INFO:
        problems.append(f"info is {doc.get('info')!r}")
    if doc.get("tags") != TAGS:
        problems.append(f"tags are {doc.get('tags')!r}")
    if not isinstance(doc.get("components"), dict):
        problems.append("no components")

    paths = doc.get("paths", {})
    names = list(paths)
    if names != sorted(names):
        problems.append(f"paths are not in ascending order: {names}")
    expected_paths = sorted({p for _, p, _ in ROUTES})
    if len(expected_paths) != 63 or names != expected_paths:
        problems.append(f"{len(names)} paths, expected the 63 of the table; missing "
                        f"{sorted(set(expected_paths) - set(names))}, extra {sorted(set(names) - set(expected_paths))}")
    under_plugins = [n for n in names if n.startswith("/plugins/")]
    if under_plugins:
        problems.append(f"plugin routes listed: {under_plugins}")

    operations = {(method, name): operation for name, item in paths.items() for method, operation in item.items()}
    expected = {(m.lower(), p): op for m, p, op in ROUTES}
    if len(operations) != 67:
        problems.append(f"{len(operations)} operations, expected 67")
    for key, op_id in expected.items():
        operation = operations.get(key)
        if operation is None:
            problems.append(f"no operation {key[0]} {key[1]}")
            continue
        if operation.get("operationId") != op_id:
            problems.append(f"{key[0]} {key[1]}: operationId {operation.get('operationId')!r}, expected {op_id!r}")
        if operation.get("tags") != ["daemon"]:
            problems.append(f"{key[0]} {key[1]}: tags {operation.get('tags')!r}")
    for key in sorted(set(operations) - set(expected)):
        problems.append(f"operation not in the table: {key[0]} {key[1]}")

    # Every schema a description refers to is among the components.
    schemas = doc.get("components", {}).get("schemas", {})

    def refs(value):
        if isinstance(value, dict):
            for k, v in value.items():
                if k == "$ref" and isinstance(v, str):
                    yield v
                else:
                    yield from refs(v)
        elif isinstance(value, list):
            for v in value:
                yield from refs(v)

    for ref in sorted(set(refs(paths)) | set(refs(schemas))):
        prefix = "#/components/schemas/"
        if not ref.startswith(prefix) or ref[len(prefix):] not in schemas:
            problems.append(f"unresolved reference {ref!r}")

    goal = paths.get("/goal", {})
    if list(goal) != ["get", "post"] or goal["get"].get("operationId") != "goal_status" \
            or goal["post"].get("operationId") != "set_goal":
        problems.append(f"/goal is {goal!r}")

    for p in problems:
        print(p)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
