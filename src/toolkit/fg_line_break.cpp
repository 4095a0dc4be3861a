#include "toolkit/fg_line_break.h"

#include <algorithm>
#include <cwchar>

#include "toolkit/fg_text_columns.h"

namespace {

// Closing brackets and quotes, closing and middle punctuation, the
// long-vowel and iteration marks, small kana (hiragana, katakana, the
// katakana extensions and the half-width forms) and the marks that follow a
// number or a word (％, ℃, …).
constexpr wchar_t kNoStart[] =
    L"、。，．,.）)」』】〕〉》］]｝}〙〗｠”’»!！?？:：;；・･ー～〜‐゠–"
    L"ゝゞヽヾ々〻ぁぃぅぇぉっゃゅょゎゕゖァィゥェォッャュョヮヵヶ"
    L"ㇰㇱㇲㇳㇴㇵㇶㇷㇸㇹㇺㇻㇼㇽㇾㇿｧｨｩｪｫｬｭｮｯｰﾞﾟ｡､｣％%‰℃°′″…‥";
// Opening brackets and quotes.
constexpr wchar_t kNoEnd[] = L"（(「『【〔〈《［[｛{〘〖｟“‘«｢";

bool In(const wchar_t* set, wchar_t c) { return c != 0 && std::wcschr(set, c) != nullptr; }

// Where a path starts in a line: at a '/' that begins the line or follows a
// blank or an opening bracket or quote, and is followed by a name. A path
// runs to the end of the line, since its names may hold blanks; the size of
// the line when it holds none.
size_t PathStart(const std::wstring& line) {
    for (size_t i = 0; i + 1 < line.size(); ++i) {
        if (line[i] != L'/' || line[i + 1] == L' ') continue;
        if (i == 0 || In(L" (「『\"'", line[i - 1])) return i;
    }
    return line.size();
}

// A line may break between `before` and `after`.
bool MayBreak(wchar_t before, wchar_t after) { return FgMayEndLine(before) && FgMayStartLine(after); }

// Breaking between the two would part a word of katakana.
bool InsideKatakanaWord(wchar_t before, wchar_t after) { return FgIsKatakana(before) && FgIsKatakana(after); }

bool BesideFullWidth(wchar_t c, wchar_t next) { return !FgIsHalfWidth(c) || (next && !FgIsHalfWidth(next)); }

// The last places a piece can end, as the scan of one piece finds them.
struct Breaks {
    size_t end, resume;  // between words: piece end and where the next starts
    size_t inWord;       // inside a word of katakana
    size_t inName;       // inside a path's name (between words of it)
    size_t inNameWord;   // inside a path's name, inside a word of katakana
};

// Where a piece that has no better place ends: where the width ran out
// (`end`), moved back while the next piece would start, or this one end,
// with a character no line starts or ends with.
size_t LastAllowed(const std::wstring& line, size_t start, size_t end) {
    for (size_t k = end; k > start + 1; --k)
        if (MayBreak(line[k - 1], line[k])) return k;
    return end;
}

}  // namespace

bool FgMayStartLine(wchar_t c) { return !In(kNoStart, c); }

bool FgMayEndLine(wchar_t c) { return !In(kNoEnd, c); }

bool FgIsKatakana(wchar_t c) {
    return (c >= 0x30A1 && c <= 0x30FA) || c == 0x30FC || c == 0x30FD || c == 0x30FE ||
           (c >= 0x31F0 && c <= 0x31FF) || (c >= 0xFF66 && c <= 0xFF9F);
}

std::vector<std::wstring> FgWrapLine(const std::wstring& line, int32_t maxWidth,
                                     const std::function<int32_t(wchar_t)>& advance) {
    std::vector<std::wstring> pieces;
    const size_t path = PathStart(line);
    size_t start = 0;
    while (start < line.size()) {
        int32_t width = 0;
        size_t end = start;  // first character that does not fit
        Breaks at{start, start, start, start, start};
        for (; end < line.size(); ++end) {
            const int32_t a = advance(line[end]);
            if (width + a > maxWidth && end > start) break;
            width += a;
            const wchar_t c = line[end], next = end + 1 < line.size() ? line[end + 1] : 0;
            const bool allowed = next == 0 || MayBreak(c, next);
            const bool inWord = InsideKatakanaWord(c, next);
            if (end >= path) {
                if (c == L'/' && end > start)  // never a lone '/' on a line
                    at.end = at.resume = end + 1;
                else if ((c == L' ' || BesideFullWidth(c, next)) && allowed)
                    (inWord ? at.inNameWord : at.inName) = end + 1;
            } else if (c == L' ') {
                at.end = end;
                at.resume = end + 1;
            } else if ((c == L'/' || BesideFullWidth(c, next)) && allowed) {
                if (inWord)
                    at.inWord = end + 1;
                else
                    at.end = at.resume = end + 1;
            }
        }
        if (end == line.size()) {
            pieces.push_back(line.substr(start));
            break;
        }
        if (at.resume == start) {
            // Inside a word only when no break between words fits: the
            // latest break inside a path's name or a word of katakana,
            // else inside a word of katakana in a name, else anywhere.
            const size_t inside = std::max(at.inName, at.inWord);
            const size_t cut = inside > start           ? inside
                               : at.inNameWord > start ? at.inNameWord
                                                       : LastAllowed(line, start, end);
            at.end = at.resume = cut;
        }
        pieces.push_back(line.substr(start, at.end - start));
        start = at.resume;
        while (start < path && line[start] == L' ') ++start;
    }
    if (pieces.empty()) pieces.emplace_back();
    return pieces;
}
