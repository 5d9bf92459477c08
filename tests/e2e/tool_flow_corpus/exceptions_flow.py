# try/except/else/finally, tuples of types, bare raise and the hierarchy.
def check(x):
    try:
        if x == 0:
            raise KeyError('k')
        r = 10 // (x - 2)
    except LookupError as e:
        print('lookup', repr(e))
        return 'handled'
    except (ZeroDivisionError, TypeError) as e:
        print('arith', e)
        raise
    else:
        print('else', r)
        return r
    finally:
        print('finally', x)
print(check(0), check(4))
try:
    check(2)
except ArithmeticError as e:
    print('outer', type(e).__name__, e.args)
