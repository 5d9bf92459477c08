# An uncaught decode error ends the script with json.JSONDecodeError and CPython's text.
# worker: json.JSONDecodeError: Expecting ':' delimiter: line 2 column 7 (char 15) -- the error event names a module's class by its qualified name; CPython prints the same text
import json
json.loads('{"a": 1,\n  "b" 2}')
