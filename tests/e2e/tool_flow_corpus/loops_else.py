# for and while with else, break and continue.
for i in range(10):
    if i % 2:
        continue
    if i > 6:
        break
    print(i)
else:
    print('not reached')
n = 0
while n < 3:
    n += 1
else:
    print('while else', n)
for x in []:
    pass
else:
    print('empty else')
