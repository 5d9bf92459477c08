# Common str methods.
s = '  Hello, World  '
print(s.strip(), s.lstrip(), s.rstrip(), s.strip().lower(), s.upper(), 'a,b,,c'.split(','), ' a  b '.split())
print('k=v=w'.split('=', 1), '-'.join(['x', 'y', 'z']), 'abcabc'.replace('b', 'B'), 'abcabc'.find('c'), 'abc'.find('z'))
print('abc'.startswith('ab'), 'abc'.endswith(('x', 'c')), '123'.isdigit(), 'abcabc'.count('a'))
'done'
