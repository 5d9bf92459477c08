# json.loads: every JSON kind, big integers, escapes, NaN and Infinity, and the decode errors'
# texts with their line and column.
import json
from json import loads
print(json.loads('{"a": [1, 2.5, -0, -0.0, true, false, null], "b": {"c": "d"}}'))
print(loads('123456789012345678901234567890'), loads('1e400'), loads('-1E-2'), loads('[NaN, Infinity, -Infinity]'))
print(loads('"tab\\there \\u00e9 \\ud83d\\ude00 \\/ \\\\ \\""'), len(loads('"\\ud83d\\ude00"')))
print(loads(' \n [ ] '), loads('{}'), loads('{"k": 1, "k": 2}'))
for doc in ['', '[1,', '[1 2]', '{"a" 1}', '{1: 2}', '"abc', '[1] x', '\n\n  [tru]', '"a\\q"', '"\\u12"', '[1,]', '{"a":1,}', '"a\nb"', 'é']:
    try:
        loads(doc)
    except json.JSONDecodeError as e:
        print(type(e).__name__, str(e))
try:
    loads(5)
except TypeError as e:
    print("TypeError", e)
try:
    loads('[')
except ValueError as e:
    print("caught as ValueError:", e)
