#!/usr/bin/env python3
"""Every example block of the user guide runs as a reader would run it.

Usage: docs_examples_test.py OSTRAWIND SOURCE_DIR

A block is the bash code between `<!-- doc-example:NAME -->` and `<!-- /doc-example:NAME -->`
in a page of docs/. Each runs with `bash -e` from the source directory, in a private HOME and
XDG tree, with `build/ostrawind` standing for the binary under test, and must end with status
0 within two minutes. Daemons a block starts are stopped by the block itself; any left behind
in its private tree are stopped at the end.
"""
import os
import re
import shutil
import subprocess
import sys
import tempfile

BLOCK = re.compile(r"<!-- doc-example:([a-z0-9-]+) -->\s*```bash\n(.*?)```\s*<!-- /doc-example:\1 -->", re.S)


def examples(source):
    docs = os.path.join(source, "docs")
    for name in sorted(os.listdir(docs)):
        if name.endswith(".md"):
            with open(os.path.join(docs, name)) as f:
                for m in BLOCK.finditer(f.read()):
                    yield name, m.group(1), m.group(2)


def main():
    binary, source = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    failures, count = [], 0
    for page, name, code in examples(source):
        count += 1
        root = tempfile.mkdtemp(prefix="ow-doc-example-")
        env = dict(os.environ)
        for var in ("OSTRAWIND_CONFIG_PATH", "OSTRAWIND_DATA_PATH", "TMUX"):
            env.pop(var, None)
        for d in ("home", "config", "data", "cache"):
            os.makedirs(os.path.join(root, d))
        env.update(HOME=os.path.join(root, "home"), XDG_CONFIG_HOME=os.path.join(root, "config"),
                   XDG_DATA_HOME=os.path.join(root, "data"), XDG_CACHE_HOME=os.path.join(root, "cache"),
                   TMPDIR=root)
        script = re.sub(r"(\$OLDPWD/)?\bbuild/ostrawind\b", binary, code)
        try:
            done = subprocess.run(["bash", "-e", "-c", script], cwd=source, env=env, stdout=subprocess.PIPE,
                                  stderr=subprocess.STDOUT, timeout=120)
            if done.returncode != 0:
                failures.append("%s (%s): status %d\n%s" % (name, page, done.returncode,
                                                           done.stdout.decode(errors="replace")[-2000:]))
        except subprocess.TimeoutExpired as e:
            failures.append("%s (%s): timed out\n%s" % (name, page, (e.stdout or b"").decode(errors="replace")[-2000:]))
        finally:
            # Daemons started by the block run from its private tree.
            subprocess.run(["pkill", "-TERM", "-f", root], check=False)
            shutil.rmtree(root, ignore_errors=True)
    if count == 0:
        failures.append("no doc-example blocks found under docs/")
    if failures:
        print("\n\n".join(failures))
        sys.exit(1)
    print("%d examples ran" % count)


if __name__ == "__main__":
    main()
