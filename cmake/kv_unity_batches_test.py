#!/usr/bin/python3
"""Table test of kv_unity_batches.py: which pairs of test sources it keeps
apart (one's file-scope name would reach the other), which it batches, and
which sources it compiles alone. Run by ctest (kv_unity_batches)."""
import os
import sys
import tempfile

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import kv_unity_batches  # noqa: E402

APART, TOGETHER = "apart", "together"

# (what, source a, source b, expected)
PAIRS = [
    ("same function in both anonymous namespaces",
     "namespace {\nint Helper(int v) { return v; }\n}\n",
     "namespace {\nint Helper(int v) { return v + 1; }\n}\n", APART),
    ("an overload the other would call",
     "static int Helper(double v) { return int(v); }\n",
     "int Use() { return Helper(3); }\n", APART),
    ("constant", "constexpr int kW = 4;\n", "int Use() { return kW; }\n", APART),
    ("type", "struct Px { int v; };\n", "Px Make();\n", APART),
    ("enumerator of an unscoped enum", "enum { kRed, kGreen };\n", "int Use() { return kGreen; }\n", APART),
    ("scoped enum", "enum class Mode : int { kA, kB };\n", "int Use(Mode m);\n", APART),
    ("alias", "using Vec = std::vector<int>;\n", "Vec Make();\n", APART),
    ("typedef of an unnamed struct", "typedef struct { int v; } Cell;\n", "Cell Make();\n", APART),
    ("macro", "#define SQUARE(x) ((x) * (x))\n", "int Use(int v) { return SQUARE(v); }\n", APART),
    ("namespace alias", "namespace fs = std::filesystem;\n", "bool Use() { return fs::exists(\"x\"); }\n", APART),
    ("template function", "template <typename T>\nT Clamp(T v) { return v; }\n",
     "int Use() { return Clamp(3); }\n", APART),
    ("array", "static const char* const kNames[] = {\"a\", \"b\"};\n", "const char* Use() { return kNames[0]; }\n",
     APART),
    ("variable after an attribute", "alignas(8) static double gX = 0;\n", "double Use() { return gX; }\n", APART),
    ("extern C block", "extern \"C\" {\nint CFun(void);\n}\n", "int Use() { return CFun(); }\n", APART),
    ("fixture of the same name",
     "class FooTest : public ::testing::Test {};\nTEST_F(FooTest, A) {}\n",
     "class FooTest : public ::testing::Test { int v = 0; };\nTEST_F(FooTest, B) {}\n", APART),
    ("the same using-declaration in both",
     "using kvtest::TempDir;\nvoid A() { TempDir d(\"a\"); }\n",
     "using kvtest::TempDir;\nvoid B() { TempDir d(\"b\"); }\n", TOGETHER),
    ("a using-declaration the other lacks",
     "using kvtest::TempDir;\nvoid A() { TempDir d(\"a\"); }\n",
     "void B() { TempDir d(\"b\"); }\n", APART),
    ("a using-directive the other lacks", "using namespace kvtest;\nvoid A();\n", "void B();\n", APART),
    ("the same using-directive in both", "using namespace kvtest;\nvoid A();\n",
     "using namespace kvtest;\nvoid B();\n", TOGETHER),
    ("test macros are no definitions", "TEST(Suite, One) { EXPECT_EQ(1, 1); }\n",
     "TEST(Suite, Two) { EXPECT_EQ(2, 2); }\n", TOGETHER),
    ("a member of the same name", "void Fill(Image& i);\n", "void B(Image& i) { i.Fill(); p->Fill(); }\n",
     TOGETHER),
    ("a name qualified by another namespace", "namespace {\nint Helper() { return 1; }\n}\n",
     "int B() { return other::Helper(); }\n", TOGETHER),
    ("a name qualified as global", "namespace {\nint Helper() { return 1; }\n}\n",
     "int B() { return ::Helper(); }\n", APART),
    ("names only in comments and strings",
     "// Helper\n/* Helper */\nconst char* kScript = R\"PY(\ndef Helper(): { }\n)PY\";\nint A();\n",
     "int Helper();\n", TOGETHER),
    ("file scope read on after a lambda in a macro's arguments",
     "INSTANTIATE_TEST_SUITE_P(All, PTest, ::testing::Values(1),\n"
     "    [](const auto& i) { return std::to_string(i.param); });\nint Later(int v);\n",
     "int Use() { return Later(2); }\n", APART),
    ("operator and the type it takes",
     "struct Px { int v; };\nbool operator==(const Px& a, const Px& b) { return a.v < b.v || a.v > b.v; }\n",
     "Px Make();\n", APART),
    ("locals and parameters are not file-scope names", "void A() { int kW = 3; (void)kW; }\n",
     "int B(int kW) { return kW; }\n", TOGETHER),
    ("members are not file-scope names", "struct A { int Helper(); };\n", "struct B { int Helper(); };\n",
     TOGETHER),
]

# (what, source, expected to be compiled alone)
ALONE = [
    ("a macro before an #include", "#define KV_SOMETHING 1\n#include <vector>\nint A();\n", True),
    ("a macro after the #includes", "#include <vector>\n#define KV_SOMETHING 1\nint A();\n", False),
    ("a pragma", "#pragma GCC diagnostic ignored \"-Wshadow\"\nint A();\n", True),
    ("unbalanced braces", "namespace {\nint A() { return 1; }\n", True),
    ("an unterminated comment", "int A();\n/* no end\n", True),
]


def batches(folder, sources, limit=8):
    paths = []
    for i, text in enumerate(sources):
        path = os.path.join(folder, "s%d_test.cpp" % i)
        with open(path, "w", encoding="utf-8") as f:
            f.write(text)
        paths.append(path)
    names = {p: "s%d" % i for i, p in enumerate(paths)}
    return [[names[p] for p in b] for b in kv_unity_batches.batch(paths, limit)]


def cached(folder, cache, sources, limit=8, stem="s"):
    """The answer through the cache for sources s0, s1, ... written as given
    (under file names of the stem); a path not asked for shows whole."""
    paths = []
    for i, text in enumerate(sources):
        path = os.path.join(folder, "%s%d_test.cpp" % (stem, i))
        with open(path, "w", encoding="utf-8") as f:
            f.write(text)
        paths.append(path)
    names = {p: "s%d" % i for i, p in enumerate(paths)}
    return [[names.get(p, p) for p in b] for b in kv_unity_batches.cached_batch(paths, limit, cache)]


def cache_failures():
    """The kept answers: each is the answer of the sources and limit asked,
    never one kept for other bytes or another limit, and a kept answer is
    read instead of scanning again."""
    failures = []
    apart = ["int Helper();\n", "int Use() { return Helper(); }\n"]
    # The same length as the other: only the bytes tell them apart.
    together = ["int Helper();\n", "int Use() { return Hxlper(); }\n"]
    # (what, sources, limit, file names, expected); each row asks after the
    # rows above have filled the cache.
    rows = [
        ("first answer", apart, 8, "s", [["s0"], ["s1"]]),
        ("the same again", apart, 8, "s", [["s0"], ["s1"]]),
        ("a source's bytes changed", together, 8, "s", [["s0", "s1"]]),
        ("another limit", together, 1, "s", [["s0"], ["s1"]]),
        ("the same bytes under other names", together, 1, "t", [["s0"], ["s1"]]),
        ("back to the first bytes", apart, 8, "s", [["s0"], ["s1"]]),
    ]
    with tempfile.TemporaryDirectory() as folder, tempfile.TemporaryDirectory() as cache:
        for what, sources, limit, stem, expected in rows:
            got = cached(folder, cache, sources, limit, stem)
            if got != expected:
                failures.append("cache, %s: %s, expected %s" % (what, got, expected))
        kept = len(os.listdir(cache))
        if kept != 4:
            failures.append("cache: %d answers kept, expected 4" % kept)
        scan = kv_unity_batches.batch

        def refuse(sources, limit):
            raise AssertionError("scanned again")
        kv_unity_batches.batch = refuse
        try:
            got = cached(folder, cache, together, 8)
            if got != [["s0", "s1"]]:
                failures.append("cache, a kept answer: %s" % got)
        except AssertionError as e:
            failures.append("cache, a kept answer: %s" % e)
        finally:
            kv_unity_batches.batch = scan
    return failures, len(rows) + 2


def main():
    failures = []
    with tempfile.TemporaryDirectory() as folder:
        for what, a, b, expected in PAIRS:
            got = batches(folder, [a, b])
            result = TOGETHER if len(got) == 1 else APART
            if result != expected:
                failures.append("%s: %s, expected %s" % (what, result, expected))
        for what, text, expected in ALONE:
            # Two sources that batch with anything, and this one.
            got = batches(folder, ["int X();\n", text, "int Y();\n"])
            alone = ["s1"] in got
            if alone != expected:
                failures.append("%s: %s, expected %s" % (what, "alone" if alone else "batched",
                                                          "alone" if expected else "batched"))
        got = batches(folder, ["int A();\n", "int B();\n", "int C();\n"], limit=2)
        if got != [["s0", "s1"], ["s2"]]:
            failures.append("batches of at most 2: %s" % got)
    more, cases = cache_failures()
    failures += more
    for f in failures:
        print("FAILED:", f)
    total = len(PAIRS) + len(ALONE) + 1 + cases
    print("%d of %d cases passed" % (total - len(failures), total))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
