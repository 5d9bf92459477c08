"""Checks the skill front-matter schema with python3-jsonschema: the schema itself, the front
matters of the built-in skills (read with PyYAML), and one without a description.

Usage: check_skill_schema.py SCHEMA.json SKILL_DIR. Prints nothing and exits 0 when all hold."""
import json
import pathlib
import sys

import jsonschema
import yaml

schema = json.loads(pathlib.Path(sys.argv[1]).read_text())
jsonschema.Draft202012Validator.check_schema(schema)
validator = jsonschema.Draft202012Validator(schema)
problems = []
files = sorted(pathlib.Path(sys.argv[2]).glob("*.md"))
if len(files) != 10:
    problems.append(f"expected 10 built-in skills, found {len(files)}")
for path in files:
    text = path.read_text()
    front = yaml.safe_load(text.split("---\n", 2)[1])
    for error in validator.iter_errors(front):
        problems.append(f"{path.name}: {error.message}")
    without = dict(front)
    del without["description"]
    if validator.is_valid(without):
        problems.append(f"{path.name} without a description validates")
if validator.is_valid({"description": "d", "ostrawind": False}):
    problems.append("ostrawind: false validates")
if not validator.is_valid({"description": "d", "ostrawind": {"jinja": False, "tags": ["a"]}}):
    problems.append("an ostrawind mapping does not validate")
print("\n".join(problems), end="")
sys.exit(1 if problems else 0)
