# hex, oct and bin: prefixes, signs, zero, bools, big integers; non-integers refused.
for n in [0, 1, -1, 255, -255, 2**63 - 1, -2**63, 2**64, -2**100 - 7, True, False, 10**30]:
    print(hex(n), oct(n), bin(n))
print(int(hex(2**70 + 5), 16) == 2**70 + 5, int(bin(-37), 2), int(oct(511), 8))
for f in [hex, oct, bin]:
    for bad in [1.5, "7", None, [1]]:
        try:
            f(bad)
        except TypeError as e:
            print("TypeError", e)
hex(3, 4)
