#!/usr/bin/env python3
"""Reads back the verbatim window of a continuation prompt.

usage: literal_round_trip.py PROMPT.txt EXPECTED.jsonl

Every line between "<literal-conversation>" and "</literal-conversation>" must XML-unescape to
a JSON document that is exactly the matching line of EXPECTED.jsonl (the compact JSON of each
verbatim entry with its image bytes emptied). Prints "ok N" or what differs, and exits 1 then.
"""

import json
import sys
from xml.sax.saxutils import unescape


def main():
    text = open(sys.argv[1], encoding="utf-8").read()
    expected = open(sys.argv[2], encoding="utf-8").read().splitlines()
    start = text.index("<literal-conversation>\n") + len("<literal-conversation>\n")
    end = text.index("</literal-conversation>\n", start)
    lines = text[start:end].splitlines()
    problems = []
    if len(lines) != len(expected):
        problems.append("{} lines, {} expected".format(len(lines), len(expected)))
    for i, (line, want) in enumerate(zip(lines, expected)):
        plain = unescape(line, {"&quot;": '"', "&apos;": "'"})
        try:
            json.loads(plain)
        except ValueError as e:
            problems.append("line {} is not JSON: {}".format(i, e))
            continue
        if plain != want:
            problems.append("line {} differs:\n  {}\n  {}".format(i, plain[:200], want[:200]))
        if any(c in line for c in "<>\"'"):
            problems.append("line {} holds an unescaped character".format(i))
    if problems:
        print("\n".join(problems))
        sys.exit(1)
    print("ok {}".format(len(lines)))


if __name__ == "__main__":
    main()
