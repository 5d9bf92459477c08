# Feeds terminal byte streams to pyte's emulator and prints each resulting screen, for the ANSI
# backend's oracle test. Input on stdin: cases, each a line "case WIDTH HEIGHT LENGTH" followed by
# LENGTH raw bytes and a newline. Output: first the 256-colour palette as pyte names it (one hex
# colour a line), then per case a line "case" and one line per cell, row by row:
# "DATA FG BG FLAGS" with DATA the cell's UTF-8 in hex ("-" when empty) and FLAGS five digits
# for bold, italics, underscore, strikethrough and reverse.
import sys

import pyte
from pyte import graphics

out = sys.stdout
for colour in graphics.FG_BG_256:
    out.write(colour + "\n")
data = sys.stdin.buffer.read()
pos = 0
while pos < len(data):
    end = data.index(b"\n", pos)
    _, width, height, length = data[pos:end].split()
    width, height, length = int(width), int(height), int(length)
    stream_bytes = data[end + 1:end + 1 + length]
    pos = end + 1 + length + 1
    screen = pyte.Screen(width, height)
    stream = pyte.ByteStream(screen)
    stream.feed(stream_bytes)
    out.write("case\n")
    for y in range(height):
        line = screen.buffer[y]
        for x in range(width):
            c = line[x]
            text = c.data.encode("utf-8").hex() or "-"
            flags = "".join("1" if f else "0" for f in (c.bold, c.italics, c.underscore, c.strikethrough, c.reverse))
            out.write("%s %s %s %s\n" % (text, c.fg, c.bg, flags))
