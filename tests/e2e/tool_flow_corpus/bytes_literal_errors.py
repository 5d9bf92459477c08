# worker: SyntaxError: bytes can only contain ASCII literal characters (tool_flow.py, line 3) -- CPython refuses it alike, at parse time, where the oracle cannot run it
x = b"caf\u00e9"
y = b"é"
