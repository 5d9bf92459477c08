#!/usr/bin/python3
"""Prints each HTML5 named reference that ends in ";" with what html.unescape makes of it, as
"name<TAB>hex of its UTF-8 bytes"."""
import html
from html.entities import html5

for key in sorted(html5):
    if key.endswith(";"):
        print("%s\t%s" % (key[:-1], html.unescape("&" + key).encode("utf-8").hex()))
