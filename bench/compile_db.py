"""A file's compile command from a tree's compile_commands.json, for the bench scripts. A file
compiled in a batch (build/**/unity/*.cpp) has no command of its own: it takes its batch's, with
itself in place of the batch."""
import json
import os
import re
import shlex


def command_for(db, file, top):
    """(directory, argument list) compiling FILE (a real path), or None."""
    entries = json.load(open(db))
    for entry in entries:
        if os.path.realpath(os.path.join(entry["directory"], entry["file"])) == file:
            return entry["directory"], shlex.split(entry["command"])
    for entry in entries:
        unit = os.path.join(entry["directory"], entry["file"])
        if "/unity/" not in unit:
            continue
        for line in open(unit):
            m = re.match(r'#include "(.*)"', line)
            if m and file in (os.path.realpath(os.path.join(top, "src", m.group(1))),
                              os.path.realpath(os.path.join(top, m.group(1)))):
                args = shlex.split(entry["command"])
                args[args.index("-c") + 1] = file
                return entry["directory"], args
    return None
