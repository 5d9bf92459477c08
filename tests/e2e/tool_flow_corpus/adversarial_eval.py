# worker: NameError: name 'eval' is not defined -- no code from strings
eval("1 + 1")
