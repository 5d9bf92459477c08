#!/usr/bin/env python3
"""Runs prompts one after another against a daemon, answering what it asks, on the standard
library only.

    drive_prompts.py --port P --token T --prompts FILE [--timeout S]

FILE holds a JSON list of POST /prompt bodies ({"content": ..., "images": [...]}). For each the
script opens GET /events, submits the body, grants every permission question and answers every
ask_user_question with its first option of each question (and the free text "because") through
POST /interrogative/{id}/respond, and waits for the turn's outcome. Prints one JSON list with,
per prompt, {"prompt": [status, body], "answers": [[status, body], ...], "outcome": text or null}.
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


def answer_for(event):
    if event.get("type") == "ask_user_question":
        replies = []
        for q in event["payload"]["questions"]:
            reply = {"question_id": q["id"]}
            if q.get("options"):
                reply["selected_option_ids"] = [q["options"][0]["id"]]
            else:
                reply["free_text"] = "because"
            replies.append(reply)
        return {"kind": "ask_user_question_answers", "answers": replies}
    if event.get("type") == "interrogative" and event.get("interrogative_type") == "permission":
        return {"kind": "permission_answer", "granted": True}
    return None


def run_one(port, token, body, timeout):
    conn, response = open_stream(port, token, "/events", timeout=timeout)
    if response.status != 200:
        return {"error": f"GET /events answered {response.status}"}
    reader = SseReader(response)
    summary = {"prompt": None, "answers": [], "outcome": None}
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
                answer = answer_for(event)
                if answer is not None:
                    summary["answers"].append(post(port, token, f"/interrogative/{event['interrogative_id']}/respond",
                                                   json.dumps(answer)))
                if event.get("type") == "turn_outcome_v1":
                    summary["outcome"] = event.get("outcome")
                    break
        except (OSError, ValueError) as e:
            summary["error"] = str(e)
        done.set()

    thread = threading.Thread(target=follow, daemon=True)
    thread.start()
    deadline = time.time() + 10
    while True:
        summary["prompt"] = post(port, token, "/prompt", json.dumps(body))
        if summary["prompt"][0] != 409 or time.time() > deadline:
            break
        time.sleep(0.01)
    if summary["prompt"][0] != 202:
        done.set()
    done.wait(timeout)
    done.set()
    conn.close()
    return summary


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--token", required=True)
    parser.add_argument("--prompts", required=True)
    parser.add_argument("--timeout", type=float, default=60)
    args = parser.parse_args()
    with open(args.prompts, encoding="utf-8") as f:
        bodies = json.load(f)
    print(json.dumps([run_one(args.port, args.token, body, args.timeout) for body in bodies]))
    return 0


if __name__ == "__main__":
    sys.exit(main())
