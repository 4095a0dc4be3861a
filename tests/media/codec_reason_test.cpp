// The readers' reasons: every one that any reader can give is listed, named
// by a key of its own, and says itself in both languages; the facade's
// general reasons cover what no reader sees.
#include <gtest/gtest.h>

#include <cwctype>
#include <regex>
#include <set>
#include <string>

#include "media/codec.h"
#include "media/codec_reason.h"
#include "media/support/media_support.h"
#include "support/testsupport.h"

using kvmedia::Wide;

namespace {

bool HasJapanese(const wchar_t* text) {
    for (const wchar_t* c = text; *c; ++c)
        if ((*c >= 0x3040 && *c <= 0x30FF) || (*c >= 0x4E00 && *c <= 0x9FFF)) return true;
    return false;
}

bool PlainEnglish(const wchar_t* text) {
    if (!text[0] || !std::iswupper(static_cast<wint_t>(text[0]))) return false;
    for (const wchar_t* c = text; *c; ++c)
        if (*c < 0x20 || *c > 0x7E) return false;
    return true;
}

TEST(CodecReasons, EveryReasonIsNamedOnceAndSaysItselfInBothLanguages) {
    size_t count = 0;
    const CodecReason* const* list = codec_reasons(&count);
    ASSERT_GT(count, 10u);
    const std::regex key_form("[a-z0-9]+\\.[a-z0-9_]+");
    std::set<std::string> keys;
    std::set<std::wstring> english;
    for (size_t i = 0; i < count; ++i) {
        const CodecReason& r = *list[i];
        ASSERT_NE(r.key, nullptr);
        EXPECT_TRUE(std::regex_match(r.key, key_form)) << r.key;
        EXPECT_TRUE(keys.insert(r.key).second) << "two reasons named " << r.key;
        ASSERT_TRUE(r.japanese && r.english) << r.key;
        EXPECT_TRUE(HasJapanese(r.japanese)) << r.key;
        EXPECT_TRUE(PlainEnglish(r.english)) << r.key;
        EXPECT_TRUE(english.insert(r.english).second) << "two reasons say the same: " << r.key;
        EXPECT_TRUE(r.category == kCodecOpenUnreadable || r.category == kCodecOpenUnsupported ||
                    r.category == kCodecOpenDamaged || r.category == kCodecOpenNoMemory)
            << r.key;
    }
}

TEST(CodecReasons, FacadeGivesAReasonForEveryFailedOpen) {
    kvtest::TempDir dir("reasons");
    const std::string text = dir.file("words.png");
    ASSERT_TRUE(kvtest::WriteFileBytes(text, "not a picture at all, only words"));
    const std::string unknown = dir.file("picture.gif");
    ASSERT_TRUE(kvtest::WriteFileBytes(unknown, "GIF89a"));
    struct Case {
        std::string path;
        const CodecReason* reason;
    };
    const Case cases[] = {
        {dir.file("missing.png"), &kCodecReasonMissing},
        {dir.path(), &kCodecReasonMissing},
        {unknown, &kCodecReasonUnknownKind},
        {text, &kCodecReasonOtherContents},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(codec_file_open(Wide(c.path).c_str(), nullptr, nullptr), nullptr) << c.path;
        ASSERT_NE(codec_last_open_reason(), nullptr) << c.path;
        EXPECT_STREQ(codec_last_open_reason()->key, c.reason->key) << c.path;
        EXPECT_EQ(codec_last_open_error(), c.reason->category) << c.path;
    }
    // A success forgets the last failure.
    const std::string good = dir.file("good.png");
    const uint8_t pixel[3] = {1, 2, 3};
    ASSERT_TRUE(kvmedia::FacadeWriteStill(good, 1, 1, 3, pixel));
    codec_file* file = codec_file_open(Wide(good).c_str(), nullptr, nullptr);
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(codec_last_open_reason(), nullptr);
    EXPECT_EQ(codec_last_open_error(), kCodecOpenOk);
    codec_file_close(file);
}

// The first reason recorded stands, with its detail; a detail too long for
// the record is cut between characters, never inside one.
TEST(CodecReasons, TheFirstReasonStandsWithItsDetail) {
    codec_refusal_clear();
    EXPECT_FALSE(codec_refusef(kCodecReasonOtherContents, "value %d of %s", 7, "eight"));
    codec_refuse(kCodecReasonDamaged, "later");
    ASSERT_EQ(codec_refusal(), &kCodecReasonOtherContents);
    EXPECT_STREQ(codec_refusal_detail(), "value 7 of eight");
    codec_refusal_clear();
    EXPECT_EQ(codec_refusal(), nullptr);
    EXPECT_STREQ(codec_refusal_detail(), "");
    std::string accents;
    for (int i = 0; i < 200; ++i) accents += "\xC3\xA9";  // é
    codec_refusef(kCodecReasonDamaged, "%s", accents.c_str());
    const std::string kept = codec_refusal_detail();
    EXPECT_GT(kept.size(), 100u);
    EXPECT_LT(kept.size(), accents.size());
    EXPECT_EQ(kept.size() % 2, 0u);
    EXPECT_EQ(accents.compare(0, kept.size(), kept), 0);
    codec_refusal_clear();
}

}  // namespace
