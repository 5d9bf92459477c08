# worker: SyntaxError: 'class' is not supported in tool flows (tool_flow.py, line 2) -- a closed object model: no user types
class Point:
    pass
