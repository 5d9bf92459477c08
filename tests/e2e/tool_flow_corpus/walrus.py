# The walrus operator in conditions and loops.
data = [1, 5, 9, 12]
if (n := len(data)) > 3:
    print('long', n)
chunks = []
i = 0
while (part := data[i:i + 2]):
    chunks.append(part)
    i += 2
print(chunks, part, [y for x in data if (y := x * 2) > 10])
