# worker: SyntaxError: 'async' is not supported in tool flows (tool_flow.py, line 2) -- no event loop in the subset
async def f():
    return 1
