// Where a line of text too wide for its box breaks: between words, beside
// full-width characters by the rules of Japanese line breaking (no line
// starts with closing punctuation, a small kana or a long-vowel mark; none
// ends with an opening bracket), a word of katakana kept whole where a line
// can hold it, and a path between its folders.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// Characters no line starts with: closing brackets and quotes, 、。，．・
// and the other closing punctuation, small kana, the long-vowel mark and
// the iteration marks.
bool FgMayStartLine(wchar_t c);
// Characters no line ends with: opening brackets and quotes.
bool FgMayEndLine(wchar_t c);
// Katakana, full or half width, the long-vowel mark and the small kana
// among them; not the middle dot, which parts words.
bool FgIsKatakana(wchar_t c);

// The pieces of `line` that each fit `maxWidth` by `advance` (one character's
// width). Text breaks after a blank (dropped), after '/', or beside a
// full-width character where the characters on both sides allow it; never
// inside a word of katakana unless the word alone is wider than the room.
// A path (from a '/' at the line's start or after a blank, opening bracket
// or quote, to the end of the line) breaks only after a '/', and inside a
// name only when that name alone is wider than the room, keeping its
// blanks: the pieces put together give the path back. Where nothing else
// fits, a piece ends where the width runs out, moved back so that the next
// piece does not start with a character no line starts with.
std::vector<std::wstring> FgWrapLine(const std::wstring& line, int32_t maxWidth,
                                     const std::function<int32_t(wchar_t)>& advance);
