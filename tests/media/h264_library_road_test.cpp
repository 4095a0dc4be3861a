// The H.264 library is loaded by its full path through the check every
// library passes: the system's, found as the loader would find it by its
// name, and any file given in its place, refused with its reason.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "media/codec_reason.h"
#include "media/h264.h"
#include "platform/dynlib.h"
#include "support/testsupport.h"

namespace {

std::vector<std::string>& CheckedPaths() {
    static std::vector<std::string> paths;
    return paths;
}

void RecordChecked(PlatLibraryStage stage, const char* path, void*) {
    if (stage == kPlatLibStageChecked) CheckedPaths().push_back(path);
}

class H264LibraryRoad : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(g_H264.references, 0u); }
    void TearDown() override {
        PlatSetLibraryHookForTesting(nullptr, nullptr);
        h264_library_set_path_for_testing(nullptr);
        EXPECT_EQ(g_H264.references, 0u);
    }
};

TEST_F(H264LibraryRoad, TheSystemLibraryIsCheckedAndLoadedByItsFullPath) {
    const std::string system = PlatFindSystemLibrary(H264_LIBRARY_NAME);
    ASSERT_FALSE(system.empty()) << H264_LIBRARY_NAME << " is not installed";
    CheckedPaths().clear();
    PlatSetLibraryHookForTesting(&RecordChecked, nullptr);
    ASSERT_EQ(h264_library_acquire(), 1);
    PlatSetLibraryHookForTesting(nullptr, nullptr);
    EXPECT_NE(g_H264.create_decoder, nullptr);
    h264_library_release();
    EXPECT_EQ(CheckedPaths(), std::vector<std::string>{system});
}

// A file in the library's place that the check refuses is named with its
// reason on standard error, and the binding says the library is refused;
// one that is not there, that it is not found.
TEST_F(H264LibraryRoad, AFileTheCheckRefusesIsNamedWithItsReason) {
    const std::string system = PlatFindSystemLibrary(H264_LIBRARY_NAME);
    ASSERT_FALSE(system.empty()) << H264_LIBRARY_NAME << " is not installed";
    kvtest::TempDir dir("h264_road");
    const std::string cut = dir.file(H264_LIBRARY_NAME);
    ASSERT_TRUE(kvtest::WriteFileBytes(cut, kvtest::ReadFileBytes(system).substr(0, 3000)));
    struct Case {
        std::string path;
        const char* detail;
        std::string line;  // on standard error
    };
    const Case cases[] = {
        {cut, H264_LIBRARY_NAME " refused", "korvane: H.264 library " + cut + " refused: it is cut short: "},
        {dir.file("none.so"), H264_LIBRARY_NAME " not found", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        h264_library_set_path_for_testing(c.path.c_str());
        codec_refusal_clear();
        testing::internal::CaptureStderr();
        EXPECT_EQ(h264_library_acquire(), 0);
        const std::string said = testing::internal::GetCapturedStderr();
        ASSERT_NE(codec_refusal(), nullptr);
        EXPECT_STREQ(codec_refusal()->key, "mp4.h264_library");
        EXPECT_STREQ(codec_refusal_detail(), c.detail);
        if (c.line.empty()) {
            EXPECT_EQ(said, "");
        } else {
            EXPECT_EQ(said.rfind(c.line, 0), 0u) << said;
        }
        codec_refusal_clear();
    }
}

}  // namespace
