"""Renders template fixtures with python3-jinja2, as the reference for our engine.

Reads a JSON job (virtual tree, root templates, contexts, cases) from the file named by the
first argument and prints one JSON result per case: {"ok": true, "output": ...} or
{"ok": false, "line": N, "message": ...}. The eleven template functions, `transclude` and the
project-variable object are Python twins of ours.
"""
import json
import os
import sys
import traceback
from collections.abc import Mapping

import jinja2
from jinja2 import BaseLoader, Environment, StrictUndefined, TemplateNotFound, TemplateSyntaxError


class Fixtures(BaseLoader):
    def __init__(self, roots, tree):
        self.roots = roots
        self.tree = tree

    def get_source(self, environment, name):
        if name in self.roots:
            return self.roots[name], name, lambda: True
        if name in self.tree:
            return self.tree[name], name, lambda: True
        if name.startswith("file:"):
            with open(name[5:], encoding="utf-8") as f:
                return strip_front_matter(f.read()), name, lambda: True
        raise TemplateNotFound(name)


def strip_front_matter(text):
    if text.startswith("---\r\n"):
        rest = text[5:]
    elif text.startswith("---\n"):
        rest = text[4:]
    else:
        return text
    pos = 0
    while pos <= len(rest):
        nl = rest.find("\n", pos)
        line = rest[pos:] if nl < 0 else rest[pos:nl]
        if nl >= 0 and line.endswith("\r"):
            line = line[:-1]
        if line == "---":
            return "" if nl < 0 else rest[nl + 1:]
        if nl < 0:
            break
        pos = nl + 1
    return text


class TranscludeError(Exception):
    pass


class State:
    context = None
    prefix = ""
    tree = None
    origin = None
    stack = []


ENV = None


def need_str(name, value):
    if not isinstance(value, str):
        raise TypeError(f"{name}() needs a string")
    return value


def has_tool(name, /):
    return need_str("has_tool", name) in State.context["available_tools"]


def tool_name(name, /):
    return State.prefix + need_str("tool_name", name)


def get_tool(name, /):
    need_str("get_tool", name)
    for entry in State.context["tool_library"]:
        if entry["name"] == name:
            return entry
    return ENV.undefined(name=name)


def has_mcp(name, /):
    return need_str("has_mcp", name) in State.context["available_mcp_servers"]


def is_model_variant(name, /):
    return need_str("is_model_variant", name) == State.context["model_variant"]


def has_skill(name, /):
    need_str("has_skill", name)
    return any(s["name"] == name for s in State.context["available_skills"])


def at_least_spice_level(level, /):
    if isinstance(level, bool) or not isinstance(level, int):
        raise TypeError("at_least_spice_level() needs an integer")
    return level <= State.context["spice_level"]


def is_web_search_available():
    return State.context["web_search_available"]


def is_decision_agent_available():
    return State.context["decision_agent_available"]


def using_orchestrator(name, /):
    return need_str("using_orchestrator", name) in State.context["orchestrators"]


def transclude(target, /):
    need_str("transclude", target)
    if State.tree is None:
        raise TranscludeError(f"unsupported transclude source '{target}'")
    stack = list(State.stack)
    origin = State.origin
    if target.startswith("ostrawind://"):
        if target in stack:
            raise TranscludeError("transclude cycle detected: " + " -> ".join(stack + [target]))
        if len(stack) >= 8:
            raise TranscludeError(f"transclude depth exceeded while expanding '{target}'")
        if target not in State.tree:
            raise TranscludeError(f"unknown transclude source '{target}'")
        return expand(target, target, None)
    if target.startswith("plugin+") or origin is None:
        raise TranscludeError(f"unsupported transclude source '{target}'")
    if len(stack) >= 8:
        raise TranscludeError(f"transclude depth exceeded while expanding '{target}'")
    resolved = os.path.realpath(os.path.join(origin, target))
    if resolved in stack:
        raise TranscludeError("transclude cycle detected: " + " -> ".join(stack + [resolved]))
    if os.path.isdir(resolved):
        raise TranscludeError(f"transclude target '{target}' is a directory")
    if not os.path.isfile(resolved):
        raise TranscludeError(f"transclude file '{target}' could not be read")
    return expand("file:" + resolved, resolved, os.path.dirname(resolved))


def expand(name, entry, origin):
    saved = (State.stack, State.origin)
    State.stack = State.stack + [entry]
    State.origin = origin
    try:
        return ENV.get_template(name).render(State.variables)
    except TranscludeError as e:
        raise TranscludeError(str(e)) from None
    except Exception as e:
        raise TranscludeError(f"{type(e).__name__}: {e}") from None
    finally:
        State.stack, State.origin = saved


def is_decimal(text):
    return text.isascii() and text.isdigit()


class ProjectVars:
    """The template object for project variables: attr, item, truth, len, iter, str, kind."""

    __slots__ = ("_pv_path", "_pv_node", "_pv_missing")

    def __init__(self, path, node, missing):
        object.__setattr__(self, "_pv_path", path)
        object.__setattr__(self, "_pv_node", node)
        object.__setattr__(self, "_pv_missing", missing)

    def __getattribute__(self, name):
        if name.startswith("_pv_") or (name.startswith("__") and name.endswith("__")):
            return object.__getattribute__(self, name)
        node = object.__getattribute__(self, "_pv_node")
        if isinstance(node, list) and is_decimal(name):
            return self[int(name)]
        return self[name]

    def __getitem__(self, key):
        node = self._pv_node
        text = key if isinstance(key, str) else str_of(key)
        if not self._pv_missing and isinstance(node, dict):
            if text in node:
                return make(f"{self._pv_path}.{text}", node[text], False)
        elif not self._pv_missing and isinstance(node, list):
            if isinstance(key, int) and not isinstance(key, bool) and 0 <= key < len(node):
                return make(f"{self._pv_path}[{key}]", node[key], False)
        if self._pv_missing or not is_decimal(text):
            path = f"{self._pv_path}.{text}"
        else:
            path = f"{self._pv_path}[{text}]"
        return make(path, None, True)

    def __bool__(self):
        node = self._pv_node
        if self._pv_missing or node is None:
            return False
        return bool(node)

    def __len__(self):
        if self._pv_missing:
            return 0
        if isinstance(self._pv_node, (list, dict)):
            return len(self._pv_node)
        raise TypeError("project variable has no length")

    def __iter__(self):
        node = self._pv_node
        if self._pv_missing:
            return iter(())
        if isinstance(node, list):
            return iter([make(f"{self._pv_path}[{i}]", v, False) for i, v in enumerate(node)])
        if isinstance(node, dict):
            return iter(list(node.keys()))
        raise TypeError("project variable is not iterable")

    def __reversed__(self):
        return reversed(list(iter(self)))

    def __str__(self):
        node = self._pv_node
        if self._pv_missing or node is None:
            return ""
        if node is True:
            return "true"
        if node is False:
            return "false"
        if isinstance(node, str):
            return node
        return json.dumps(node, separators=(",", ":"), ensure_ascii=False)


class ProjectVarsMap(ProjectVars):
    __slots__ = ()


Mapping.register(ProjectVarsMap)


def make(path, node, missing):
    if not missing and isinstance(node, dict):
        return ProjectVarsMap(path, node, missing)
    return ProjectVars(path, node, missing)


def str_of(value):
    return str(value)


def error_line(exc, names):
    if isinstance(exc, TemplateSyntaxError):
        return exc.lineno or 0
    line = 0
    for frame in traceback.extract_tb(exc.__traceback__):
        if frame.filename in names:
            line = frame.lineno
    return line


def main():
    global ENV
    with open(sys.argv[1], encoding="utf-8") as f:
        job = json.load(f)
    roots = {f"root{i}": t["source"] for i, t in enumerate(job["templates"])}
    ENV = Environment(undefined=StrictUndefined, autoescape=False, loader=Fixtures(roots, job["virtual_tree"]))
    ENV.globals.update(
        has_tool=has_tool, tool_name=tool_name, get_tool=get_tool, has_mcp=has_mcp,
        is_model_variant=is_model_variant, has_skill=has_skill, at_least_spice_level=at_least_spice_level,
        is_web_search_available=is_web_search_available, is_decision_agent_available=is_decision_agent_available,
        using_orchestrator=using_orchestrator, transclude=transclude)
    results = []
    for t, c in job["cases"]:
        template = job["templates"][t]
        context = job["contexts"][c]
        variables = dict(context["variables"])
        variables["project_vars"] = make("project_vars", context["project_vars"], False)
        State.context = variables
        State.variables = variables
        State.prefix = context["tool_name_prefix"]
        State.tree = job["virtual_tree"]
        State.origin = template.get("origin_dir")
        State.stack = []
        name = f"root{t}"
        try:
            results.append({"ok": True, "output": ENV.get_template(name).render(variables)})
        except Exception as e:
            results.append({"ok": False, "line": error_line(e, {name}), "message": f"{type(e).__name__}: {e}"})
    json.dump(results, sys.stdout, ensure_ascii=False)


if __name__ == "__main__":
    main()
