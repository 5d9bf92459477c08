# worker: SyntaxError: 'with' is not supported in tool flows (tool_flow.py, line 2) -- no context managers without user types
with open('x') as f:
    pass
