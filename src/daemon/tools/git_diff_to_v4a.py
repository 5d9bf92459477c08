#!/usr/bin/env python3
"""Writes the change between two commits of a git repository as a V4A patch.

usage: git_diff_to_v4a.py REPO PARENT CHILD

Added files become "Add File" hunks, deleted files "Delete File", renames "Update File" with
"Move to", changed files "Update File" with one chunk per diff hunk. Every chunk is checked to
match first where it belongs (the applier takes the first match after the previous chunk);
where it would not, the file's context is widened until it does. Exits with 3 when the change
cannot be written in V4A (binary files, symbolic links, a missing final line break).
"""
import subprocess
import sys

UNSUPPORTED = 3


class Unsupported(Exception):
    pass


def git(repo, *args):
    return subprocess.run(["git", "-C", repo, *args], check=True, capture_output=True).stdout


def blob_lines(repo, commit, path):
    data = git(repo, "show", f"{commit}:{path}")
    if b"\0" in data:
        raise Unsupported(f"binary {path}")
    text = data.decode("utf-8")
    if text and not text.endswith("\n"):
        raise Unsupported(f"no final line break in {path}")
    return text.split("\n")[:-1] if text else []


def changes(repo, parent, child):
    """(status, old path, new path) per file, renames detected."""
    out = git(repo, "diff", "--no-ext-diff", "-M", "--raw", "-z", parent, child).decode("utf-8")
    fields = out.split("\0")
    result = []
    i = 0
    while i < len(fields) and fields[i]:
        meta = fields[i].lstrip(":").split()
        old_mode, new_mode, status = meta[0], meta[1], meta[4]
        if "120000" in (old_mode, new_mode) or "160000" in (old_mode, new_mode):
            raise Unsupported("symbolic link or submodule")
        if status[0] in "RC":
            result.append((status[0], fields[i + 1], fields[i + 2]))
            i += 3
        else:
            result.append((status[0], fields[i + 1], fields[i + 1]))
            i += 2
    return result


def diff_hunks(repo, parent, child, old, new, context):
    """[(old start index, lines with their prefix)] of one file."""
    args = ["diff", "--no-ext-diff", f"-U{context}", "-M", parent, child, "--", old]
    if new != old:
        args.append(new)
    text = git(repo, *args).decode("utf-8")
    if "\\ No newline at end of file" in text or "Binary files" in text:
        raise Unsupported(f"{new} cannot be written as text lines")
    hunks = []
    for line in text.split("\n"):
        if line.startswith("@@ "):
            old_range = line.split()[1][1:]
            start = int(old_range.split(",")[0])
            count = int(old_range.split(",")[1]) if "," in old_range else 1
            hunks.append((start - 1 if count > 0 else start, []))
        elif hunks and line[:1] in (" ", "-", "+"):
            hunks[-1][1].append(line)
    return hunks


def first_match(lines, pattern, start):
    for at in range(start, len(lines) - len(pattern) + 1):
        if lines[at:at + len(pattern)] == pattern:
            return at
    return None


def unambiguous(old_lines, hunks):
    position = 0
    for start, body in hunks:
        before = [l[1:] for l in body if l[0] in " -"]
        if not before:
            return False   # a pure insertion goes to the end of the file in V4A
        if first_match(old_lines, before, position) != start:
            return False
        position = start + len(before)
    return True


def update_chunks(repo, parent, child, old, new):
    old_lines = blob_lines(repo, parent, old)
    blob_lines(repo, child, new)   # refuses what V4A cannot write
    for context in (3, 10, 40, 1_000_000):
        hunks = diff_hunks(repo, parent, child, old, new, context)
        if unambiguous(old_lines, hunks):
            return ["@@\n" + "".join(l + "\n" for l in body) for _, body in hunks]
    raise Unsupported(f"no unambiguous chunks for {new}")


def main():
    repo, parent, child = sys.argv[1:4]
    out = ["*** Begin Patch\n"]
    try:
        for status, old, new in changes(repo, parent, child):
            if status == "A":
                out.append(f"*** Add File: {new}\n")
                out.extend("+" + l + "\n" for l in blob_lines(repo, child, new))
            elif status == "D":
                out.append(f"*** Delete File: {old}\n")
            elif status in "MR":
                out.append(f"*** Update File: {old}\n")
                if new != old:
                    out.append(f"*** Move to: {new}\n")
                chunks = update_chunks(repo, parent, child, old, new)
                if not chunks:   # a pure rename: one unchanged line as the chunk
                    lines = blob_lines(repo, parent, old)
                    if not lines:
                        raise Unsupported(f"empty renamed file {old}")
                    chunks = ["@@\n " + lines[0] + "\n"]
                out.extend(chunks)
            else:
                raise Unsupported(f"status {status}")
    except (Unsupported, UnicodeDecodeError) as e:
        print(e, file=sys.stderr)
        return UNSUPPORTED
    out.append("*** End Patch\n")
    sys.stdout.write("".join(out))
    return 0


if __name__ == "__main__":
    sys.exit(main())
