// The list of reasons and this thread's record of the refusal in progress:
// the reason and its detail in English and in Japanese.
#include "media/codec_reason.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <vector>

namespace {

// Filled during static initialisation, read after main starts.
std::vector<const CodecReason*>& Registry() {
    static std::vector<const CodecReason*> list;
    return list;
}

constexpr size_t kDetailBytes = 160;
// Japanese takes three bytes a character in UTF-8.
constexpr size_t kJapaneseBytes = 3 * kDetailBytes;

thread_local const CodecReason* t_reason = nullptr;
thread_local char t_detail[kDetailBytes] = {};
thread_local char t_japanese[kJapaneseBytes] = {};

// Copies at most `room` - 1 bytes, never cutting a UTF-8 sequence in two.
void CopyText(char* to, size_t room, const char* from) {
    to[0] = 0;
    if (!from) return;
    const size_t whole = strlen(from);
    size_t n = whole < room - 1 ? whole : room - 1;
    while (n > 0 && n < whole && (static_cast<unsigned char>(from[n]) & 0xC0) == 0x80) --n;
    memcpy(to, from, n);
    to[n] = 0;
}

// Appends to a bounded text; the part that does not fit is left out.
struct Text {
    char* out;
    size_t room;
    size_t used = 0;

    Text(char* buffer, size_t size) : out(buffer), room(size) { out[0] = 0; }
    void Add(const char* text, size_t n) {
        if (used + 1 >= room) return;
        if (n > room - 1 - used) n = room - 1 - used;
        memcpy(out + used, text, n);
        used += n;
        out[used] = 0;
    }
    void Add(const char* text) { Add(text, strlen(text)); }
};

constexpr int kMostValues = 12;
constexpr size_t kValueBytes = 2 * kDetailBytes;

// A detail's values, each formatted by its own conversion, and the
// literal text between them.
struct Values {
    int count = 0;
    char english[kMostValues][kValueBytes];
    bool text[kMostValues];  // a %s value, which the table may render
};

// Formats every conversion of `format` on its own, taking the values from
// `args` by the conversion's type; the English detail is the literal text
// with these in place. False for a format this does not know (it is then
// written as vsnprintf writes it, with no Japanese of its own).
bool TakeValues(const char* format, va_list args, Values* v, Text* english) {
    for (const char* f = format; *f;) {
        if (*f != '%') {
            const char* next = strchr(f, '%');
            const size_t n = next ? static_cast<size_t>(next - f) : strlen(f);
            english->Add(f, n);
            f += n;
            continue;
        }
        if (f[1] == '%') {
            english->Add("%", 1);
            f += 2;
            continue;
        }
        // %[flags][width][.precision][length]conversion; a '*' takes an int.
        char spec[32];
        size_t s = 0;
        auto put = [&](char c) {
            if (s + 1 < sizeof spec) spec[s++] = c;
        };
        put(*f++);
        while (*f && strchr("-+ #0'", *f)) put(*f++);
        auto number = [&] {
            if (*f == '*') {
                char digits[16];
                snprintf(digits, sizeof digits, "%d", va_arg(args, int));
                for (const char* d = digits; *d; ++d) put(*d);
                ++f;
                return;
            }
            while (*f >= '0' && *f <= '9') put(*f++);
        };
        number();
        if (*f == '.') {
            put(*f++);
            number();
        }
        int longs = 0;
        char length = 0;
        while (*f && strchr("hlLqjzt", *f)) {
            length = *f;
            if (*f == 'l') ++longs;
            put(*f++);
        }
        const char conversion = *f;
        if (!conversion || v->count == kMostValues) return false;
        put(*f++);
        spec[s] = 0;
        char* out = v->english[v->count];
        v->text[v->count] = conversion == 's';
        switch (conversion) {
        case 'd':
        case 'i':
            if (longs >= 2 || length == 'q' || length == 'L') snprintf(out, kValueBytes, spec, va_arg(args, long long));
            else if (longs == 1 || length == 'z' || length == 't' || length == 'j')
                snprintf(out, kValueBytes, spec, va_arg(args, long));
            else snprintf(out, kValueBytes, spec, va_arg(args, int));
            break;
        case 'u':
        case 'x':
        case 'X':
        case 'o':
            if (longs >= 2 || length == 'q' || length == 'L')
                snprintf(out, kValueBytes, spec, va_arg(args, unsigned long long));
            else if (longs == 1 || length == 'z' || length == 't' || length == 'j')
                snprintf(out, kValueBytes, spec, va_arg(args, unsigned long));
            else snprintf(out, kValueBytes, spec, va_arg(args, unsigned));
            break;
        case 'c': snprintf(out, kValueBytes, spec, va_arg(args, int)); break;
        case 's': {
            const char* text = va_arg(args, const char*);
            snprintf(out, kValueBytes, spec, text ? text : "(null)");
            break;
        }
        case 'p': snprintf(out, kValueBytes, spec, va_arg(args, void*)); break;
        case 'f':
        case 'F':
        case 'e':
        case 'E':
        case 'g':
        case 'G':
        case 'a':
        case 'A':
            if (length == 'L') snprintf(out, kValueBytes, spec, va_arg(args, long double));
            else snprintf(out, kValueBytes, spec, va_arg(args, double));
            break;
        default: return false;
        }
        english->Add(out);
        ++v->count;
    }
    return true;
}

// Writes the Japanese rendering `japanese` with the values in place of
// {1}, {2}, ...; a %s value the table renders is written in Japanese.
void FillJapanese(const char* japanese, const Values& v, Text* out) {
    for (const char* j = japanese; *j;) {
        if (j[0] == '{' && j[1] >= '1' && j[1] <= '9') {
            int index = j[1] - '0';
            const char* close = j + 2;
            if (*close >= '0' && *close <= '9') index = index * 10 + (*close++ - '0');
            if (*close == '}' && index <= v.count) {
                const char* value = v.english[index - 1];
                const char* rendered = v.text[index - 1] ? codec_detail_japanese(value) : nullptr;
                out->Add(rendered ? rendered : value);
                j = close + 1;
                continue;
            }
        }
        out->Add(j, 1);
        ++j;
    }
}

// Formats a detail in both languages. Without a rendering in the table the
// Japanese detail is the English one.
void FormatDetail(const char* format, va_list args, char* english, size_t english_room, char* japanese,
                  size_t japanese_room) {
    Values values;
    Text en(english, english_room);
    va_list copy;
    va_copy(copy, args);
    const bool taken = TakeValues(format, copy, &values, &en);
    va_end(copy);
    if (!taken) {
        vsnprintf(english, english_room, format, args);
        CopyText(japanese, japanese_room, english);
        return;
    }
    const char* rendering = codec_detail_japanese(format);
    if (!rendering) {
        CopyText(japanese, japanese_room, english);
        return;
    }
    Text ja(japanese, japanese_room);
    FillJapanese(rendering, values, &ja);
}

}  // namespace

CodecReasonRegistrar::CodecReasonRegistrar(const CodecReason* reason) { Registry().push_back(reason); }

const CodecReason* const* codec_reasons(size_t* count) {
    if (count) *count = Registry().size();
    return Registry().data();
}

void codec_refuse(const CodecReason& reason, const char* detail) {
    if (t_reason) return;
    t_reason = &reason;
    CopyText(t_detail, sizeof t_detail, detail);
    const char* rendering = detail ? codec_detail_japanese(detail) : nullptr;
    CopyText(t_japanese, sizeof t_japanese, rendering ? rendering : detail);
}

bool codec_refusef(const CodecReason& reason, const char* format, ...) {
    if (t_reason) return false;
    // Room beyond what is kept, so that the copy trims a long one at a
    // character boundary.
    char english[2 * kDetailBytes];
    char japanese[2 * kJapaneseBytes];
    va_list args;
    va_start(args, format);
    FormatDetail(format, args, english, sizeof english, japanese, sizeof japanese);
    va_end(args);
    t_reason = &reason;
    CopyText(t_detail, sizeof t_detail, english);
    CopyText(t_japanese, sizeof t_japanese, japanese);
    return false;
}

void codec_refuse_library(const CodecReason& reason, const char* library, const char* message) {
    if (t_reason) return;
    char labelled[2 * kDetailBytes];
    snprintf(labelled, sizeof labelled, "%s: %s", library, message ? message : "");
    t_reason = &reason;
    CopyText(t_detail, sizeof t_detail, labelled);
    CopyText(t_japanese, sizeof t_japanese, labelled);
}

void codec_refusal_prefix(const char* format, ...) {
    if (!t_reason) return;
    char english[2 * kDetailBytes];
    char japanese[2 * kJapaneseBytes];
    va_list args;
    va_start(args, format);
    FormatDetail(format, args, english, sizeof english, japanese, sizeof japanese);
    va_end(args);
    char joined[2 * kJapaneseBytes];
    if (t_detail[0]) {
        snprintf(joined, sizeof joined, "%s: %s", english, t_detail);
        CopyText(t_detail, sizeof t_detail, joined);
        snprintf(joined, sizeof joined, "%s：%s", japanese, t_japanese);
        CopyText(t_japanese, sizeof t_japanese, joined);
    } else {
        CopyText(t_detail, sizeof t_detail, english);
        CopyText(t_japanese, sizeof t_japanese, japanese);
    }
}

void codec_refusal_clear() {
    t_reason = nullptr;
    t_detail[0] = 0;
    t_japanese[0] = 0;
}

const CodecReason* codec_refusal() { return t_reason; }

const char* codec_refusal_detail() { return t_detail; }

const char* codec_refusal_detail_japanese() { return t_japanese; }

KV_CODEC_REASON(kCodecReasonMissing, kCodecOpenUnreadable, "file.unreadable",
                L"ファイルがないか、読み込みが許可されていません",
                L"The file does not exist, is a folder, or may not be read");
KV_CODEC_REASON(kCodecReasonUnknownKind, kCodecOpenUnsupported, "file.extension",
                L"この拡張子のファイルは開けません",
                L"Files of this extension are not opened");
KV_CODEC_REASON(kCodecReasonOtherContents, kCodecOpenUnsupported, "file.contents",
                L"ファイルの中身が拡張子の示す形式ではありません",
                L"The contents are not of the format the extension names");
KV_CODEC_REASON(kCodecReasonEmpty, kCodecOpenDamaged, "file.empty",
                L"ファイルが空です（0バイト）",
                L"The file is empty (0 bytes)");
KV_CODEC_REASON(kCodecReasonDamaged, kCodecOpenDamaged, "file.damaged",
                L"ファイルの構造が壊れているか、途中で切れています",
                L"The file's structure is broken or cut short");
KV_CODEC_REASON(kCodecReasonNoMemory, kCodecOpenNoMemory, "file.memory",
                L"メモリーが足りません",
                L"Not enough memory");
