// Why a reader refused a file, in words the user can act on. Every refusal
// of every reader names one of these: its category (not supported, or
// damaged) and its text in both languages. Readers declare their reasons at
// file scope with KV_CODEC_REASON, which also lists them for the tests, and
// record the one that applies with codec_refuse at the place that finds it.
// A reason's detail (the value at fault) is written in English at the
// place that finds it and said in Japanese by the table of details
// (codec_detail_japanese): both are kept, formatted from the same values.
#pragma once

#include <cstddef>
#include <cstdint>

#include "media/codec.h"

struct CodecReason {
    uint32_t category;  // kCodecOpenUnsupported or kCodecOpenDamaged
    const char* key;    // stable name, "reader.what": tests and logs name the reason by it
    const wchar_t* japanese;
    const wchar_t* english;
};

// Every declared reason, in the order the program registered them.
const CodecReason* const* codec_reasons(size_t* count);

struct CodecReasonRegistrar {
    explicit CodecReasonRegistrar(const CodecReason* reason);
};

// Declares `name` (a `const CodecReason`) at namespace scope and lists it.
#define KV_CODEC_REASON(name, category, key, japanese, english) \
    const CodecReason name{category, key, japanese, english};   \
    static const CodecReasonRegistrar name##Registered_(&name)

// Records why the open in progress on this thread fails. The first reason
// recorded stands: the innermost check that finds the fault knows it best,
// and the callers that then give up record nothing of their own. `detail`
// (UTF-8, may be null) names the value at fault, e.g. "Compression 4".
void codec_refuse(const CodecReason& reason, const char* detail = nullptr);
// codec_refuse with a detail formatted as printf does. Returns false, so a
// reader's check can end in `return codec_refusef(...)`. The Japanese
// detail is the table's rendering of `format` with the same values; a %s
// value that the table also renders (a word such as "RLE8 rows") is
// rendered too, any other (a name, a number) is kept as it is.
bool codec_refusef(const CodecReason& reason, const char* format, ...) __attribute__((format(printf, 2, 3)));
// codec_refuse with a library's own message as the detail, labelled as that
// library's in both languages: "libpng: IHDR: CRC error".
void codec_refuse_library(const CodecReason& reason, const char* library, const char* message);
// Puts a formatted prefix before the recorded detail in both languages
// ("page 3: tiles of 16 x 16"); nothing when no reason is recorded.
void codec_refusal_prefix(const char* format, ...) __attribute__((format(printf, 1, 2)));

// The Japanese rendering of an English detail format (or of a word given
// as a %s value), its values written {1}, {2}, ... in the order of the
// English conversions; null when the table has none.
const char* codec_detail_japanese(const char* english);
// The table of details: `count` pairs of English and Japanese.
struct CodecDetailText {
    const char* english;
    const char* japanese;
};
const CodecDetailText* codec_detail_texts(size_t* count);

// Forgets a recorded reason: for a reader that recovers from what it found
// (a page left out, a second try that works) and goes on.
void codec_refusal_clear();

// The reason recorded on this thread since its last open began, or null,
// and its detail ("" when none).
const CodecReason* codec_refusal();
const char* codec_refusal_detail();
const char* codec_refusal_detail_japanese();

// The reason the calling thread's last failed codec_file_open or
// codec_sequence_open gave (null after a success), and its detail ("" when
// none). A refusal whose reader recorded no reason of its own gives one of
// the facade's general reasons, so a failed open always has one.
const CodecReason* codec_last_open_reason();
const char* codec_last_open_detail();
const char* codec_last_open_detail_japanese();

// The facade's general reasons.
extern const CodecReason kCodecReasonMissing;
extern const CodecReason kCodecReasonUnknownKind;
extern const CodecReason kCodecReasonOtherContents;
extern const CodecReason kCodecReasonEmpty;
extern const CodecReason kCodecReasonDamaged;
extern const CodecReason kCodecReasonNoMemory;
