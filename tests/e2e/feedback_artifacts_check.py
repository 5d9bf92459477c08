"""Drives the feedback routes of a real daemon: argv = port, token, session dir, daemon log path,
secret. Prints "ok" at the end; any failed check raises with what was seen."""
import http.client
import json
import os
import shutil
import subprocess
import sys
import time

port, token, session_dir, daemon_log, secret = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4], sys.argv[5]
base = "http://127.0.0.1:%s" % port


def curl(path, extra=()):
    out = subprocess.run(["curl", "-s", "--http1.1", "-D", "-", "-H", "Authorization: Bearer " + token, *extra,
                          base + path], capture_output=True, check=True).stdout
    head, _, body = out.partition(b"\r\n\r\n")
    lines = head.decode().split("\r\n")
    status = int(lines[0].split()[1])
    headers = {k.lower(): v for k, v in (l.split(": ", 1) for l in lines[1:])}
    return status, headers, body


def manifest():
    status, headers, body = curl("/feedback/artifacts")
    assert status == 200, (status, body)
    entries = json.loads(body)["entries"]
    return {(e["kind"], e.get("subagent_handle")): e for e in entries}


def fetch(entry, mode=None, version=None):
    path = "/feedback/artifacts/%s?version=%s" % (entry["artifact_id"], version or entry["version_token"])
    if mode:
        path += "&mode=" + mode
    return curl(path)


def error_of(body):
    return json.loads(body)["code"]


m = manifest()
for key in [("daemon_log", None), ("main_session", None), ("subagent_session", "worker")]:
    assert m[key]["availability"] == "available", (key, m[key])
assert m[("subagent_session", "worker")]["display_name"] == "subagent: worker"
assert ("runtime_liveness", None) in m, m.keys()

# The main session log comes back as its redacted export copy.
main = m[("main_session", None)]
status, headers, body = fetch(main, "snapshot")
assert status == 200, (status, body)
assert headers["content-type"] == "application/jsonl; charset=utf-8", headers
assert headers["cache-control"] == "no-store", headers
assert "x-ostrawind-raw-source-bytes" not in headers
lines = body.split(b"\n")
first = json.loads(lines[0])
assert first["type"] == "feedback_export_manifest_v1" and first["replayable"] is False, first
exported = [json.loads(l) for l in lines[1:] if l.strip()]
boundaries = [r["message"] for r in exported if isinstance(r.get("message"), dict)
              and r["message"].get("type") == "native_compaction_boundary_export_v1"]
assert len(boundaries) == 1 and "continuation" not in boundaries[0]["boundary"], boundaries
assert boundaries[0]["removed"] == ["continuation", "carriers"]
assert secret.encode() not in body, "planted credential leaked"

status, headers, zbody = fetch(main, "zstd")
assert status == 200 and headers["content-type"] == "application/zstd", (status, headers)
assert headers["x-ostrawind-raw-source-bytes"] == str(main["byte_length"]), headers
raw = subprocess.run(["zstd", "-d", "-c"], input=zbody, capture_output=True, check=True).stdout
assert raw == body, "zstd copy differs from the snapshot copy"

# Mode before version; FULL and empty refused.
for query in ["?mode=FULL", "?mode=", "?mode=FULL&version=x"]:
    status, _, body = curl("/feedback/artifacts/%s%s" % (main["artifact_id"], query))
    assert status == 400 and error_of(body) == "invalid_retrieval_mode", (query, status, body)
for query in ["", "?version=", "?mode=full"]:
    status, _, body = curl("/feedback/artifacts/%s%s" % (main["artifact_id"], query))
    assert status == 400 and error_of(body) == "missing_version_token", (query, status, body)

# A second manifest invalidates the first identifiers.
old = m
m = manifest()
status, _, body = fetch(old[("main_session", None)])
assert status == 404 and error_of(body) == "unknown_artifact", (status, body)

# The daemon log grows after cataloguing: the prefix still matches, the whole file does not.
log_entry = m[("daemon_log", None)]
deadline = time.time() + 30
while os.path.getsize(daemon_log) <= log_entry["byte_length"] and time.time() < deadline:
    curl("/feedback/artifacts/x?mode=bad")   # logs a warning
    time.sleep(0.05)
assert os.path.getsize(daemon_log) > log_entry["byte_length"]
status, headers, body = fetch(log_entry, "snapshot")
assert status == 200 and len(body) == log_entry["snapshot_metadata"]["captured_length"], (status, len(body))
assert headers["content-type"] == "application/x-ndjson; charset=utf-8"
status, _, body = fetch(log_entry, "full")
assert status == 409 and error_of(body) == "stale_snapshot", (status, body)

# A log replaced by a symbolic link.
worker = os.path.join(session_dir, "subagent-worker.jsonl")
shutil.copy(worker, worker + ".copy")
os.remove(worker)
os.symlink(worker + ".copy", worker)
status, _, body = fetch(m[("subagent_session", "worker")])
assert status == 500 and error_of(body) == "retrieval_failed", (status, body)

# Two concurrent zstd retrievals of a 30 MiB log: the second fails while the first body is unread.
padded = m[("subagent_session", "padded")]
assert padded["byte_length"] >= 30 * 1024 * 1024, padded


def start(entry):
    conn = http.client.HTTPConnection("127.0.0.1", int(port), timeout=120)
    conn.request("GET", "/feedback/artifacts/%s?version=%s&mode=zstd" % (entry["artifact_id"], entry["version_token"]),
                 headers={"Authorization": "Bearer " + token, "x-ostrawind-correlation-id": "c" * 100})
    return conn, conn.getresponse()


conn1, first = start(padded)
assert first.status == 200, first.status
conn2, second = start(padded)
body2 = second.read()
assert second.status == 500 and error_of(body2) == "retrieval_failed", (second.status, body2)
conn2.close()
data = first.read()
assert len(data) == int(first.getheader("Content-Length")), len(data)
conn1.close()
# The reservation goes when the server has finished with the first body.
deadline = time.time() + 30
while True:
    conn3, third = start(padded)
    third.read()
    conn3.close()
    if third.status == 200 or time.time() > deadline:
        break
    time.sleep(0.05)
assert third.status == 200, third.status

# The daemon log's metadata, then its path replaced by a directory.
status, _, body = curl("/feedback/daemon-log")
meta = json.loads(body)
assert status == 200 and meta["filename"] == os.path.basename(daemon_log), (status, body)
assert meta["tail_cap_bytes"] == 5242880 and meta["byte_length"] > 0, meta
os.rename(daemon_log, daemon_log + ".moved")
os.mkdir(daemon_log)
status, _, body = curl("/feedback/daemon-log")
err = json.loads(body)
assert status == 500 and err["code"] == "feedback_daemon_log_unavailable", (status, body)
assert err["message"] == "daemon log path is not a regular file", err
os.rmdir(daemon_log)
os.rename(daemon_log + ".moved", daemon_log)
print("ok")
