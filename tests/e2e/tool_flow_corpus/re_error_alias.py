# re.error catches every pattern error; a pattern error is an Exception.
import re
caught = []
for pattern in ["(", "[", "\\"]:
    try:
        re.search(pattern, "x")
    except re.error as e:
        caught.append(isinstance(e, Exception))
    except Exception:
        caught.append("wrong class")
print(caught)
try:
    re.compile("?")
except Exception as e:
    print(str(e), e.args)
re.compile("a") is re.compile("a"), re.compile(re.compile("b")).pattern
