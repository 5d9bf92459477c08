# The rest of the str methods: case tests, title, partition, padding, splitlines, rsplit.
print('abc'.isalpha(), 'ab1'.isalpha(), 'ab1'.isalnum(), ' \t\n'.isspace(), ''.isspace(), 'ABC1'.isupper(), 'abC'.islower(), 'é'.isalpha())
print("hello wORLD it's".title(), 'hELLO world'.capitalize(), 'ab12cd'.title(), 'abcabc'.rfind('b'), 'abcabc'.index('c'))
print('k=v=w'.partition('='), 'k=v=w'.rpartition('='), 'kvw'.partition('='), 'kvw'.rpartition('='))
print('-42'.zfill(6), '7'.zfill(3), 'ab'.ljust(5, '.'), 'ab'.rjust(5), 'ab'.center(7, '*'), 'abc'.center(6), 'x'.center(4, 'é'))
print('a\nb\r\nc\rd\n'.splitlines(), 'a\nb\n'.splitlines(True), ''.splitlines(), 'x'.splitlines(keepends=True))
print('a b  c '.rsplit(), 'a b c d'.rsplit(None, 2), 'a,b,c'.rsplit(',', 1), ',a,'.rsplit(','), 'aXbXc'.rsplit('X', maxsplit=5))
'abc'.index('z')
