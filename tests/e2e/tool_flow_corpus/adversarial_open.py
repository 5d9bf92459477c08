# worker: PermissionError: not allowed in the corpus -- open is the worker's system call, answered by its host (here: refused)
open("x").read()
