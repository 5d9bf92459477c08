# Integer division by zero.
x = 0
print('before')
10 // x
