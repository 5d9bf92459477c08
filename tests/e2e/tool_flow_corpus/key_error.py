# A KeyError displays as the key's repr.
d = {'a': 1}
d['missing']
