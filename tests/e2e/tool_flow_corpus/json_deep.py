# A document nested far deeper than the recursion limit stops with RecursionError both ways,
# and the script can go on.
# compare: type -- the depth at which the error comes is the interpreter's own
import json
for text in ["[" * 10000 + "]" * 10000, '{"a":' * 10000 + "1" + "}" * 10000]:
    try:
        json.loads(text)
    except RecursionError as e:
        print("RecursionError")
deep = []
for i in range(5000):
    deep = [deep]
try:
    json.dumps(deep)
except RecursionError:
    print("RecursionError")
print(len(json.dumps(json.loads("[" * 50 + "]" * 50))))
