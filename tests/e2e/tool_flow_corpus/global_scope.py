# global rebinds a module name from a function.
counter = 0
def bump():
    global counter
    counter += 1
    return counter
bump()
bump()
counter
