"""Checks the built-in definition files with PyYAML, as an independent reader.

The first argument is a directory holding the tree's files under their paths (subagents/,
skills/, facets/, themes/). Prints one line per problem and exits 1 when there is any.
"""
import os
import re
import sys

import yaml

problems = []


def problem(path, text):
    problems.append(f"{path}: {text}")


def front_matter(path):
    with open(path, encoding="utf-8") as f:
        text = f.read()
    if not text.startswith("---\n"):
        problem(path, "does not start with a front matter line")
        return None, ""
    end = text.find("\n---\n", 3)
    if end < 0:
        problem(path, "front matter is not closed")
        return None, ""
    data = yaml.safe_load(text[4:end + 1])
    if not isinstance(data, dict):
        problem(path, "front matter is not a mapping")
        return None, ""
    return data, text[end + 5:]


def string_list(path, block, key):
    value = block.get(key, [])
    if not isinstance(value, list) or not all(isinstance(v, str) for v in value):
        problem(path, f"{key} is not a list of strings")


def check_subagent(path, stem):
    data, body = front_matter(path)
    if data is None:
        return
    unknown = set(data) - {"name", "description", "ostrawind"}
    if unknown:
        problem(path, f"unknown top-level keys {sorted(unknown)}")
    if data.get("name") != stem:
        problem(path, f"name {data.get('name')!r} is not the file stem {stem!r}")
    if not isinstance(data.get("description"), str) or not data["description"]:
        problem(path, "description is not a non-empty string")
    block = data.get("ostrawind")
    if not isinstance(block, dict):
        problem(path, "ostrawind is not a mapping")
        return
    if "jinja" in block:
        problem(path, "ostrawind.jinja is not allowed")
    if not isinstance(block.get("model"), str) or not block["model"].startswith("@mg:ostrawind:"):
        problem(path, "model is not a built-in model group reference")
    for key in ("fallback_models", "tools", "tools_deny", "undeferred_tools", "skills_allow", "skills_deny"):
        string_list(path, block, key)
    tools = block.get("tools", [])
    for tool in tools:
        if tool.startswith("tag!") and tool not in ("tag!ALL", "tag!ALL_MCP"):
            problem(path, f"tools entry {tool!r} is not accepted")
    for tool in block.get("undeferred_tools", []):
        if tool not in tools:
            problem(path, f"undeferred tool {tool!r} is not in tools")
    for key in ("allow_subagent_spawn", "inherit_tools"):
        if key in block and not isinstance(block[key], bool):
            problem(path, f"{key} is not a bool")
    if not block.get("inherit_tools") and not tools:
        problem(path, "neither inherit_tools nor tools")
    schema = block.get("exit_tool_schema")
    if not isinstance(schema, dict) or schema.get("type") != "object" or schema.get("additionalProperties") is not False:
        problem(path, "exit_tool_schema is not a closed object schema")
    elif not set(schema.get("required", [])) <= set(schema.get("properties", {})):
        problem(path, "exit_tool_schema requires a property it does not define")
    if not body.strip():
        problem(path, "empty body")


def check_skill(path, stem):
    data, body = front_matter(path)
    if data is None:
        return
    unknown = set(data) - {"name", "description", "license", "compatibility", "metadata", "ostrawind"}
    if unknown:
        problem(path, f"unknown top-level keys {sorted(unknown)}")
    if "name" in data and data["name"] != "ostrawind:" + stem:
        problem(path, f"name {data['name']!r} is not ostrawind:{stem}")
    description = data.get("description")
    if not isinstance(description, str) or not description.strip() or len(description) > 1024:
        problem(path, "description must be 1-1024 characters")
    block = data.get("ostrawind")
    if block is not None and block is not True and not isinstance(block, dict):
        problem(path, "ostrawind must be true or a mapping")
    if isinstance(block, dict):
        tags = block.get("tags", [])
        if not isinstance(tags, list) or len(set(tags)) != len(tags):
            problem(path, "tags must be a list without duplicates")
        for tag in tags if isinstance(tags, list) else []:
            if not isinstance(tag, str) or not re.fullmatch(r"[a-z][a-z0-9-]*", tag):
                problem(path, f"tag {tag!r} does not match ^[a-z][a-z0-9-]*$")
    if not body.strip():
        problem(path, "empty body")


def check_facet(path, stem):
    data, body = front_matter(path)
    if data is None:
        return
    if data.get("name") != stem:
        problem(path, f"name {data.get('name')!r} is not the file stem {stem!r}")
    block = data.get("ostrawind")
    if not isinstance(block, dict):
        problem(path, "ostrawind is not a mapping")
        return
    for key in ("color_light", "color_dark"):
        if not re.fullmatch(r"#[0-9a-fA-F]{6}", str(block.get(key, ""))):
            problem(path, f"{key} is not #RRGGBB")
    for tool in block.get("undeferred_tools", []):
        if tool in block.get("tools_deny", []):
            problem(path, f"{tool!r} is both denied and undeferred")
    if not body.lstrip().startswith('{{ transclude("ostrawind://system_prompts/facet.md") }}'):
        problem(path, "body does not start with the facet prompt")


def resolve(root, pointer):
    node = root
    for part in pointer.lstrip("/").split("/"):
        part = part.replace("~1", "/").replace("~0", "~")
        if not isinstance(node, dict) or part not in node:
            return None
        node = node[part]
    return node


def refs(node):
    if isinstance(node, dict):
        if "$ref" in node:
            yield node["$ref"]
        for value in node.values():
            yield from refs(value)
    elif isinstance(node, list):
        for value in node:
            yield from refs(value)


def check_theme(path):
    with open(path, encoding="utf-8") as f:
        data = yaml.safe_load(f)
    if not isinstance(data, dict) or set(data) != {"version", "title", "palette", "dark", "light"}:
        problem(path, "root keys are not exactly version, title, palette, dark, light")
        return
    if data["version"] != 1 or not isinstance(data["title"], str):
        problem(path, "version must be 1 and title a string")
    for variant in ("dark", "light"):
        styles = data[variant]
        if "fg" not in styles.get("body", {}) or "bg" not in styles.get("app_background", {}):
            problem(path, f"{variant} lacks body fg or app_background bg")
    for ref in refs(data):
        if not ref.startswith("#/") or resolve(data, ref[1:]) is None:
            problem(path, f"$ref {ref!r} does not resolve")


def main():
    root = sys.argv[1]
    for kind, check in (("subagents", check_subagent), ("skills", check_skill), ("facets", check_facet)):
        for name in sorted(os.listdir(os.path.join(root, kind))):
            check(os.path.join(root, kind, name), name[:-3])
    for name in sorted(os.listdir(os.path.join(root, "themes"))):
        check_theme(os.path.join(root, "themes", name))
    for line in problems:
        print(line)
    sys.exit(1 if problems else 0)


main()
