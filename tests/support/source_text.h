// Source text as the guard tests read it: comments taken out so that a
// comment may speak of what the code must not contain.
#pragma once

#include <algorithm>
#include <string>

namespace kvtest {

// The text without its // and /* */ comments (string literals kept whole).
inline std::string WithoutComments(const std::string& s) {
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size();) {
        if (s[i] == '"') {
            size_t j = i + 1;
            while (j < s.size() && s[j] != '"' && s[j] != '\n') j += s[j] == '\\' ? 2 : 1;
            out.append(s, i, std::min(j + 1, s.size()) - i);
            i = j + 1;
        } else if (s.compare(i, 2, "//") == 0) {
            while (i < s.size() && s[i] != '\n') ++i;
        } else if (s.compare(i, 2, "/*") == 0) {
            const size_t end = s.find("*/", i + 2);
            i = end == std::string::npos ? s.size() : end + 2;
        } else {
            out += s[i++];
        }
    }
    return out;
}

}  // namespace kvtest
