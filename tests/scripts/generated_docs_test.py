#!/usr/bin/env python3
"""The reference pages of docs/ are what scripts/gen-docs writes from the program.

Usage: generated_docs_test.py OSTRAWIND SOURCE_DIR

Regenerates every page into a scratch directory and fails, naming the page and its first
differing line, when a committed page differs or is missing: run scripts/gen-docs and commit
the result. The man page must also render through `man -l` when man is installed.
"""
import difflib
import os
import shutil
import subprocess
import sys
import tempfile


def main():
    binary, source = sys.argv[1], sys.argv[2]
    scratch = tempfile.mkdtemp(prefix="ow-gen-docs-")
    try:
        subprocess.run([sys.executable, os.path.join(source, "scripts", "gen_docs.py"), binary, scratch], check=True)
        failures = []
        for dirpath, _, files in os.walk(scratch):
            for name in sorted(files):
                fresh = os.path.join(dirpath, name)
                rel = os.path.relpath(fresh, scratch)
                committed = os.path.join(source, "docs", rel)
                with open(fresh) as f:
                    want = f.read().splitlines()
                if not os.path.exists(committed):
                    failures.append("docs/%s is missing" % rel)
                    continue
                with open(committed) as f:
                    have = f.read().splitlines()
                if want != have:
                    diff = list(difflib.unified_diff(have, want, "docs/" + rel, "regenerated", lineterm="", n=0))
                    failures.append("docs/%s differs from the program:\n%s" % (rel, "\n".join(diff[:12])))
        if shutil.which("man"):
            shown = subprocess.run(["man", "-l", os.path.join(scratch, "ostrawind.1")], stdout=subprocess.PIPE,
                                   stderr=subprocess.PIPE, env=dict(os.environ, MANPAGER="cat", PAGER="cat"))
            if shown.returncode != 0 or b"ostrawind" not in shown.stdout:
                failures.append("man -l docs/ostrawind.1 failed: %s" % shown.stderr.decode(errors="replace"))
        if failures:
            print("\n\n".join(failures))
            print("\nRun scripts/gen-docs and commit the pages it writes.")
            sys.exit(1)
    finally:
        shutil.rmtree(scratch, ignore_errors=True)


if __name__ == "__main__":
    main()
