# worker: SyntaxError: decorators are not supported in tool flows (tool_flow.py, line 4) -- decorators are not in the subset
def deco(f):
    return f
@deco
def g():
    return 1
g()
