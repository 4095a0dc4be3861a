// The width at which message and progress boxes wrap their text.
#include "toolkit/fg_box_text.h"

#include <algorithm>

#include "platform/plat_window.h"

int32_t FgBoxTextRoom() {
    int32_t areaWidth = 0;
    if (!PlatGetUsableArea(nullptr, nullptr, &areaWidth, nullptr)) return 0;
    const int32_t most = areaWidth * 3 / 4 - 32;
    return most > 0 ? std::max(most, 176) : 0;
}
