# str.format: automatic and manual numbering, keywords, indexing, conversions and nested specs.
row = {'name': 'x', 'vals': [10, 20]}
print('{} + {} = {}'.format(1, 2, 3), '{1}{0}{1}'.format('a', 'b'), '{n}: {v:.2f}'.format(n='pi', v=3.14159))
print('{0[name]} {0[vals][1]} {1!r} {1!s:>5}|'.format(row, 'q'), '{:{}}|'.format('ab', 5), '{{}} {:,}'.format(10 ** 6))
'{:>{width}.{prec}f}'.format(2.71828, width=8, prec=2)
