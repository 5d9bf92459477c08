#!/usr/bin/env python3
"""Runs one prompt against a daemon and answers its permission questions, on the standard
library only.

    answer_interrogative.py --port P --token T --prompt TEXT [--answer JSON] [--type T] [--timeout S]

Opens GET /events, submits the prompt through POST /prompt, and answers every permission
interrogative (with --type, every question of that type, e.g. confirmation) that arrives with
the body --answer (an InterrogativeResponse at the top level, e.g. {"kind": "permission_answer", "granted": true, "persistence_target": "project_local"})
through POST /interrogative/{id}/respond. Without --answer a question is left open. Stops when
the stream reports the turn's outcome (`turn_outcome_v1`) or the timeout passes, then prints one
JSON object: {"prompt": [status, body], "questions": [ids], "answers": [[status, body], ...],
"outcome": the outcome text or null}.
"""

import argparse
import http.client
import json
import os
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from sse_client import SseReader, open_stream  # noqa: E402


def post(port, token, path, body):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    conn.request("POST", path, body=body,
                 headers={"Authorization": "Bearer " + token, "Content-Type": "application/json"})
    response = conn.getresponse()
    text = response.read().decode("utf-8", "replace")
    conn.close()
    return [response.status, text]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--token", required=True)
    parser.add_argument("--prompt", required=True)
    parser.add_argument("--answer")
    parser.add_argument("--type", default="permission")
    parser.add_argument("--timeout", type=float, default=60)
    args = parser.parse_args()

    conn, response = open_stream(args.port, args.token, "/events", timeout=args.timeout)
    if response.status != 200:
        print(json.dumps({"error": f"GET /events answered {response.status}"}))
        return 1
    reader = SseReader(response)
    summary = {"prompt": None, "questions": [], "answers": [], "outcome": None}
    done = threading.Event()

    def follow():
        try:
            while not done.is_set():
                frame = reader.next_frame()
                if frame is None:
                    break
                if frame["comment"] or frame["data"] is None:
                    continue
                event = json.loads(frame["data"]).get("event", {})
                if event.get("type") == "interrogative" and event.get("interrogative_type") == args.type:
                    summary["questions"].append(event["interrogative_id"])
                    if args.answer is not None:
                        summary["answers"].append(post(args.port, args.token,
                                                       f"/interrogative/{event['interrogative_id']}/respond", args.answer))
                if event.get("type") == "turn_outcome_v1":
                    summary["outcome"] = event.get("outcome")
                    break
        except (OSError, ValueError) as e:
            summary["error"] = str(e)
        done.set()

    thread = threading.Thread(target=follow, daemon=True)
    thread.start()
    # The turn slot is given back a moment after the previous turn's outcome.
    deadline = time.time() + 10
    while True:
        summary["prompt"] = post(args.port, args.token, "/prompt", json.dumps({"content": args.prompt}))
        if summary["prompt"][0] != 409 or time.time() > deadline:
            break
        time.sleep(0.01)
    done.wait(args.timeout)
    done.set()
    conn.close()
    print(json.dumps(summary))
    return 0


if __name__ == "__main__":
    sys.exit(main())
