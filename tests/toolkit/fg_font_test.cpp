// Glyph-page fonts without a screen: creation, the half-width advance,
// line layout, rasterised pages and page sharing with the shared font.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "platform/utf8.h"
#include "toolkit/fg_font.h"

namespace {

// Largest coverage inside cell `index` of a page (16 x 8 cells, RGBA).
int CellCoverage(const CFgTexture& page, uint32_t index) {
    const uint64_t cx = (index % 16) * page.cellWidth, cy = (index / 16) * page.cellHeight;
    int best = 0;
    for (uint64_t y = 0; y < page.cellHeight; ++y)
        for (uint64_t x = 0; x < page.cellWidth; ++x) {
            const uint8_t* p = page.pixels + ((cy + y) * page.texWidth + cx + x) * 4;
            EXPECT_TRUE(p[0] == p[1] && p[1] == p[2] && p[2] == p[3]) << "coverage is not in all four bytes";
            best = std::max<int>(best, p[3]);
        }
    return best;
}

TEST(FgFont, HeightBelowTwoFails) {
    CFgFont font;
    EXPECT_EQ(font.Create(1, nullptr), 0);
    EXPECT_EQ(font.height, 0u);
    EXPECT_EQ(font.Create(2, nullptr), 1);
    EXPECT_EQ(font.face, L"ＭＳ 明朝");
}

TEST(FgFont, AdvancesFollowTheHalfWidthRule) {
    CFgFont font;
    ASSERT_EQ(font.Create(15, nullptr), 1);
    const struct {
        const wchar_t* text;
        int32_t width;
    } cases[] = {
        {L"A1", 2 * 7},           {L"漢", 15},         {L"\u00a5", 7},  {L"\u203e", 7},
        {L"\uff71", 7},           {L"\u3042", 15},     {L"\uff60", 15}, {L"\U0001F600", 15},
        {L"a\u3042\uff9fb", 7 + 15 + 7 + 7}, {L"", 0},
    };
    for (const auto& c : cases) EXPECT_EQ(font.TextWidth(c.text), c.width) << static_cast<uint32_t>(c.text[0]);
}

TEST(FgFont, LayoutSplitsAtLineFeeds) {
    CFgFont font;
    ASSERT_EQ(font.Create(14, nullptr), 1);
    FgTextLayout layout;
    ASSERT_EQ(font.LayoutLines(L"ab\n漢字テスト\n", &layout), 3);
    EXPECT_EQ(layout.lines[0].text, L"ab");
    EXPECT_EQ(layout.lines[0].width, 14);
    EXPECT_EQ(layout.lines[1].width, 5 * 14);
    EXPECT_EQ(layout.lines[1].y, 14);
    EXPECT_EQ(layout.lines[2].text, L"");
    EXPECT_EQ(layout.lines[2].y, 28);
    EXPECT_EQ(layout.width, 70);
    EXPECT_EQ(layout.height, 42);
}

// A line wider than the room wraps: after a blank (which goes), after '/',
// beside a full-width character but not before closing punctuation, and
// where the width runs out when nothing else is possible; a path between its
// folders. Every piece fits.
TEST(FgFont, LayoutWrapsLinesWiderThanTheRoom) {
    CFgFont font;
    ASSERT_EQ(font.Create(14, nullptr), 1);  // 7 pixels a half-width character
    const struct {
        const wchar_t* text;
        int32_t room;
        std::vector<std::wstring> lines;
    } cases[] = {
        {L"short\nlines stay", 70, {L"short", L"lines stay"}},
        {L"the file ends early", 70, {L"the file", L"ends early"}},
        {L"/data/run/cell.png", 70, {L"/data/run/", L"cell.png"}},
        {L"abcdefghijklmnop", 70, {L"abcdefghij", L"klmnop"}},
        {L"画像データの途中です", 70, {L"画像データ", L"の途中です"}},
        {L"ありません。終わり", 70, {L"ありませ", L"ん。終わり"}},
        {L"abcd（漢字）", 70, {L"abcd（漢", L"字）"}},
        // A path breaks between folders, not at the blanks of its names...
        {L"/data/run 7/cell, plate 7.bmp", 140, {L"/data/run 7/", L"cell, plate 7.bmp"}},
        {L"file: /data/run/cell, plate 7.bmp", 140, {L"file: /data/run/", L"cell, plate 7.bmp"}},
        {L"the file (/data/run/cell.png) is bad", 140, {L"the file (/data/run/", L"cell.png) is bad"}},
        {L"/データ/画像ファイル 1.bmp", 140, {L"/データ/", L"画像ファイル 1.bmp"}},
        // ...and inside a name only when the name alone is wider than the
        // room, keeping its blanks; never leaving a lone '/'.
        {L"/a/stimulated cell, plate 7, well B.bmp", 140,
         {L"/a/", L"stimulated cell, ", L"plate 7, well B.bmp"}},
        {L"/abcdefghijklmnop", 70, {L"/abcdefghi", L"jklmnop"}},
        {L"/データ/顕微鏡で撮った細胞の画像.bmp", 140, {L"/データ/", L"顕微鏡で撮った細胞の", L"画像.bmp"}},
        // Text before a path breaks as text; a '/' inside a word starts no path.
        {L"pass 3/10 of the frames", 70, {L"pass 3/10", L"of the", L"frames"}},
        // Japanese line breaking: a word of katakana stays whole where a line
        // holds it (the box that once showed 「バイ」 and 「ト）」)...
        {L"画像のサイズ（20480 バイト）", 168, {L"画像のサイズ（20480", L"バイト）"}},
        {L"あいうコーヒー", 70, {L"あいう", L"コーヒー"}},
        // ...no line starts with a small kana, a long-vowel mark or closing
        // punctuation, and none ends with an opening bracket...
        {L"これははっきりしています", 56, {L"これは", L"はっきり", L"していま", L"す"}},
        {L"データが見つかりません。", 154, {L"データが見つかりませ", L"ん。"}},
        {L"結果は「良好」です", 56, {L"結果は", L"「良好」", L"です"}},
        {L"ファイル・フォーマット", 70, {L"ファイル・", L"フォーマッ", L"ト"}},
        // ...and a word wider than the room breaks inside, by the same rules.
        {L"シーケンスパラメーターセット", 70, {L"シーケンス", L"パラメー", L"ターセット"}},
        {L"ｼｰｹﾝｽﾊﾟﾗﾒｰﾀｰ", 42, {L"ｼｰｹﾝｽ", L"ﾊﾟﾗﾒｰ", L"ﾀｰ"}},
    };
    for (const auto& c : cases) {
        FgTextLayout layout;
        font.LayoutLines(c.text, &layout, c.room);
        std::vector<std::wstring> got;
        for (const FgTextLine& line : layout.lines) {
            got.push_back(line.text);
            EXPECT_LE(line.width, c.room);
            EXPECT_EQ(line.width, font.TextWidth(line.text.c_str()));
        }
        EXPECT_EQ(got, c.lines) << static_cast<uint32_t>(c.text[0]);
        EXPECT_EQ(layout.height, static_cast<int32_t>(c.lines.size()) * 14);
    }
}

TEST(FgFont, PagesHoldGlyphsWhereCharactersHaveThem) {
    for (const wchar_t* face : {static_cast<const wchar_t*>(nullptr), L"ＭＳ ゴシック", L"DejaVu Sans"}) {
        CFgFont font;
        ASSERT_EQ(font.Create(16, face), 1);
        ASSERT_EQ(font.EnsurePage(0), 1);
        const CFgTexture& latin = font.pages[0];
        EXPECT_EQ(latin.cellWidth, 8u);
        EXPECT_EQ(latin.cellHeight, 16u);
        EXPECT_EQ(latin.tinted, 1u);
        EXPECT_GT(CellCoverage(latin, 'A'), 128);
        EXPECT_GT(CellCoverage(latin, 'g'), 128);
        EXPECT_EQ(CellCoverage(latin, ' '), 0);
        EXPECT_EQ(CellCoverage(latin, 0), 0);
        const uint32_t kanji = 0x6F22;  // 漢
        ASSERT_EQ(font.EnsurePage(kanji / 128), 1);
        const CFgTexture& page = font.pages[kanji / 128];
        EXPECT_EQ(page.cellWidth, 16u);
        EXPECT_GT(CellCoverage(page, kanji % 128), 128);
    }
}

TEST(FgFont, EmptyFaceGivesWhitePages) {
    CFgFont font;
    ASSERT_EQ(font.Create(4, L""), 1);
    ASSERT_EQ(font.EnsurePage(3), 1);
    const CFgTexture& page = font.pages[3];
    for (uint64_t i = 0; i < page.byteSize; ++i) ASSERT_EQ(page.pixels[i], 255);
}

TEST(FgFont, PagesAreSharedThroughTheSharedFont) {
    CFgFont a, b, other;
    ASSERT_EQ(a.Create(14, nullptr), 1);
    ASSERT_EQ(b.Create(14, nullptr), 1);
    ASSERT_EQ(other.Create(15, nullptr), 1);
    const uint32_t page = 0x3042 / 128;
    ASSERT_EQ(a.EnsurePage(page), 1);
    FgExchangeSharedPages(&a);
    CFgFont* shared = FgSharedFont();
    ASSERT_NE(shared, nullptr);
    ASSERT_NE(shared->pages[page].pixels, nullptr);
    FgExchangeSharedPages(&b);
    ASSERT_NE(b.pages[page].pixels, nullptr);
    EXPECT_EQ(std::memcmp(a.pages[page].pixels, b.pages[page].pixels, a.pages[page].byteSize), 0);
    EXPECT_EQ(b.pages[page].tinted, 1u);
    // A font of another height takes nothing.
    FgExchangeSharedPages(&other);
    EXPECT_EQ(other.pages[page].pixels, nullptr);
}

}  // namespace

TEST(FgFont, ElidedTextsEndWithAnEllipsisAndFitTheirRoom) {
    struct Case {
        const wchar_t* text;
        int32_t width;
        const wchar_t* shown;
    };
    // 14-pixel font: 7 pixels per half-width character, 14 per other (and "…").
    const Case cases[] = {
        {L"Particle tracking / PTV", 161, L"Particle tracking / PTV"},  // exactly fits
        {L"Particle tracking / PTV", 160, L"Particle tracking /…"},      // 19 x 7 + 14 = 147: no blank before "…"
        {L"Particle tracking / PTV", 113, L"Particle track…"},
        {L"ストロボ写真の合成", 113, L"ストロボ写真の…"},
        {L"ab", 13, L""},  // not even "…" fits
        {L"", 0, L""},
        {nullptr, 10, L""},
    };
    for (const Case& c : cases) {
        const std::wstring shown = FgElideText(c.text, c.width, 14);
        EXPECT_EQ(shown, c.shown) << c.width;
        EXPECT_LE(FgTextWidth(shown.c_str(), 14), std::max(c.width, 0));
    }
}

namespace {

// Japanese line-breaking classes as JIS X 4051 gives them, for the sweep
// below: what no line starts with (closing brackets, hyphens, dividing
// punctuation, middle dots, full stops, commas, iteration marks, the
// long-vowel mark, small kana) and what no line ends with (opening brackets).
bool ForbiddenAtStart(wchar_t c) {
    static const std::wstring kClasses =
        L"）〕］｝〉》」』】〙〗’”｠»"  // closing brackets
        L"‐゠–〜～"                    // hyphens
        L"？！‼⁇⁈⁉"                    // dividing punctuation
        L"・：；"                      // middle dots
        L"。．"                        // full stops
        L"、，"                        // commas
        L"ヽヾゝゞ々〻ー"              // iteration and long-vowel marks
        L"ぁぃぅぇぉっゃゅょゎゕゖァィゥェォッャュョヮヵヶ";  // small kana
    return kClasses.find(c) != std::wstring::npos;
}

bool ForbiddenAtEnd(wchar_t c) { return std::wstring(L"（〔［｛〈《「『【〘〖‘“｟«").find(c) != std::wstring::npos; }

bool Katakana(wchar_t c) { return (c >= 0x30A1 && c <= 0x30FA) || c == 0x30FC; }

}  // namespace

// Messages the program shows, wrapped at every room from four characters to
// their whole width: every piece fits; no piece starts with a character that
// no Japanese line starts with, nor ends with one that none ends with;
// a word of katakana that fits the room is never parted; and the pieces
// hold the whole text (only blanks at the breaks dropped).
TEST(FgFont, JapaneseLinesBreakOnlyWhereJapaneseBreaks) {
    CFgFont font;
    ASSERT_EQ(font.Create(14, nullptr), 1);
    const wchar_t* const messages[] = {
        L"ファイルが途中で切れています（ヘッダー、パレット、画素の行のどれかが足りません）",
        L"ヘッダーの画素数がファイルのデータで表せる量を超えています",
        L"1枚の画像がこのコンピューターのメモリーに収まりません",
        L"4096 バイト目のディレクトリー 3（ファイルは 20480 バイト）",
        L"MP4のトラックヘッダー（tkhd）が途中で切れています",
        L"処理を確定しメモリー上のデータを更新します",
        L"途中で切れています: セグメント 2 は 20480 バイト目まで続きますが、ファイルは 3000 バイトです",
        L"通常のファイルではありません（デバイス、パイプまたはソケット）",
        L"既定の設定を使います。設定を変更するまで、ファイルはそのまま残します。",
        L"「cfg_ver」がバージョン番号ではありません",
        L"シーケンスパラメーターセットが壊れています！　ちょっと待ってください…",
    };
    for (const wchar_t* message : messages) {
        const std::wstring line = message;
        const int32_t whole = font.TextWidth(message);
        for (int32_t room = 56; room <= whole; room += 7) {
            FgTextLayout layout;
            font.LayoutLines(message, &layout, room);
            const std::string where = PlatWideToUtf8(message) + " in " + std::to_string(room);
            std::wstring joined;
            std::vector<size_t> breaks;  // offsets in the text with its blanks taken out
            for (size_t i = 0; i < layout.lines.size(); ++i) {
                const std::wstring& piece = layout.lines[i].text;
                ASSERT_FALSE(piece.empty()) << where;
                EXPECT_LE(layout.lines[i].width, room) << where;
                if (i > 0) {
                    EXPECT_FALSE(ForbiddenAtStart(piece.front())) << where << ": line " << i;
                }
                if (i + 1 < layout.lines.size()) {
                    EXPECT_FALSE(ForbiddenAtEnd(piece.back())) << where << ": line " << i;
                }
                for (wchar_t c : piece)
                    if (c != L' ') joined += c;
                breaks.push_back(joined.size());
            }
            std::wstring bare;
            for (wchar_t c : line)
                if (c != L' ') bare += c;
            EXPECT_EQ(joined, bare) << where;
            // Words of katakana are never parted where the room holds them
            // with the brackets and punctuation that may not leave them.
            for (size_t at = 0; at < bare.size();) {
                if (!Katakana(bare[at])) {
                    ++at;
                    continue;
                }
                size_t end = at;
                while (end < bare.size() && Katakana(bare[end])) ++end;
                size_t first = at, last = end;
                while (first > 0 && ForbiddenAtEnd(bare[first - 1])) --first;
                while (last < bare.size() && ForbiddenAtStart(bare[last])) ++last;
                if (font.TextWidth(bare.substr(first, last - first).c_str()) <= room) {
                    for (size_t b : breaks) EXPECT_FALSE(b > at && b < end) << where << ": a word parted at " << b;
                }
                at = end;
            }
        }
    }
}
