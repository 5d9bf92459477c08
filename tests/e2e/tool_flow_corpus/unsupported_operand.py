# Mixing int and str.
1 + 'a'
