#!/usr/bin/env python3
"""Follows a daemon's event stream for the plugin lifecycle, on the standard library only.

    plugin_events.py --port P --token T --out FILE [--answer JSON] [--deny-first N] [--stop-after N]
                     [--timeout S] [--ready FILE]

Opens GET /events and appends each event (the envelope's `event`) to FILE as one JSON line,
flushed at once. A capability interrogative is answered with --answer (an InterrogativeResponse,
e.g. {"kind": "capability_answer", "granted": true}) through POST /interrogative/{id}/respond,
and the answer's status is written as {"type": "answered", "status": S, "id": ID}; the first N
questions are refused instead with --deny-first N. Without --answer a question is left open. Ends after N plugin outcomes (`plugin_load_failed` or
`plugin_registered` events) or the timeout.
With --ready, that file is created once the stream's head arrived.
"""

import argparse
import http.client
import json
import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from sse_client import SseReader, open_stream  # noqa: E402


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--port", type=int, required=True)
    ap.add_argument("--token", required=True)
    ap.add_argument("--out", required=True)
    ap.add_argument("--answer")
    ap.add_argument("--stop-after", type=int, default=1)
    ap.add_argument("--timeout", type=float, default=60)
    ap.add_argument("--ready")
    ap.add_argument("--deny-first", type=int, default=0)
    args = ap.parse_args()
    deadline = time.monotonic() + args.timeout
    conn, response = open_stream(args.port, args.token, "/events", timeout=args.timeout)
    if args.ready:
        open(args.ready, "w").close()
    reader = SseReader(response)
    failures = 0
    with open(args.out, "a") as out:
        def write(record):
            out.write(json.dumps(record) + "\n")
            out.flush()

        while time.monotonic() < deadline:
            frame = reader.next_frame()
            if frame is None:
                break
            if not frame.get("data"):
                continue
            event = json.loads(frame["data"]).get("event", {})
            write(event)
            if (event.get("type") == "interrogative" and event.get("interrogative_type") == "capability"
                    and args.answer):
                answer = args.answer
                if args.deny_first > 0:
                    args.deny_first -= 1
                    answer = json.dumps({"kind": "capability_answer", "granted": False})
                c = http.client.HTTPConnection("127.0.0.1", args.port, timeout=30)
                c.request("POST", "/interrogative/%s/respond" % event["interrogative_id"], body=answer,
                          headers={"Authorization": "Bearer " + args.token, "Content-Type": "application/json"})
                r = c.getresponse()
                body = r.read().decode()
                write({"type": "answered", "status": r.status, "id": event["interrogative_id"], "body": body})
            if event.get("type") in ("plugin_load_failed", "plugin_registered"):
                failures += 1
                if failures >= args.stop_after:
                    break
    conn.close()


if __name__ == "__main__":
    main()
