# Indexing past the end.
[1, 2, 3][3]
