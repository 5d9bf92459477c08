# del of a name never bound.
del never_bound
