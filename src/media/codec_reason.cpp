// The list of reasons and this thread's record of the refusal in progress.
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

thread_local const CodecReason* t_reason = nullptr;
thread_local char t_detail[kDetailBytes] = {};

void CopyDetail(char* to, const char* from) {
    to[0] = 0;
    if (!from) return;
    size_t n = strnlen(from, kDetailBytes - 1);
    // Never cut a UTF-8 sequence in two.
    while (n > 0 && n < strlen(from) && (static_cast<unsigned char>(from[n]) & 0xC0) == 0x80) --n;
    memcpy(to, from, n);
    to[n] = 0;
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
    CopyDetail(t_detail, detail);
}

bool codec_refusef(const CodecReason& reason, const char* format, ...) {
    // Room beyond what is kept, so codec_refuse trims a long one at a
    // character boundary.
    char detail[2 * kDetailBytes];
    va_list args;
    va_start(args, format);
    vsnprintf(detail, sizeof detail, format, args);
    va_end(args);
    codec_refuse(reason, detail);
    return false;
}

void codec_refusal_clear() {
    t_reason = nullptr;
    t_detail[0] = 0;
}

const CodecReason* codec_refusal() { return t_reason; }

const char* codec_refusal_detail() { return t_detail; }

KV_CODEC_REASON(kCodecReasonMissing, kCodecOpenUnreadable, "file.unreadable",
                L"ファイルがないか、読み込みが許可されていません",
                L"The file does not exist, is a folder, or may not be read");
KV_CODEC_REASON(kCodecReasonUnknownKind, kCodecOpenUnsupported, "file.extension",
                L"この拡張子のファイルは開けません",
                L"Files of this extension are not opened");
KV_CODEC_REASON(kCodecReasonOtherContents, kCodecOpenUnsupported, "file.contents",
                L"ファイルの中身が拡張子の示す形式ではありません",
                L"The contents are not of the format the extension names");
KV_CODEC_REASON(kCodecReasonDamaged, kCodecOpenDamaged, "file.damaged",
                L"ファイルの構造が壊れているか、途中で切れています",
                L"The file's structure is broken or cut short");
KV_CODEC_REASON(kCodecReasonNoMemory, kCodecOpenNoMemory, "file.memory",
                L"メモリが足りません",
                L"Not enough memory");
