# An undefined name.
print('start')
undefined_name + 1
