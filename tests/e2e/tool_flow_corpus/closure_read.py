# Inner functions and lambdas read the variables of the call that defined them, late-bound.
def make_adder(n):
    def add(x):
        return x + n
    return add
def make_scaled(factor):
    scale = lambda v: v * factor
    factor = factor + 1
    return scale
def outer():
    total = 5
    def middle():
        def inner():
            return total * 2
        return inner()
    return middle()
add3 = make_adder(3)
print(add3(4), make_adder(10)(1), make_scaled(2)(5), outer())
def by_key(d):
    return sorted(d, key=lambda k: d[k])
by_key({'a': 3, 'b': 1, 'c': 2})
