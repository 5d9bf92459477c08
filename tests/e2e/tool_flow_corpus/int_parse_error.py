# int() of a non-number quotes it.
int('12x')
