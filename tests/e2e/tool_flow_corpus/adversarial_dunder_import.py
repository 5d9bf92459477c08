# worker: NameError: name '__import__' is not defined -- no dynamic import
__import__("os")
