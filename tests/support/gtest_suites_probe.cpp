// Suites of chosen sizes for gtest_suites_test.py, which checks the ctest
// entries KvGtestSuites.cmake writes for a program: small suites before and
// after large ones, so that every way a suite can join or leave a shared
// entry occurs. The cases do nothing; this program is not a ctest entry.
#include <gtest/gtest.h>

TEST(One, A) {}
TEST(Five, A) {}
TEST(Five, B) {}
TEST(Five, C) {}
TEST(Five, D) {}
TEST(Five, E) {}
TEST(Two, A) {}
TEST(Two, B) {}
TEST(AnotherOne, A) {}
TEST(Three, A) {}
TEST(Three, B) {}
TEST(Three, C) {}
TEST(LastOne, A) {}
