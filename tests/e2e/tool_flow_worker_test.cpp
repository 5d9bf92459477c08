// The tool-flow worker as its host drives it: the real executable started with
// OSTRAWIND_TOOL_FLOW_WORKER, fed framed requests by a client whose message classes protoc
// generates from tool_flow_worker.proto, so both ends of the codec are protobuf's own.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "e2e_spawn.hpp"

namespace ow::e2e {
namespace {

namespace fs = std::filesystem;

constexpr const char* kSetup = R"({"op": "setup"})";
constexpr const char* kAwait = R"({"op": "await"})";

struct Row {
  const char* name;
  std::vector<std::string> plan;  // JSON steps
  std::string expected;           // the client's lines: one per event, then the status
};

std::string json_string(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out + "\"";
}

std::string run_step(const std::string& code, const std::string& inputs = "{}") {
  return R"({"op": "run", "code": )" + json_string(code) + R"(, "inputs": )" + inputs + "}";
}

class ToolFlowWorkerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("ow-tool-flow-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string drive(const Row& row) {
    const fs::path plan = dir_ / "plan.json";
    {
      std::ofstream out(plan);
      out << "[";
      for (std::size_t i = 0; i < row.plan.size(); ++i) out << (i ? ",\n" : "") << row.plan[i];
      out << "]";
    }
    const std::string client = std::string(OW_SOURCE_DIR) + "/tests/e2e/tool_flow_worker_client.py";
    const CommandResult r = run_shell("/usr/bin/python3 " + e2e::quoted(fs::path(client)) + " run --worker " +
                                      e2e::quoted(fs::path(OW_BINARY)) + " --plan " + e2e::quoted(plan) + " 2>&1");
    return r.out;
  }

  fs::path dir_;
};

TEST_F(ToolFlowWorkerTest, RequestSequencesAndTheirEvents) {
  const std::string f = R"({"f": "tool.f"})";
  const Row rows[] = {
      {"input closed at once", {}, "status 0\n"},
      {"two bytes of a prefix",
       {R"({"op": "raw", "hex": "0100"})"},
       "fatal tool-flow worker failed: tool flow worker protocol error: stream ended mid-frame\nstatus 1\n"},
      {"a declared length over the limit is refused before its payload",
       {R"({"op": "raw", "hex": "01000010"})"},
       "fatal tool-flow worker failed: tool flow worker protocol error: frame of 268435457 bytes exceeds maximum of "
       "268435456 bytes\nstatus 1\n"},
      {"bytes that are no message",
       {R"({"op": "raw", "hex": "02000000ffff"})"},
       "fatal tool-flow worker failed: tool flow worker protocol error: frame decode error: ",  // codec text follows
      },
      {"a second setup, then a script still runs",
       {kSetup, kAwait, kSetup, kAwait, run_step("1 + 1"), kAwait},
       "ack\nerror RuntimeError: Configure may only be sent once\nfinished 2\nstatus 0\n"},
      {"protocol version 2", {R"({"op": "setup", "version": 2})"}, "fatal unsupported protocol version 2\nstatus 0\n"},
      {"a script before the setup", {run_step("1"), kAwait},
       "error RuntimeError: Feed requires a configured idle worker\nstatus 0\n"},
      {"requests a one-shot worker does not serve",
       {R"({"op": "send", "text": ""})", R"({"op": "send", "text": "dependency_install { requirements: \"x\" }"})",
        R"({"op": "send", "text": "futures_reply { }"})", R"({"op": "send", "text": "state_load { }"})",
        R"({"op": "send", "text": "probe { }"})", R"({"op": "reply", "value": 1})", R"({"op": "name"})"},
       "error RuntimeError: request has no kind\n"
       "error RuntimeError: request is not supported by one-shot flows\n"
       "error RuntimeError: future resolution is unavailable in one-shot flows\n"
       "error RuntimeError: request is not supported by one-shot flows\n"
       "ack\n"
       "error RuntimeError: ResumeCall without a suspended call\n"
       "error RuntimeError: ResumeNameLookup without a suspended lookup\n"
       "status 0\n"},
      {"a wrong call_id, then the right one resumes",
       {kSetup, kAwait, run_step("r = f(1, 'two', k=[3.5, None])\nr", f), kAwait,
        R"({"op": "reply", "call_id": 7, "value": 0})", kAwait, R"({"op": "reply", "value": {"a": [true]}})", kAwait},
       "ack\nhost_call tool.f(1, 'two', 'k'=[3.5, None]) id=0\n"
       "error RuntimeError: ResumeCall call_id does not match suspended state\n"
       "finished {'a': [True]}\nstatus 0\n"},
      {"a name reply during a host call loses the call",
       {kSetup, kAwait, run_step("f()", f), kAwait, R"({"op": "name", "value": 1})", kAwait,
        R"({"op": "reply", "value": 2})", kAwait},
       "ack\nhost_call tool.f() id=0\nerror RuntimeError: ResumeNameLookup without a suspended lookup\n"
       "error RuntimeError: ResumeCall without a suspended call\nstatus 0\n"},
      {"an exception handler cannot catch the discarded call",
       {kSetup, kAwait, run_step("try:\n    f()\nexcept BaseException:\n    print('caught')\n'after'", f), kAwait,
        R"({"op": "name"})", kAwait, run_step("'again'"), kAwait},
       "ack\nhost_call tool.f() id=0\nerror RuntimeError: ResumeNameLookup without a suspended lookup\n"
       "finished 'again'\nstatus 0\n"},
      {"a script that prints then finishes",
       {kSetup, kAwait, run_step("print('a', 1)\nprint('b', end='')\n3"), kAwait},
       "ack\noutput 'a 1\\nb'\nfinished 3\nstatus 0\n"},
      {"output before each suspension, in print order",
       {kSetup, kAwait, run_step("print('one')\nx = f()\nprint('two', x)\nx * 2", f), kAwait,
        R"({"op": "reply", "value": 21})", kAwait},
       "ack\noutput 'one\\n'\nhost_call tool.f() id=0\noutput 'two 21\\n'\nfinished 42\nstatus 0\n"},
      {"an uncaught exception",
       {kSetup, kAwait, run_step("print('lost')\nraise ValueError('bad')"), kAwait},
       "ack\nfatal tool-flow worker failed: tool flow script raised ValueError: bad\nstatus 1\n"},
      {"a syntax error",
       {kSetup, kAwait, run_step("x = (1,\n"), kAwait},
       "ack\nfatal tool-flow worker failed: tool flow script raised SyntaxError: invalid syntax (tool_flow.py, line "
       "2)\nstatus 1\n"},
      {"a host exception caught by the script",
       {kSetup, kAwait,
        run_step("try:\n    f()\nexcept PermissionError as e:\n    print('caught', e)\nexcept Exception:\n"
                 "    print('wrong')\nelse:\n    print('no')\nfinally:\n    print('finally')\n'done'",
                 f),
        kAwait, R"({"op": "reply", "exception": ["PermissionError", "[ToolNotAuthorized] no"]})", kAwait},
       "ack\nhost_call tool.f() id=0\noutput 'caught [ToolNotAuthorized] no\\nfinally\\n'\nfinished 'done'\nstatus 0\n"},
      {"a runtime error from the host, uncaught",
       {kSetup, kAwait, run_step("f()", f), kAwait,
        R"({"op": "reply", "exception": ["RuntimeError", "[ToolCallError] boom"]})", kAwait},
       "ack\nhost_call tool.f() id=0\nfatal tool-flow worker failed: tool flow script raised RuntimeError: "
       "[ToolCallError] boom\nstatus 1\n"},
      {"open is a system call the host declines",
       {kSetup, kAwait,
        run_step("try:\n    open('/etc/passwd')\nexcept PermissionError as e:\n    print('PermissionError', e)\n"),
        kAwait, R"({"op": "reply", "not_handled": true})", kAwait},
       "ack\nsystem_call open('/etc/passwd', 'r') id=0\noutput 'PermissionError open is not available in a tool "
       "flow\\n'\nfinished None\nstatus 0\n"},
      {"not handled is no answer to a host call",
       {kSetup, kAwait, run_step("f()", f), kAwait, R"({"op": "reply", "not_handled": true})", kAwait},
       "ack\nhost_call tool.f() id=0\nfatal tool-flow worker failed: tool flow worker protocol error: NotHandled is "
       "valid only for OS calls\nstatus 1\n"},
      {"a call reply without a result",
       {kSetup, kAwait, run_step("f()", f), kAwait, R"({"op": "reply"})", kAwait},
       "ack\nhost_call tool.f() id=0\nfatal tool-flow worker failed: tool flow worker protocol error: resume result "
       "is missing\nstatus 1\n"},
      {"the clock and sleep are system calls too",
       {kSetup, kAwait, run_step("import time\ntry:\n    time.sleep(0.5)\nexcept OSError as e:\n    r = e.args\nr"), kAwait,
        R"({"op": "reply", "not_handled": true})", kAwait},
       "ack\nsystem_call sleep(0.5) id=0\nfinished ('time.sleep is not available in a tool flow',)\nstatus 0\n"},
      {"a name the script does not define is asked of the host",
       {kSetup, kAwait, run_step("x = extra + 1\ntry:\n    missing\nexcept NameError as e:\n    print(e)\nx"), kAwait,
        R"({"op": "name", "value": 41})", kAwait, R"({"op": "name"})", kAwait},
       "ack\nname_query extra\nname_query missing\noutput \"name 'missing' is not defined\\n\"\nfinished 42\n"
       "status 0\n"},
      {"1048576 printed bytes pass and one more is refused",
       {kSetup, kAwait,
        run_step("print('x' * 1048575)\ntry:\n    print('y', end='')\nexcept MemoryError as e:\n    r = str(e)\nr"),
        kAwait},
       "ack\noutput (1048576 bytes)\nfinished 'print output exceeded the 1 MiB cap'\nstatus 0\n"},
      {"a list growing past an 8 MiB budget, caught",
       {R"({"op": "setup", "limits": {"max_memory_bytes": 8388608}})", kAwait,
        run_step("x = []\ntry:\n    while True:\n        x.append(len(x))\nexcept MemoryError:\n    pass\n"
                 "x = None\nlen(str(list(range(10))))"),
        kAwait},
       "ack\nfinished 30\nstatus 0\n"},
      {"a list growing past an 8 MiB budget ends the worker",
       {R"({"op": "setup", "limits": {"max_memory_bytes": 8388608}})", kAwait,
        run_step("x = []\nwhile True:\n    x = x + [1, 2, 3, 4]"), kAwait},
       "ack\nfatal tool-flow worker failed: tool flow script raised MemoryError: \nstatus 1\n"},
      {"recursion beyond the limit",
       {R"({"op": "setup", "limits": {"max_recursion_depth": 50}})", kAwait,
        run_step("def down(n):\n    return down(n + 1)\ndown(0)"), kAwait},
       "ack\nfatal tool-flow worker failed: tool flow script raised RecursionError: maximum recursion depth "
       "exceeded\nstatus 1\n"},
      {"a configured depth beyond what the stack holds still raises RecursionError",
       {R"({"op": "setup", "limits": {"max_recursion_depth": 10000000}})", kAwait,
        run_step("def f(n):\n    return f(n + 1)\ntry:\n    f(0)\nexcept RecursionError as e:\n    r = str(e)\nr"),
        kAwait},
       "ack\nfinished 'maximum recursion depth exceeded'\nstatus 0\n"},
      {"values nested far deeper than the stack compare, print and free",
       {kSetup, kAwait,
        run_step("a = []\nb = []\nfor i in range(200000):\n    a = [a]\n    b = [b]\n"
                 "print(len(repr(a)) > 0)\nr = a == b\na = b = None\nr"),
        kAwait},
       "ack\noutput 'True\\n'\nfinished True\nstatus 0\n"},
      {"recursion close to the default limit of 1000 completes",
       {kSetup, kAwait, run_step("def f(n):\n    if n < 990:\n        return f(n + 1)\n    return n\nf(0)"), kAwait},
       "ack\nfinished 990\nstatus 0\n"},
      {"nesting the parser would recurse on is refused",
       {kSetup, kAwait, run_step("x = " + std::string(1000, '(') + "1" + std::string(1000, ')')), kAwait},
       "ack\nfatal tool-flow worker failed: tool flow script raised SyntaxError: too many nested parentheses "
       "(tool_flow.py, line 1)\nstatus 1\n"},
      {"an expression tree the evaluator would recurse on is refused",
       {kSetup, kAwait, run_step([] {
          std::string code = "x = 1";
          for (int i = 0; i < 5000; ++i) code += " + 1";
          return code;
        }()),
        kAwait},
       "ack\nfatal tool-flow worker failed: tool flow script raised SyntaxError: expression is too deeply nested "
       "(tool_flow.py, line 1)\nstatus 1\n"},
      {"execution time beyond the maximum duration",
       {R"({"op": "setup", "limits": {"max_duration_micros": 200000}})", kAwait, run_step("while True:\n    pass"),
        kAwait},
       "ack\nfatal tool-flow worker failed: tool flow script raised TimeoutError: tool flow script exceeded its "
       "time limit of 0.2 s\nstatus 1\n"},
      {"time waiting on the host does not count as execution time",
       {R"({"op": "setup", "limits": {"max_duration_micros": 2000000}})", kAwait, run_step("f()\nf()", f), kAwait,
        R"({"op": "wait", "seconds": 1.5})", R"({"op": "reply", "value": 1})", kAwait,
        R"({"op": "wait", "seconds": 1.5})", R"({"op": "reply", "value": 2})", kAwait},
       "ack\nhost_call tool.f() id=0\nhost_call tool.f() id=1\nfinished 2 max_duration_micros=2000000\nstatus 0\n"},
      {"the maximum duration comes back with the result",
       {R"({"op": "setup", "limits": {"max_duration_micros": 1200000000}})", kAwait, run_step("2 ** 64"), kAwait},
       "ack\nfinished big(18446744073709551616) max_duration_micros=1200000000\nstatus 0\n"},
      {"values both ways: big integers, nested lists and dicts",
       {kSetup, kAwait, run_step("r = f([1, (2,)], {'k': -2 ** 70})\n[r, r + 1, f]", f), kAwait,
        R"({"op": "reply", "value": 18446744073709551616})", kAwait},
       "ack\nhost_call tool.f([1, (2,)], {'k': big(-1180591620717411303424)}) id=0\n"
       "finished [big(18446744073709551616), big(18446744073709551617), <function tool.f>]\nstatus 0\n"},
      {"the worker's output closed before a printing script finishes",
       {kSetup, kAwait, R"({"op": "close_output"})", run_step("for i in range(100):\n    print(i)\nf()", f)},
       "ack\nstatus 1\n"},
  };
  for (const Row& row : rows) {
    const std::string got = drive(row);
    if (std::string(row.name) == "bytes that are no message") {
      EXPECT_TRUE(got.starts_with(row.expected)) << row.name << "\n" << got;
      EXPECT_TRUE(got.ends_with("\nstatus 1\n")) << row.name << "\n" << got;
      continue;
    }
    EXPECT_EQ(got, row.expected) << row.name;
  }
}


// The core of the language against python3 itself: each script's printed text must be what
// CPython prints for it.
TEST_F(ToolFlowWorkerTest, CoreLanguageAgreesWithPython) {
  const char* scripts[] = {
      // integers, big integers, floats, booleans
      "print(7 // 2, -7 // 2, 7 % -3, -7 % 3, 2 ** 10, 2 ** -1, 7 / 2, 1 / 3)\n"
      "print(2 ** 64, -(2 ** 63) - 1, (2 ** 64) // 3, (2 ** 70) % 1000, 10 ** 20 - 10 ** 20 + 5)\n"
      "print(0.1 + 0.2, 1e16, 1e-5, 123456789.0, 1.5e300 * 1e10, -0.0, 3 * 1.0, float('inf'))\n",
      "print(True + True, 3 > 2 > 1, 1 < 2 > 5, 1 == 1.0, 2 ** 64 == 2.0 ** 64, not 0, 5 and 0, 0 or 'x')\n"
      "print(abs(-5), round(2.5), round(3.5), round(2.675, 2), int('-12'), int(3.9), float('1.5'), 1 << 70, -9 >> 2)",
      // strings (code points), slices, subscripts
      "s = 'h\u00e9llo w\u00f6rld'\n"
      "print(len(s), s[1], s[-1], s[2:5], s[::-1], s[::2], s.upper(), repr(s))\n"
      "print('a,b,,c'.split(','), ' x  y '.split(), '-'.join(['p', 'q']), 'abc'.replace('b', 'B'))\n"
      "print('ab' * 3, 'b' in 'abc', 'abc'.find('c'), repr('it\\'s'), repr(\"q\\\"\"), 'x\\ty'.strip(), str(1.0))",
      // lists, tuples, dicts
      "l = [3, 1, 2]\nl.append(4)\nl[0] = 9\nl += [5]\nt = (1, 'a', None)\n"
      "d = {'b': 1, 'a': 2}\nd['c'] = 3\nd['b'] = 4\n"
      "print(l, l[1:3], l[-2:], sorted(l), len(t), t[1], (1,), d, list(d), d.get('z', 0))\n"
      "print(list(d.items()), sum(l), min(l), max(t[0], 7), [1, [2, [3]]] == [1, [2, [3]]], (1, 2) < (1, 3))\n"
      "print(list(range(2, 10, 3)), list(range(5, 0, -2)), dict(a=1), sorted(d, reverse=True), 3 in l)",
      // assignment, unpacking, augmented assignment, control flow
      "a, b = 1, 2\na, b = b, a\n(c, d), e = [3, 4], 5\nx = y = 0\nx += 10\ny -= 1\n"
      "print(a, b, c, d, e, x, y)\n"
      "total = 0\nfor i in range(10):\n    if i % 2:\n        continue\n    if i > 6:\n        break\n    total += i\n"
      "else:\n    total = -1\nprint(total)\n"
      "n = 0\nwhile n < 5:\n    n += 1\nelse:\n    print('while else', n)\n"
      "for k in {'p': 1, 'q': 2}:\n    print(k, end=' ')\nfor i, v in enumerate(['x', 'y']):\n    print(i, v, end=';')\n"
      "print()\nprint('yes' if n else 'no', 'skip' if not n else ())",
      // exceptions: hierarchy, else and finally, raising again
      "def check(x):\n    try:\n        if x == 0:\n            raise KeyError('k')\n        if x == 1:\n            return [][1]\n"
      "        return 10 // (x - 2)\n    except LookupError as e:\n        print('lookup', type(e) is KeyError, e)\n"
      "        return 'handled'\n    except ZeroDivisionError:\n        raise\n    else:\n        print('else')\n"
      "    finally:\n        print('finally', x)\n"
      "print(check(0))\nprint(check(1))\nprint(check(4))\n"
      "try:\n    check(2)\nexcept ArithmeticError as e:\n    print('outer', e.args)\n"
      "try:\n    int('x')\nexcept (TypeError, ValueError) as e:\n    print(e)\n"
      "try:\n    {}['missing']\nexcept Exception as e:\n    print(repr(e), str(e))\n"
      "try:\n    raise RuntimeError\nexcept RuntimeError as e:\n    print(repr(e), isinstance(e, Exception))",
      // functions: defaults, keywords, recursion, scope
      "def fib(n):\n    return n if n < 2 else fib(n - 1) + fib(n - 2)\n"
      "def greet(name, greeting='hello', punct='!'):\n    return greeting + ' ' + name + punct\n"
      "counter = 0\ndef bump():\n    global counter\n    counter += 1\n    local = counter * 2\n    return local\n"
      "print(fib(20), greet('a'), greet('b', punct='?'), greet(greeting='hi', name='c'))\n"
      "bump()\nprint(bump(), counter)\n"
      "try:\n    greet()\nexcept TypeError as e:\n    print(e)",      // numbers at their edges
      R"py(print(-7.5 // 2, -7.5 % 2, 7.5 % -2, 2.0 ** 0.5, 10 / 4, 1e22, 1e21, 12345678901234567.0, 0.000123, 1.5e-7)
print(-(2**100) // 7, -(2**100) % 7, (2**100) >> 3, -(2**65) >> 1, 1 << 3, ~5, ~(2**70), 5 & 3, 5 | 3, 5 ^ 3)
print(int('0x1f', 16), int('0b101', 0), int('1_000'), int(' 42 '), float('1e5'), float(' -2.5 '), round(-2.5), round(1234.5678, -2), round(0.125, 2))
print(True * 3, False - 1, 3 == 3.0 == 3, 1 < 2 < 3 < 2, 'a' < 'b' <= 'b', [1, 2] < [1, 2, 0], (2,) > (1, 9))
print(divmod(-7, 2), divmod(7.5, 2), abs(-2**70), max('abc'), min(3, 1, 2), sum([0.5, 0.25]))
)py",
      // str methods, slices and reprs
      R"py(s = 'Hello, World'
print(s[::-2], s[-3:], s[:-3], s[100:], s[-100:2], s[3:1], s[1:10:3])
print('a b  c'.split(' '), 'a b c d'.split(None, 2), 'k=v=w'.split('=', 1), '  x  '.lstrip(), 'xxhixx'.strip('x'), 'abc'.rstrip('c'))
print('abcabc'.find('c'), 'abcabc'.count('bc'), 'aaa'.replace('a', 'b', 2), 'abc'.startswith(('x', 'a')), 'abc'.endswith('bc'), '12'.isdigit(), ''.isdigit())
print(repr('tab\there'), repr('nl\n'), repr('back\\slash'), repr("both'\""), repr(''), str(None), str(True), repr([1.0, 'a', None, (1,)]))
print(','.join(['a']), '-'.join([]), len(''), 'é' * 3, 'abc'[-1], 'x' in 'xyz', 'xy' not in 'xyz', chr(233), ord('é'), chr(0x1F600))
)py",
      // list and dict methods, built-ins
      R"py(l = [5, 3, 8, 1]
l.insert(0, 9)
l.insert(-1, 7)
print(l, l.pop(), l.pop(0), l, l.index(8), l.count(3))
l.remove(3)
l.sort()
print(l)
l.sort(reverse=True)
print(l)
l.reverse()
print(l, l.copy(), l * 2, [0] * 3, 2 * (1, 2))
words = ['bb', 'a', 'ccc', 'dd']
print(sorted(words, key=len), sorted(words, key=len, reverse=True), sorted([3, 1, 2]), list(reversed([1, 2, 3])))
d = {'x': 1, 'y': 2}
d.update({'z': 3}, w=4)
print(d, d.pop('x'), d, d.pop('q', 'none'), d.setdefault('y', 9), d.setdefault('n', 0), d)
print(list(d.keys()), list(d.values()), 'y' in d, 5 in range(10), 10 in range(10), 3 in range(0, 10, 3), len(range(1, 10, 2)))
print(list(zip([1, 2, 3], 'ab')), list(enumerate('xy', 1)), any([0, '', None]), all([1, 'a']), all([]), isinstance(1, (str, int)), isinstance(True, int))
print(dict([('a', 1), ('b', 2)]), list('abc'), tuple([1, 2]), list(range(3))[::-1], {1: 'a', 1.0: 'b'}, {(1, 2): 3})
)py",
      // the texts of common errors
      R"py(def show(thunk_name, fn, a=None, b=None, n=-1):
    try:
        if a is None:
            fn()
        elif b is None:
            fn(a)
        else:
            fn(a, b)
        print(thunk_name, 'ok')
    except Exception as e:
        print(thunk_name, type(e).__name__, e)
def index_list(l, i):
    return l[i]
def add(a, b):
    return a + b
def mul(a, b):
    return a * b
def key(d, k):
    return d[k]
def call(f):
    return f()
def unpack2(v):
    a, b = v
    return a
def lt(a, b):
    return a < b
def neg(a):
    return -a
def attr(o):
    return o.nope
show('index', index_list, [1], 3)
show('index str', index_list, [1], 'a')
show('str index', index_list, 'ab', 5)
show('add', add, 1, 'a')
show('add str', add, 'a', 1)
show('add list', add, [1], (1,))
show('mul', mul, 'a', 'b')
show('key', key, {}, 'k')
show('key tuple', key, {}, (1, 2))
show('call', call, 5)
show('unpack few', unpack2, [1])
show('unpack many', unpack2, [1, 2, 3])
show('unpack int', unpack2, 5)
show('lt', lt, 1, 'a')
show('neg', neg, 'a')
show('attr', attr, 1)
show('len', len, 5)
show('int', int, 'x1')
show('float', float, 'abc')
show('range', range, 'a')
show('none', add, 1, ())
show('unhashable', key, {}, [1])
show('zero', divmod, 1, 0)
show('missing arg', add, 1)
show('chr', chr, -1)
show('pop', [].pop)
show('remove', [1].remove, 2)
show('index of', [1].index, 2)
show('sum str', sum, ['a'])
show('min empty', min, [])
show('join', ','.join, [1])
show('split empty', 'a'.split, '')
show('iter', list, 5)
)py",
  };
  int index = 0;
  for (const char* code : scripts) {
    const fs::path file = dir_ / ("script" + std::to_string(index++) + ".py");
    std::ofstream(file) << code;
    const CommandResult python = run_shell(
        "/usr/bin/python3 -c \"import subprocess, sys; r = subprocess.run([sys.executable, sys.argv[1]], "
        "capture_output=True, text=True); print('output ' + repr(r.stdout) + (r.stderr and ' stderr ' + r.stderr))\" " +
        e2e::quoted(file));
    ASSERT_EQ(python.status, 0) << code;
    const std::string got = drive(Row{"", {kSetup, kAwait, run_step(code), kAwait}, ""});
    EXPECT_EQ(got, "ack\n" + python.out + "finished None\nstatus 0\n") << code;
  }
}

// The differential corpus: each file of tool_flow_corpus/ through the worker and through
// /usr/bin/python3 under tool_flow_oracle.py, which prints "agree NAME" or both outcomes.
TEST_F(ToolFlowWorkerTest, CorpusAgreesWithPython) {
  const fs::path corpus = fs::path(OW_SOURCE_DIR) / "tests/e2e/tool_flow_corpus";
  std::string files;
  std::size_t count = 0;
  for (const auto& entry : fs::directory_iterator(corpus)) {
    if (entry.path().extension() != ".py") continue;
    files += " " + e2e::quoted(entry.path());
    ++count;
  }
  ASSERT_GT(count, 0u);
  const std::string oracle = std::string(OW_SOURCE_DIR) + "/tests/e2e/tool_flow_oracle.py";
  const CommandResult r = run_shell("/usr/bin/python3 " + e2e::quoted(fs::path(oracle)) + " compare --worker " +
                                    e2e::quoted(fs::path(OW_BINARY)) + files + " 2>&1");
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("0 of " + std::to_string(count) + " differ"), std::string::npos) << r.out;
}

}  // namespace
}  // namespace ow::e2e
