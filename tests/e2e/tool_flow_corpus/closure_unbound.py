# A free variable read before the enclosing call binds it.
def outer():
    def inner():
        return later
    r = inner()
    later = 1
    return r
outer()
