# The same keyword twice through **.
# compare: type -- CPython names the function with its module ("__main__.f()"); a flow has no module name
def f(**k):
    return k
f(a=1, **{'a': 2})
