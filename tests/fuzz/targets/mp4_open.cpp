// MP4 movies through the whole open: the sample tables and the first
// picture, then the check after the open to its end (every sync sample, the
// slices, the frame scan that proves recovery points), then reading every
// frame.
#include "media/codec_formats.h"
#include "media/mp4.h"
#include "support/fuzz_support.h"

namespace {
int32_t Open(codec_file* file, const char* path) {
    if (!codec_mp4_open_file(file, path, nullptr, nullptr)) return 0;
    mp4_check_wait_for_testing(file->mp4_reader, 600000);
    return 1;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    kvfuzz::OpenAndReadFrames(data, size, kCodecKindMovie, kCodecMp4, Open);
    return 0;
}
