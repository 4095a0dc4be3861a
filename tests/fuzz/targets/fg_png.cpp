// The toolkit's own PNG loader (glyph pages, icons): load, then hand the
// pixels out as RGBA as the textures take them.
#include <cstdlib>

#include "support/fuzz_support.h"
#include "toolkit/fg_png.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    CFgPngLoader png;
    if (!png.Load(kvfuzz::InputWidePath(data, size))) return 0;
    const uint64_t bytes = uint64_t{png.Width()} * png.Height() * 4;
    if (bytes == 0 || bytes > (uint64_t{256} << 20)) return 0;
    auto* rgba = static_cast<uint8_t*>(std::malloc(bytes));
    if (!rgba) return 0;
    png.CopyRgba(rgba, bytes);
    std::free(rgba);
    return 0;
}
