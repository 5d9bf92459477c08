# json.dumps with its options: indent as a number or a string, sort_keys, ensure_ascii,
# separators, and the keys and values it converts or refuses.
import json
data = {"b": [1, 2.5, None, True, (3, 4)], "a": {"x": "é😀\n\"q\"\t\x01"}, "c": []}
print(json.dumps(data))
print(json.dumps(data, sort_keys=True))
print(json.dumps(data, indent=2))
print(json.dumps(data, indent="\t", sort_keys=True))
print(json.dumps(data, indent=0))
print(json.dumps(data, ensure_ascii=False))
print(json.dumps(data, separators=(",", ":")))
print(json.dumps([1, [2, {}]], indent=2, separators=(", ", ": ")))
print(json.dumps({1: "a", 2.5: "b", True: "c", None: "d"}))
print(json.dumps([float("nan"), float("inf"), -float("inf"), 1e16, 0.1, 10 ** 30, -0.0]))
print(json.dumps("plain"), json.dumps(None), json.dumps({}), json.dumps([]))
for bad in [{(1, 2): 3}, [print], {"s": range(2)}]:
    try:
        json.dumps(bad)
    except TypeError as e:
        print("TypeError", e)
loop = [1]
loop.append(loop)
try:
    json.dumps(loop)
except ValueError as e:
    print("ValueError", e)
try:
    json.dumps({"b": 1, 2: 3}, sort_keys=True)
except TypeError as e:
    print("TypeError", e)
