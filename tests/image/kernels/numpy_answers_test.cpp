// The kernel tests' numpy answers, kept for the same question: asked again,
// the same question gets the kept answer; another input, or the cache
// turned off, makes python answer afresh.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "support/kernel_test_util.h"
#include "support/testsupport.h"

namespace {

// Eight random bytes, then the input: a fresh answer never equals a kept
// one, and each answer names the input it was given.
const char kScript[] = "import os\nopen(sys.argv[-1], 'wb').write(os.urandom(8) + open(sys.argv[1], 'rb').read())\n";

TEST(NumpyAnswers, TheSameQuestionIsAnsweredOnceAndAnotherAfresh) {
    KV_NEED_TOOLS("python3:numpy");
    const char* set = std::getenv("KV_ORACLE_CACHE");
    const std::string before = set ? set : "";
    unsetenv("KV_ORACLE_CACHE");
    const std::string a = ktest::RunNumpy(kScript, {"first input"});
    ASSERT_EQ(a.substr(8), "first input");
    EXPECT_EQ(ktest::RunNumpy(kScript, {"first input"}), a);
    const std::string b = ktest::RunNumpy(kScript, {"other input"});
    EXPECT_EQ(b.substr(8), "other input");
    EXPECT_NE(b.substr(0, 8), a.substr(0, 8));
    // The same bytes cut apart otherwise are another question.
    const std::string c = ktest::RunNumpy(kScript, {"first", " input"});
    EXPECT_EQ(c.substr(8), "first");

    setenv("KV_ORACLE_CACHE", "0", 1);
    const std::string d = ktest::RunNumpy(kScript, {"first input"});
    const std::string e = ktest::RunNumpy(kScript, {"first input"});
    if (set) setenv("KV_ORACLE_CACHE", before.c_str(), 1);
    else unsetenv("KV_ORACLE_CACHE");
    EXPECT_EQ(d.substr(8), "first input");
    EXPECT_NE(d, a);
    EXPECT_NE(d, e);
}

}  // namespace
