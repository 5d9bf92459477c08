#!/usr/bin/python3
"""Prints markdown-it's block tree of each NUL-separated document in the file named by the
first argument, in the form the adapter's differential test builds from its events: "+tag" and
"-tag" lines for blocks, "inline TEXT" for a leaf's flattened text, "html TEXT" per HTML block
line, "hr", and "====" after each document. CommonMark with the table and strikethrough rules."""
import sys

from markdown_it import MarkdownIt

md = MarkdownIt("commonmark").enable("table").enable("strikethrough")


def esc(text):
    return text.replace("\\", "\\\\").replace("\n", "\\n")


def flatten(children):
    out = []
    for c in children:
        if c.type in ("text", "code_inline", "html_inline"):
            out.append(c.content)
        elif c.type in ("softbreak", "hardbreak"):
            out.append("\n")
        elif c.type == "image":
            out.append(flatten(c.children or []))
    return "".join(out)


NAMES = {
    "paragraph": "p", "heading": "h", "blockquote": "quote", "bullet_list": "list",
    "ordered_list": "list", "list_item": "item", "table": "table", "thead": "head",
    "tr": "row", "th": "cell", "td": "cell",
}


def tree(text):
    lines = []
    in_head = False
    for t in md.parse(text):
        kind = t.type
        if kind.endswith("_open") or kind.endswith("_close"):
            base = kind.rsplit("_", 1)[0]
            opening = kind.endswith("_open")
            if base == "tbody" or (base == "paragraph" and t.hidden):
                continue
            if base == "thead":
                in_head = opening
            if base == "tr" and in_head:
                continue
            line = ("+" if opening else "-") + NAMES[base]
            if opening and base == "heading":
                line += " " + t.tag[1:]
            if opening and base == "bullet_list":
                line += " bullet"
            if opening and base == "ordered_list":
                line += " ordered " + str(t.attrs.get("start", 1))
            lines.append(line)
        elif kind == "inline":
            lines.append("inline " + esc(flatten(t.children or [])))
        elif kind in ("fence", "code_block"):
            lines.append("+code " + esc(t.info.strip() if kind == "fence" else ""))
            lines.append("inline " + esc(t.content))
            lines.append("-code")
        elif kind == "html_block":
            lines.append("+html")
            for piece in t.content.splitlines(keepends=True):
                lines.append("html " + esc(piece))
            lines.append("-html")
        elif kind == "hr":
            lines.append("hr")
    return lines


with open(sys.argv[1], "rb") as f:
    docs = f.read().decode("utf-8").split("\0")[:-1]
for doc in docs:
    for line in tree(doc):
        print(line)
    print("====")
