# An unknown format code names the type.
f'{"text":d}'
