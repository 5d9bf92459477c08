# Strings index, slice and measure by code point; repr escapes as CPython does.
s = 'h\u00e9llo \U0001F600 w\u00f6rld'
print(len(s), s[1], s[6], s[-1], s[2:8], s[::-1], s[::3], ord(s[6]), chr(233))
print(repr('tab\there'), repr("it's"), repr('both \'"'), repr('nl\n\x00\x7f'), repr('\u00e9'))
s[100]
