# f-strings: fields, conversions, nested quotes, doubled braces, self-documenting fields.
name = 'Ada'
items = {'k': [1, 2]}
n = 7
print(f'hello {name}!', f"{name!r} {name!s}", f'{items["k"][1]}', f'{{literal}} {n * 2}', f'{n=}', f'{ n + 1 = }')
print(f'{"quoted"}', f'{[x for x in range(3)]}', f'{n if n > 5 else 0}', 'plain ' f'{n}' ' {tail}', rf'\d{n}')
f'{name:>6}|{name:<6}|{name:^7}|{name:*^9}'
