# worker: SyntaxError: 'yield' is not supported in tool flows (tool_flow.py, line 3) -- generators are not in the subset
def gen():
    yield 1
print(list(gen()))
