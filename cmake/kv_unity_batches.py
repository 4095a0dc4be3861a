#!/usr/bin/python3
"""Groups the sources of one test program into batches, each compiled as
one translation unit (see kv_test_dir in KvLibrary.cmake).

Sources compiled together share one file scope, so a batch must not change
what any of its sources means. Two sources go into different batches when
either defines at file scope (globally, in an anonymous or a named
namespace: functions, variables, types, aliases, enumerators, using-
declarations, macros) a name that occurs anywhere in the other; then no
redefinition, and no quietly different overload, macro or lookup, can arise.
Sources batch only with sources that have the same using-directives, and a
source with an #include after a #define, a #pragma, or text the scan cannot
read is compiled alone.

Usage: kv_unity_batches.py [--cache FOLDER] MAX_SOURCES_PER_BATCH SOURCE...
Prints one line per batch: its sources, separated by '|', in the given order.
With --cache, the answer is kept in FOLDER under a key of this script, the
limit and every source's path and bytes, and taken from there while none of
them changes: the scan is most of a configure's time, and the build trees
of one checkout (default, asan, tsan) ask the same questions.
"""
import hashlib
import os
import re
import sys
import tempfile

KEYWORDS = set("""
alignas alignof asm auto bool break case catch char char8_t char16_t char32_t class
concept const consteval constexpr constinit const_cast continue co_await co_return
co_yield decltype default delete do double dynamic_cast else enum explicit export
extern false final float for friend goto if inline int long mutable namespace new
noexcept nullptr operator override private protected public register
reinterpret_cast requires return short signed sizeof static static_assert
static_cast struct switch template this thread_local throw true try typedef typeid
typename union unsigned using virtual void volatile wchar_t while __attribute__
""".split())

TOKEN = re.compile(r"[A-Za-z_]\w*|::|\S")


class Unreadable(Exception):
    pass


def strip(text):
    """The text without comments and with empty string and character literals."""
    out = []
    i, n = 0, len(text)
    while i < n:
        c = text[i]
        if text.startswith("//", i):
            j = text.find("\n", i)
            i = n if j < 0 else j
        elif text.startswith("/*", i):
            j = text.find("*/", i + 2)
            if j < 0:
                raise Unreadable("comment")
            out.append(" " + "\n" * text.count("\n", i, j))
            i = j + 2
        elif c == '"' and re.search(r"(?<![\w])(?:u8|[uUL])?R$", text[max(0, i - 3):i]):
            k = text.find("(", i)
            if k < 0:
                raise Unreadable("raw string")
            end = text.find(")" + text[i + 1:k] + '"', k)
            if end < 0:
                raise Unreadable("raw string")
            out.append('""' + "\n" * text.count("\n", i, end))
            i = end + (k - i) + 1
        elif c in "\"'":
            j = i + 1
            while j < n and text[j] != c:
                if text[j] == "\\":
                    j += 1
                elif text[j] == "\n":
                    raise Unreadable("literal")
                j += 1
            out.append(c + c)
            i = j + 1
        else:
            out.append(c)
            i += 1
    return "".join(out)


def is_name(t):
    return t[0].isalpha() or t[0] == "_"


def scan(path):
    """(names defined at file scope -> "" or, for a using-declaration, what it
    names; names used where the file scope is searched; using-directives;
    whether to compile alone)."""
    with open(path, encoding="utf-8") as f:
        text = strip(f.read())
    defined, used, directives = set(), set(), set()
    declared = {}   # using-declarations: name -> what it names
    alone = False
    defined_macro = False
    code = []
    lines = text.split("\n")
    i = 0
    while i < len(lines):
        line = lines[i]
        if line.lstrip().startswith("#"):
            while line.endswith("\\") and i + 1 < len(lines):
                i += 1
                line = line[:-1] + " " + lines[i]
            d = re.match(r"\s*#\s*(\w*)\s*(\w*)", line)
            word = d.group(1) if d else ""
            if word == "define":
                defined.add(d.group(2))
                defined_macro = True
            elif word == "include":
                alone = alone or defined_macro
                line = ""
            elif word == "pragma":
                alone = True
            used.update(t for t in TOKEN.findall(line) if is_name(t))
            code.append("")
        else:
            code.append(line)
        i += 1
    tokens = TOKEN.findall("\n".join(code))
    # Names after ., -> or X:: are not looked up in the file scope (those
    # after a leading :: are).
    def member_or_qualified(k):
        p = tokens[k - 1] if k > 0 else ""
        if p == ".":
            return True
        if p == ">" and k > 1 and tokens[k - 2] == "-":
            return True
        return p == "::" and k > 1 and (
            (is_name(tokens[k - 2]) and tokens[k - 2] not in KEYWORDS) or tokens[k - 2] == ">")
    used.update(t for k, t in enumerate(tokens) if is_name(t) and not member_or_qualified(k))

    stack = []      # open braces: "ns" (namespace, extern "C"), "enum" (unscoped), "other"
    decl = []       # names of the file-scope declaration being read
    start = 0       # index of its first token
    paren = angle = 0
    init = operator = had_paren = False
    prev = None

    def named():
        names = [d for d in decl if d not in KEYWORDS]
        return names[-1] if names else None

    def tag():
        for k, d in enumerate(decl):
            if d in ("struct", "class", "union", "enum"):
                rest = [x for x in decl[k + 1:] if x not in ("class", "struct")]
                return rest[0] if rest else None
        return None

    for k, t in enumerate(tokens):
        nxt = tokens[k + 1] if k + 1 < len(tokens) else None
        top = all(s == "ns" for s in stack)
        if t == "{":
            kind = "other"
            if top and paren == 0 and not init:
                if decl[:1] == ["namespace"] or decl[:1] == ["extern"]:
                    kind = "ns"
                elif decl[:1] == ["enum"] and decl[1:2] not in (["class"], ["struct"]):
                    kind = "enum"
                name = tag() or (None if had_paren else named())
                if name:
                    defined.add(name)
            stack.append(kind)
            if top and paren == 0 and not init:
                decl, start, angle, operator, had_paren = [], k + 1, 0, False, False
        elif t == "}":
            if stack:
                stack.pop()
            if all(s == "ns" for s in stack) and paren == 0 and not init:
                decl, start, angle, operator, had_paren = [], k + 1, 0, False, False
        elif stack and stack[-1] == "enum" and all(s == "ns" for s in stack[:-1]):
            if is_name(t) and prev in ("{", ","):
                defined.add(t)
        elif not top:
            pass
        elif t == ";" and paren == 0:
            if decl[:2] == ["using", "namespace"]:
                directives.add(" ".join(tokens[start:k]))
            elif decl[:1] == ["using"] and not init:
                names = [x for x in tokens[start:k] if is_name(x) and x not in KEYWORDS]
                if names:
                    declared[names[-1]] = "".join(tokens[start + 1:k])
            elif not init and not had_paren:
                name = tag() or named()
                if name:
                    defined.add(name)
            decl, start, init, angle, operator, had_paren = [], k + 1, False, 0, False, False
        elif t in "([":
            if paren == 0 and not init:
                name = named()
                if operator:
                    had_paren = had_paren or t == "("
                elif name and prev == name:
                    # A declaration that starts with NAME(...) is a macro's
                    # use (TEST, INSTANTIATE_TEST_SUITE_P...): a function
                    # has a type.
                    if not (t == "(" and k - 1 == start):
                        defined.add(name)
                    had_paren = had_paren or t == "("
            paren += 1
        elif t in ")]":
            paren = max(0, paren - 1)
        elif paren > 0 or init:
            pass
        elif t == "operator":
            operator = True
        elif operator:
            pass
        elif t == "<" and prev is not None and is_name(prev):
            angle += 1
        elif t == ">" and angle > 0:
            angle -= 1
        elif angle > 0:
            pass
        elif t == "=":
            if decl[:1] in (["using"], ["namespace"]) and len(decl) > 1:
                defined.add(decl[1])
            elif not had_paren:
                name = named()
                if name:
                    defined.add(name)
            init = True
        elif is_name(t) and prev != "::" and nxt != "::":
            decl.append(t)
        prev = t
    if stack or paren:
        raise Unreadable("unbalanced")
    defined -= KEYWORDS
    names = {n: "" for n in defined}
    for n, what in declared.items():
        names[n] = names.get(n, what) and what
    return names, used, frozenset(directives), alone


def clash(a, b):
    """Whether a name that source a defines reaches source b with another meaning."""
    for n, what in a[0].items():
        if n in b[1] and not (what and b[0].get(n) == what):
            return True
    return False


def batch(sources, limit):
    """The sources in batches of at most limit, each a list, in their order."""
    info = {}
    for s in sources:
        try:
            info[s] = scan(s)
        except (OSError, UnicodeDecodeError, Unreadable):
            info[s] = ({}, set(), frozenset(), True)
    batches = []
    for s in sources:
        home = None
        if not info[s][3]:
            for b in batches:
                first = info[b[0]]
                if len(b) < limit and not first[3] and first[2] == info[s][2] and all(
                        not clash(info[s], info[o]) and not clash(info[o], info[s]) for o in b):
                    home = b
                    break
        if home is None:
            batches.append([s])
        else:
            home.append(s)
    return batches


def cache_key(sources, limit):
    """The key of an answer: this script, the limit, each source's path and
    bytes; None when a source cannot be read (then nothing is kept)."""
    h = hashlib.sha256()
    try:
        with open(os.path.abspath(__file__), "rb") as f:
            h.update(f.read())
        h.update(b"\0%d" % limit)
        for s in sources:
            with open(s, "rb") as f:
                content = f.read()
            h.update(b"\0%s\0%d\0" % (os.fsencode(s), len(content)))
            h.update(content)
    except OSError:
        return None
    return h.hexdigest()


def cached_batch(sources, limit, cache):
    """batch(), kept in the folder cache (see the usage above)."""
    key = cache_key(sources, limit)
    path = os.path.join(cache, key + ".txt") if key else None
    if path:
        try:
            with open(path, encoding="utf-8") as f:
                return [line.split("|") for line in f.read().splitlines()]
        except (OSError, UnicodeDecodeError):
            pass
    result = batch(sources, limit)
    if path:
        # Written whole under a name of its own, then renamed: a configure
        # beside this one reads the whole answer or none.
        try:
            os.makedirs(cache, exist_ok=True)
            fd, part = tempfile.mkstemp(dir=cache, prefix=key, suffix=".part")
            with os.fdopen(fd, "w", encoding="utf-8") as f:
                f.write("".join("|".join(b) + "\n" for b in result))
            os.replace(part, path)
        except OSError:
            pass
    return result


def main():
    args = sys.argv[1:]
    cache = None
    if args[:1] == ["--cache"]:
        cache, args = args[1], args[2:]
    sources, limit = args[1:], int(args[0])
    for b in cached_batch(sources, limit, cache) if cache else batch(sources, limit):
        print("|".join(b))


if __name__ == "__main__":
    main()
