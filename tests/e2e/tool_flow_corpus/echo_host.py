# A host function called with positional and keyword arguments.
print(echo(1, 'two', [3]))
print(echo(x=1.5, y=None))
echo(2 ** 70, flag=True)
