# Python's syntax where PCRE2's differs or lacks it: named groups and references, \Z, {,n},
# \v, \u and octal escapes, sets that start with "]" or hold "[", conditionals, atomic groups
# and possessive repeats, lookaround and backreferences.
import re
print(re.match(r"(?P<word>\w+) (?P=word)", "hey hey you").group(), re.match(r"(\w)\1", "aab"))
print(re.search(r"a\Z", "a\n"), re.search(r"a$", "a\n").span(), re.search(r"a\Z", "ba").span())
print(re.findall(r"a{,2}", "aaaa"), re.findall(r"a{2,}", "a aa aaa"), re.findall(r"a{2}", "aaaaa"))
print(re.findall(r"x{", "x{"), re.findall(r"x{a}", "x{a}"), re.findall(r"x{1,2", "x{1,2"), re.findall("{}", "{}"))
print(re.findall(r"\v", "a\x0bb\nc"), re.findall(r"\u00e9|\x41|\101|\0", "éA\x00"), re.findall(r"[\u00e9-\u00ea]", "èéêë"))
print(re.findall(r"[]a]", "]a["), re.findall(r"[^]a]", "]ab"), re.findall(r"[[:alpha:]]", "a:["), re.findall(r"[a-]", "-a"))
print(re.findall(r"[\d\s.]", "1 .x"), re.findall(r"[\b]", "\b"), re.findall(r"[\]\\]", "]\\"))
print(re.findall(r"(<)?\w+(?(1)>)", "<a> b <c"), re.findall(r"(?P<q>')?x(?(q)'|!)", "'x' x!"))
print(re.match(r"(?>a+)a", "aaa"), re.match(r"a++a", "aaa"), re.match(r"a*+b", "aab").span(), re.match(r"a?+a", "a"))
print(re.findall(r"(?<=\$)\d+", "$10 20 $30"), re.findall(r"(?<!-)\b\d", "-1 2"), re.findall(r"\w+(?=!)", "hi! yo"))
print(re.findall(r"(?<=ab|cd)x", "abx cdx"), re.findall(r"(?#a comment)b", "ab"), re.findall(r"a(?#x)*", "aaa"))
print(re.sub(r"(?P<a>.)(?P<b>.)", r"\g<b>\g<a>", "abcd"), re.search(r"(a)|b", "b").groups())
print(re.findall(r"\d+?", "123"), re.match(r"(a|ab)(c|bcd)(d*)", "abcd").groups(), re.findall(r"[\w-]+", "a-b c"))
re.findall(r"(?i)straße|ǅ", "STRASSE Straße ǆ ǅ")
