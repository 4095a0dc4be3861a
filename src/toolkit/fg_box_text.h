// How wide a line of a box's text may be before the box wraps it.
#pragma once

#include <cstdint>

// Three quarters of the desktop less a box's margins, and no less than 176
// pixels, so that a long path or reason never makes a box wider than the
// screen; 0 (no wrap) when the desktop's size is unknown.
int32_t FgBoxTextRoom();
