"""Reading a tree's compile_commands.json (scripts/linked-sources, the bench scripts). A batch
unit (build/**/unity/*.cpp, cmake/ow_module.cmake) includes its files relative to src/ or to the
checkout; a file compiled in a batch has no command of its own and takes its batch's, with itself
in place of the batch."""
import json
import os
import re
import shlex

INCLUDE = re.compile(r'#include "(.*)"')


def unit_files(source, top):
    """The files a batch unit includes, else the source itself."""
    if "/unity/" not in source:
        return [source]
    files = []
    with open(source) as f:
        for line in f:
            m = INCLUDE.match(line)
            if m:
                path = os.path.join(top, "src", m.group(1))
                files.append(path if os.path.exists(path) else os.path.join(top, m.group(1)))
    return files


def command_for(db, file, top):
    """(directory, argument list) compiling FILE (a real path), or None."""
    entries = json.load(open(db))
    for entry in entries:
        if os.path.realpath(os.path.join(entry["directory"], entry["file"])) == file:
            return entry["directory"], shlex.split(entry["command"])
    for entry in entries:
        unit = os.path.join(entry["directory"], entry["file"])
        files = unit_files(unit, top)
        if files != [unit] and any(os.path.realpath(f) == file for f in files):
            args = shlex.split(entry["command"])
            args[args.index("-c") + 1] = file
            return entry["directory"], args
    return None
