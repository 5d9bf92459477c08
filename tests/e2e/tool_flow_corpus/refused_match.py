# worker: SyntaxError: 'match' is not supported in tool flows (tool_flow.py, line 3) -- structural pattern matching is not in the subset
match = 3
match match:
    case 3:
        print('three')
