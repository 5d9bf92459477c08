#!/usr/bin/env python3
# A stand-in for the duder executable: appends its arguments as one JSON line to
# $DUDER_STANDIN_LOG, then exits 0. The file $DUDER_STANDIN_CONTROL, when present, holds
# "fail" (exit 1) or "sleep" (sleep 10 s first).
import json
import os
import sys
import time

control = os.environ.get("DUDER_STANDIN_CONTROL", "")
mode = ""
if control and os.path.exists(control):
    with open(control) as f:
        mode = f.read().strip()
with open(os.environ["DUDER_STANDIN_LOG"], "a") as f:
    f.write(json.dumps({"args": sys.argv[1:], "mode": mode}) + "\n")
if mode == "fail":
    sys.exit(1)
if mode == "sleep":
    time.sleep(10)
