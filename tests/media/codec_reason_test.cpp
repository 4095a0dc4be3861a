// The readers' reasons: every one that any reader can give is listed, named
// by a key of its own, and says itself in both languages; the facade's
// general reasons cover what no reader sees.
#include <gtest/gtest.h>

#include <algorithm>
#include <cinttypes>
#include <functional>
#include <cwctype>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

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
    const std::string movie = dir.file("clip.mov");
    ASSERT_TRUE(kvtest::WriteFileBytes(movie, std::string("\0\0\0\x14" "ftypqt  ", 12)));
    const std::string bare = dir.file("picture");
    ASSERT_TRUE(kvtest::WriteFileBytes(bare, "P5 1 1 255\n\x7f"));
    struct Case {
        std::string path;
        const CodecReason* reason;
        const char* detail;
    };
    std::vector<Case> cases = {
        {dir.file("missing.png"), &kCodecReasonMissing, ""},
        {dir.path(), &kCodecReasonMissing, ""},
        // A refused extension is named.
        {unknown, &kCodecReasonUnknownKind, ".gif"},
        {movie, &kCodecReasonUnknownKind, ".mov"},
        {bare, &kCodecReasonUnknownKind, "no extension"},
        {text, &kCodecReasonOtherContents, ""},
    };
    // An empty file says so, whatever its extension.
    for (const char* name : {"empty.png", "empty.jpg", "empty.tif", "empty.bmp", "empty.dcm", "empty.avi", "empty.mp4"}) {
        ASSERT_TRUE(kvtest::WriteFileBytes(dir.file(name), ""));
        cases.push_back({dir.file(name), &kCodecReasonEmpty, ""});
    }
    for (const Case& c : cases) {
        EXPECT_EQ(codec_file_open(Wide(c.path).c_str(), nullptr, nullptr), nullptr) << c.path;
        ASSERT_NE(codec_last_open_reason(), nullptr) << c.path;
        EXPECT_STREQ(codec_last_open_reason()->key, c.reason->key) << c.path;
        EXPECT_EQ(codec_last_open_error(), c.reason->category) << c.path;
        EXPECT_STREQ(codec_last_open_detail(), c.detail) << c.path;
    }
    EXPECT_EQ(codec_file_open(Wide(bare).c_str(), nullptr, nullptr), nullptr);
    EXPECT_STREQ(codec_last_open_detail_japanese(), "拡張子がありません");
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

// A detail is said in both languages from the same values: numbers and
// names as they are, a word given as a value in the language asked for; a
// prefix goes before both, and a library's own message is labelled as the
// library's in both.
TEST(CodecDetails, BothLanguagesAreFormattedFromTheSameValues) {
    struct Case {
        std::function<void()> refuse;
        const char* english;
        const char* japanese;
    };
    const Case cases[] = {
        {[] { codec_refusef(kCodecReasonDamaged, "tiles of %u x %u", 16u, 32u); }, "tiles of 16 x 32",
         "16 x 32 のタイル"},
        {[] { codec_refusef(kCodecReasonDamaged, "a header of %u bytes, as OS/2 2.x writes", 64u); },
         "a header of 64 bytes, as OS/2 2.x writes", "OS/2 2.x が書く 64 バイトのヘッダー"},
        // Values in another order than the English gives them.
        {[] { codec_refusef(kCodecReasonDamaged, "%u colours at %u bits", 300u, 8u); }, "300 colours at 8 bits",
         "8 ビットで 300 色"},
        {[] { codec_refusef(kCodecReasonDamaged, "(0028,%04X) %u, then %u", 0x10u, 3u, 4u); },
         "(0028,0010) 3, then 4", "(0028,0010) が 3、次に 4"},
        {[] {
             codec_refusef(kCodecReasonDamaged, "%s %" PRIu32 " of %" PRIu32 " bytes, %" PRIu64 " left",
                           "picture parameter set", uint32_t{2}, uint32_t{9}, uint64_t{5});
         },
         "picture parameter set 2 of 9 bytes, 5 left", "ピクチャーパラメーターセット 2 は 9 バイト、残りは 5 バイト"},
        // A name given as a value stays as it is.
        {[] { codec_refusef(kCodecReasonDamaged, "transfer syntax %s", "1.2.840.10008.1.2.4.50"); },
         "transfer syntax 1.2.840.10008.1.2.4.50", "転送構文 1.2.840.10008.1.2.4.50"},
        {[] { codec_refuse(kCodecReasonDamaged, "a JPEG picture inside"); }, "a JPEG picture inside",
         "中身は JPEG 画像です"},
        {[] {
             codec_refusef(kCodecReasonDamaged, "tiles of %u x %u", 16u, 16u);
             codec_refusal_prefix("page %u", 3u);
         },
         "page 3: tiles of 16 x 16", "3 ページ目：16 x 16 のタイル"},
        {[] { codec_refuse_library(kCodecReasonDamaged, "libpng", "IHDR: CRC error"); }, "libpng: IHDR: CRC error",
         "libpng: IHDR: CRC error"},
        {[] { codec_refuse(kCodecReasonDamaged); }, "", ""},
    };
    for (const Case& c : cases) {
        codec_refusal_clear();
        c.refuse();
        EXPECT_STREQ(codec_refusal_detail(), c.english);
        EXPECT_STREQ(codec_refusal_detail_japanese(), c.japanese) << c.english;
    }
    codec_refusal_clear();
}

// The places that give a reason its detail, found in the sources: the
// refusing calls and the readers' own wrappers of them, which take the
// detail's format as written.
const char* const kRefusingCalls[] = {"codec_refusef", "codec_refuse", "codec_refusal_prefix", "Refuse",
                                      "refuse_within", "Unsupported", "Broken", "TakeParameterSet", "ShowsPicture"};

// The printf length that <cinttypes>'s macros stand for on this machine.
const std::map<std::string, std::string>& FormatMacros() {
    static const std::map<std::string, std::string> macros = {
        {"PRIu64", PRIu64}, {"PRId64", PRId64}, {"PRIx64", PRIx64}, {"PRIX64", PRIX64}, {"PRIu32", PRIu32},
        {"PRId32", PRId32}, {"PRIx32", PRIx32}, {"PRIX32", PRIX32}, {"PRIu16", PRIu16}, {"PRIu8", PRIu8},
    };
    return macros;
}

// The string literals given at the top level of each refusing call in
// `text` (adjacent literals and format macros joined, as the compiler joins
// them), each with its line.
void DetailLiterals(const std::string& text, std::vector<std::pair<std::string, int>>* out) {
    std::string alternatives;
    for (const char* name : kRefusingCalls) alternatives += std::string(alternatives.empty() ? "" : "|") + name;
    const std::regex call("\\b(" + alternatives + ")\\s*\\(");
    for (auto m = std::sregex_iterator(text.begin(), text.end(), call); m != std::sregex_iterator(); ++m) {
        const size_t start = static_cast<size_t>(m->position(0));
        const size_t line_start = text.rfind('\n', start) + 1;
        if (text.compare(text.find_first_not_of(" \t", line_start), 2, "//") == 0) continue;
        const int line = static_cast<int>(std::count(text.begin(), text.begin() + static_cast<long>(start), '\n')) + 1;
        size_t i = start + static_cast<size_t>(m->length(0));
        int depth = 1;
        bool open = false;
        std::string literal;
        auto close = [&] {
            if (open && !literal.empty()) out->push_back({literal, line});
            open = false;
            literal.clear();
        };
        while (i < text.size() && depth > 0) {
            const char c = text[i];
            if (c == '"') {
                size_t j = i + 1;
                std::string piece;
                for (; j < text.size() && text[j] != '"'; ++j) {
                    if (text[j] == '\\') {
                        const char e = text[++j];
                        piece += e == 'n' ? '\n' : e == 't' ? '\t' : e;
                    } else {
                        piece += text[j];
                    }
                }
                if (depth == 1) {
                    literal += piece;
                    open = true;
                }
                i = j + 1;
                continue;
            }
            if (c == '\'') {
                size_t j = i + 1;
                while (j < text.size() && text[j] != '\'') j += text[j] == '\\' ? 2 : 1;
                i = j + 1;
                continue;
            }
            if (std::isspace(static_cast<unsigned char>(c))) {
                ++i;
                continue;
            }
            if (std::isalpha(static_cast<unsigned char>(c)) || c == '_') {
                size_t j = i;
                while (j < text.size() && (std::isalnum(static_cast<unsigned char>(text[j])) || text[j] == '_')) ++j;
                const std::string word = text.substr(i, j - i);
                const auto macro = FormatMacros().find(word);
                if (open && macro != FormatMacros().end()) {
                    literal += macro->second;
                } else {
                    close();
                }
                i = j;
                continue;
            }
            close();
            if (c == '(') ++depth;
            if (c == ')') --depth;
            ++i;
        }
    }
}

// The conversions of a printf format in order, %% aside.
std::vector<std::string> Conversions(const std::string& format) {
    static const std::regex conversion("%%|%[-+ #0']*[0-9*]*(\\.[0-9*]+)?(hh|h|ll|l|L|q|j|z|t)?[diouxXeEfFgGaAcsp]");
    std::vector<std::string> found;
    for (auto m = std::sregex_iterator(format.begin(), format.end(), conversion); m != std::sregex_iterator(); ++m)
        if (m->str() != "%%") found.push_back(m->str());
    return found;
}

// The rendering with its values written back as the English's conversions:
// the English itself when the rendering is a name that reads the same.
std::string WithConversions(std::string rendering, const std::vector<std::string>& conversions) {
    for (size_t k = conversions.size(); k >= 1; --k) {
        const std::string mark = "{" + std::to_string(k) + "}";
        for (size_t at; (at = rendering.find(mark)) != std::string::npos;) rendering.replace(at, mark.size(), conversions[k - 1]);
    }
    return rendering;
}

// Every detail any reader writes has its Japanese rendering, which gives
// every value of the English once: a detail added without one fails here.
TEST(CodecDetails, EveryDetailOfEveryReaderHasAJapaneseRendering) {
    namespace fs = std::filesystem;
    const fs::path src = fs::path(KV_SOURCE_DIR) / "src";
    size_t files = 0, details = 0;
    std::set<std::string> seen;
    for (const auto& entry : fs::recursive_directory_iterator(src)) {
        const std::string ext = entry.path().extension().string();
        if (!entry.is_regular_file() || (ext != ".cpp" && ext != ".h")) continue;
        std::ifstream in(entry.path(), std::ios::binary);
        std::stringstream buffer;
        buffer << in.rdbuf();
        const std::string text = buffer.str();
        // Files that record reasons; others' functions of the same names
        // (a module loader's log) give no detail.
        if (text.find("codec_refuse") == std::string::npos && text.find("codec_refusal_prefix") == std::string::npos)
            continue;
        ++files;
        std::vector<std::pair<std::string, int>> found;
        DetailLiterals(text, &found);
        for (const auto& [literal, line] : found) {
            ++details;
            seen.insert(literal);
            EXPECT_NE(codec_detail_japanese(literal.c_str()), nullptr)
                << entry.path().filename().string() << ":" << line << ": \"" << literal
                << "\" has no Japanese rendering in media/codec_detail_text.cpp";
        }
    }
    EXPECT_GT(files, 10u);
    EXPECT_GT(details, 150u);
    size_t count = 0;
    const CodecDetailText* texts = codec_detail_texts(&count);
    std::set<std::string> english;
    for (size_t i = 0; i < count; ++i) {
        const std::string en = texts[i].english, ja = texts[i].japanese;
        EXPECT_TRUE(english.insert(en).second) << "two renderings of \"" << en << "\"";
        const std::vector<std::string> conversions = Conversions(en);
        const int n = static_cast<int>(conversions.size());
        for (int k = 1; k <= 12; ++k) {
            const size_t uses = [&] {
                size_t c = 0;
                const std::string mark = "{" + std::to_string(k) + "}";
                for (size_t at = ja.find(mark); at != std::string::npos; at = ja.find(mark, at + 1)) ++c;
                return c;
            }();
            EXPECT_EQ(uses, k <= n ? 1u : 0u) << "\"" << ja << "\" for \"" << en << "\": value " << k;
        }
        // Japanese words (kana, kanji, full-width marks), or a name that
        // reads the same in both languages.
        if (WithConversions(ja, conversions) != en) {
            bool japanese = false;
            for (size_t at = 0; at + 2 < ja.size(); ++at)
                if (static_cast<unsigned char>(ja[at]) >= 0xE3 && static_cast<unsigned char>(ja[at]) <= 0xEF)
                    japanese = true;
            EXPECT_TRUE(japanese) << "\"" << ja << "\" for \"" << en << "\"";
        }
    }
}

}  // namespace
