#!/usr/bin/env python3
"""Reads an exported session page as a browser would and reports what it holds, as one JSON
object:

    check_export_page.py PAGE

{"strict": null or the html5lib error (parsed with strict=True), "scripts": number of script
elements, "event_attributes": attributes starting with "on", "bad_hrefs": hrefs of a elements
that are not http(s), mailto or "#...", "csp": contents of every Content-Security-Policy meta,
"img_srcs": src of every img, "title": the title text, "h1": the first h1's text, "text": all text}.
The element counts come from python3's html.parser; html5lib only judges well-formedness.
"""

import json
import sys
from html.parser import HTMLParser


class Collect(HTMLParser):
    def __init__(self):
        super().__init__(convert_charrefs=True)
        self.out = {"scripts": 0, "event_attributes": [], "bad_hrefs": [], "csp": [], "img_srcs": [],
                    "title": "", "h1": "", "text": ""}
        self.stack = []
        self.h1_seen = 0

    def handle_starttag(self, tag, attrs):
        a = dict(attrs)
        self.stack.append(tag)
        if tag == "h1":
            self.h1_seen += 1
        if tag == "script":
            self.out["scripts"] += 1
        for name, _ in attrs:
            if name.lower().startswith("on"):
                self.out["event_attributes"].append(name)
        if tag == "a":
            href = a.get("href") or ""
            if not (href.startswith("http://") or href.startswith("https://") or href.startswith("mailto:")
                    or href.startswith("#")):
                self.out["bad_hrefs"].append(href)
        if tag == "meta" and (a.get("http-equiv") or "").lower() == "content-security-policy":
            self.out["csp"].append(a.get("content"))
        if tag == "img":
            self.out["img_srcs"].append(a.get("src"))
        if tag in ("meta", "img", "br", "hr"):
            self.stack.pop()

    def handle_endtag(self, tag):
        if tag in self.stack:
            while self.stack and self.stack.pop() != tag:
                pass

    def handle_data(self, data):
        if "title" in self.stack:
            self.out["title"] += data
        if "h1" in self.stack and self.h1_seen == 1:
            self.out["h1"] += data
        self.out["text"] += data


def main():
    with open(sys.argv[1], encoding="utf-8") as f:
        page = f.read()
    c = Collect()
    c.feed(page)
    c.close()
    out = c.out
    try:
        import html5lib
        html5lib.HTMLParser(strict=True).parse(page)
        out["strict"] = None
    except ImportError:
        out["strict"] = "html5lib missing"
    except Exception as e:  # html5lib.html5parser.ParseError and anything it raises
        out["strict"] = "%s: %s" % (type(e).__name__, e)
    print(json.dumps(out))
    return 0


if __name__ == "__main__":
    sys.exit(main())
