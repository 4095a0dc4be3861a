// The text a box of the toolkit shows, read back from the lines it laid out
// with the line breaks it inserted taken out, so that a test compares it
// with a path or any long string independently of where it wrapped.
#pragma once

#include <string>
#include <vector>

#include "support/testsupport.h"
#include "toolkit/fg_font.h"
#include "toolkit/fg_msgbox.h"

namespace kvtest {

// The lines of `layout` read as a wrap of `source` (see Unwrapped).
inline std::wstring ShownText(const FgTextLayout& layout, const std::wstring& source) {
    std::vector<std::wstring> lines;
    for (const FgTextLine& line : layout.lines) lines.push_back(line.text);
    return Unwrapped(source, lines);
}

inline std::wstring ShownText(const CMsgboxScreen& box) { return ShownText(box.layout, box.text); }

}  // namespace kvtest
