# *args, **kwargs and keyword-only parameters; * and ** in calls and displays.
def f(a, b=2, *rest, key, flag=False, **extra):
    return (a, b, rest, key, flag, extra)
def g(*args, **kwargs):
    return args, kwargs
args = [1, 2, 3]
opts = {'key': 'k', 'z': 0}
print(f(1, key='x'), f(1, 5, 6, 7, key='y', flag=True, other=1), f(*args, **opts), g(), g(*'ab', *range(2), q=1, **{'r': 2}))
print([*args, *'xy', 0], (*args,), {**opts, 'key': 'over', **{'n': 1}}, echo(*args, extra=1, **{'k': 'v'}))
lam = lambda *a, **k: (a, k)
lam(1, x=2)
