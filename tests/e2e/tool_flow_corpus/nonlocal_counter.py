# nonlocal rebinds the enclosing call's variable; each call has its own.
def counter():
    count = 0
    def bump(by=1):
        nonlocal count
        count += by
        return count
    return bump
a, b = counter(), counter()
a()
a(5)
print(a(), b())
def outer():
    x = 'outer'
    def middle():
        def inner():
            nonlocal x
            x = 'inner'
        inner()
    middle()
    return x
outer()
