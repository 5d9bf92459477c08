#!/usr/bin/env python3
"""Checks hook documents against the hook event schemas.

usage: hook_schemas.py SCHEMA_DIR CASES_FILE

SCHEMA_DIR holds {event}.input.json and {event}.output.json. CASES_FILE is a JSON array of
{"schema": "{event}.input" | "{event}.output", "document": ..., "valid": true | false}.
Prints one line per schema that is not a valid 2020-12 schema and per case whose verdict
differs from "valid"; prints nothing when all agree.
"""
import json
import pathlib
import sys

from jsonschema import Draft202012Validator


def main() -> int:
    schema_dir = pathlib.Path(sys.argv[1])
    cases = json.loads(pathlib.Path(sys.argv[2]).read_text())
    validators = {}
    for path in sorted(schema_dir.glob("*.json")):
        schema = json.loads(path.read_text())
        try:
            Draft202012Validator.check_schema(schema)
        except Exception as error:  # noqa: BLE001 - reported, not raised
            print(f"{path.stem}: not a valid schema: {error}")
            continue
        validators[path.stem] = Draft202012Validator(schema)
    for index, case in enumerate(cases):
        validator = validators.get(case["schema"])
        if validator is None:
            print(f"case {index}: no schema {case['schema']}")
            continue
        errors = [e.message for e in validator.iter_errors(case["document"])]
        if case["valid"] and errors:
            print(f"case {index} ({case['schema']}): refused {json.dumps(case['document'])}: {errors[0]}")
        elif not case["valid"] and not errors:
            print(f"case {index} ({case['schema']}): accepted {json.dumps(case['document'])}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
