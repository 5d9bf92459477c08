#!/usr/bin/env python3
"""Records a daemon's event stream for the interface reducer's golden tests, on the standard
library only.

    record_event_stream.py --port P --token T --out FILE [--prompt TEXT] [--allow]
                           [--until TYPE] [--frames N] [--timeout S]

Opens GET /events, then (with --prompt) submits the prompt through POST /prompt and writes the
`data:` payload of every frame, one per line, until the stream reports `session_idle` (or the
event type TYPE) for a prompt, N frames have arrived, or the timeout passes. A failed turn ends
without `session_idle`: its recording stops at `model_error`. With --allow, every permission
interrogative that arrives is answered "allow" through POST /interrogative/{id}/respond. Beside
FILE it writes FILE's stem + ".prompt" holding the prompt text.

Exit status: 0 recorded; 3 the daemon does not serve a route the recording needs (its 501
answer is printed); 1 any other failure.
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
    conn.request("POST", path, body=json.dumps(body),
                 headers={"Authorization": "Bearer " + token, "Content-Type": "application/json"})
    response = conn.getresponse()
    text = response.read().decode("utf-8", "replace")
    conn.close()
    return response.status, text


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--token", required=True)
    parser.add_argument("--out", required=True)
    parser.add_argument("--prompt")
    parser.add_argument("--allow", action="store_true")
    parser.add_argument("--until", default="session_idle")
    parser.add_argument("--frames", type=int, default=0)
    parser.add_argument("--timeout", type=float, default=60)
    args = parser.parse_args()

    conn, response = open_stream(args.port, args.token, "/events", timeout=args.timeout)
    if response.status != 200:
        print(f"GET /events answered {response.status}: {response.read()!r}", file=sys.stderr)
        return 1
    reader = SseReader(response)
    lines = []
    failure = []
    done = threading.Event()

    def follow():
        try:
            while not done.is_set():
                frame = reader.next_frame()
                if frame is None:
                    break
                if frame["comment"] or frame["data"] is None:
                    continue
                lines.append(frame["data"])
                event = json.loads(frame["data"]).get("event", {})
                if args.allow and event.get("type") == "interrogative" and event.get("interrogative_type") == "permission":
                    status, text = post(args.port, args.token, f"/interrogative/{event['interrogative_id']}/respond",
                                        {"kind": "permission_answer", "granted": True})
                    if status != 200:
                        failure.append((status, text))
                        break
                if event.get("type") == args.until and args.prompt is not None:
                    break
                if args.frames and len(lines) >= args.frames:
                    break
        except (OSError, ValueError) as e:
            failure.append((0, str(e)))
        done.set()

    thread = threading.Thread(target=follow, daemon=True)
    thread.start()
    if args.prompt is not None:
        status, text = post(args.port, args.token, "/prompt", {"content": args.prompt})
        if status == 501:
            print(text)
            return 3
        if status not in (200, 202):
            print(f"POST /prompt answered {status}: {text}", file=sys.stderr)
            return 1
    done.wait(args.timeout)
    done.set()
    conn.close()
    if failure:
        status, text = failure[0]
        print(text if status == 501 else f"recording failed ({status}): {text}", file=sys.stderr if status != 501 else sys.stdout)
        return 3 if status == 501 else 1
    with open(args.out, "w", encoding="utf-8") as f:
        for line in lines:
            f.write(line + "\n")
    if args.prompt is not None:
        with open(os.path.splitext(args.out)[0] + ".prompt", "w", encoding="utf-8") as f:
            f.write(args.prompt)
    return 0


if __name__ == "__main__":
    sys.exit(main())
