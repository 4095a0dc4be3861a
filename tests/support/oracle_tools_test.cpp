// The independent tools the tests compare against: each is installed (under
// KV_REQUIRE_ORACLES, as `make test` and CI run, a missing one fails here by
// name), and each comes from a package the set-up script installs.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "support/testsupport.h"

namespace {

TEST(OracleTools, EveryOracleIsInstalled) {
    std::string missing;
    for (const kvtest::OracleTool& tool : kvtest::OracleTools()) {
        const std::string why = kvtest::MissingTools({tool.name});
        if (!why.empty()) missing += "\n  " + why;
    }
    if (!missing.empty()) KV_ORACLE_MISSING("missing oracles:" + missing);
}

// The set-up script's package list holds every oracle's package, so that
// a fresh machine (and CI) has every tool the tests ask for.
TEST(OracleTools, TheSetUpInstallsEachPackage) {
    const std::string script = kvtest::ReadFileBytes(std::string(KV_SOURCE_DIR) + "/scripts/setup.sh");
    const size_t start = script.find("packages=(");
    ASSERT_NE(start, std::string::npos) << "no package list in scripts/setup.sh";
    const size_t end = script.find("\n)", start);
    ASSERT_NE(end, std::string::npos);
    std::set<std::string> packages;
    const std::string list = script.substr(start, end - start);
    std::istringstream lines(list);
    for (std::string line; std::getline(lines, line);) {
        line = line.substr(0, line.find('#'));
        std::istringstream words(line);
        for (std::string word; words >> word;) packages.insert(word);
    }
    for (const kvtest::OracleTool& tool : kvtest::OracleTools())
        EXPECT_TRUE(packages.count(tool.package)) << tool.name << ": its package " << tool.package
                                                  << " is not in scripts/setup.sh's list";
}

// Sets KV_REQUIRE_ORACLES for its lifetime and puts it back after.
class RequireOracles {
public:
    explicit RequireOracles(const char* value) {
        if (const char* before = std::getenv("KV_REQUIRE_ORACLES")) before_ = before, had_ = true;
        setenv("KV_REQUIRE_ORACLES", value, 1);
    }
    ~RequireOracles() {
        if (had_)
            setenv("KV_REQUIRE_ORACLES", before_.c_str(), 1);
        else
            unsetenv("KV_REQUIRE_ORACLES");
    }

private:
    std::string before_;
    bool had_ = false;
};

void EndForWantOf(const std::string& why) { KV_ORACLE_MISSING(why); }

// What `body` records, intercepted: each result's type and message.
std::vector<std::pair<::testing::TestPartResult::Type, std::string>> Recorded(const std::function<void()>& body) {
    ::testing::TestPartResultArray results;
    {
        ::testing::ScopedFakeTestPartResultReporter reporter(
            ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &results);
        body();
    }
    std::vector<std::pair<::testing::TestPartResult::Type, std::string>> recorded;
    for (int i = 0; i < results.size(); ++i)
        recorded.emplace_back(results.GetTestPartResult(i).type(), results.GetTestPartResult(i).message());
    return recorded;
}

// What the switch does, both ways: a missing tool skips the test without
// KV_REQUIRE_ORACLES (or with it at another value than 1) and fails it with
// the switch set; a name that is no oracle of the list is a failure either
// way.
TEST(OracleTools, TheSwitchTurnsAMissingToolIntoAFailure) {
    const struct {
        const char* value;
        ::testing::TestPartResult::Type expected;
    } cases[] = {
        {"", ::testing::TestPartResult::kSkip},
        {"0", ::testing::TestPartResult::kSkip},
        {"1", ::testing::TestPartResult::kFatalFailure},
    };
    for (const auto& c : cases) {
        RequireOracles set(c.value);
        const auto results = Recorded([] { EndForWantOf("xyz is not installed"); });
        ASSERT_EQ(results.size(), 1u) << "KV_REQUIRE_ORACLES=" << c.value;
        EXPECT_EQ(results[0].first, c.expected) << "KV_REQUIRE_ORACLES=" << c.value;
        EXPECT_NE(results[0].second.find("xyz is not installed"), std::string::npos) << results[0].second;
    }
    EXPECT_EQ(kvtest::MissingTools({}), "");
    std::string why;
    const auto results = Recorded([&] { why = kvtest::MissingTools({"no-such-oracle-tool"}); });
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].first, ::testing::TestPartResult::kNonFatalFailure);
    EXPECT_NE(why.find("no-such-oracle-tool is no oracle"), std::string::npos) << why;
}

}  // namespace
