// The program run as a user runs it, under X: its path; waiting for its
// windows, their titles and pixels, and its end, comes from x11_wait.h.
#pragma once

#include <string>

#include "support/testsupport.h"
#include "support/x11_client.h"
#include "support/x11_wait.h"

namespace kvx11 {

inline std::string Program() { return std::string(KV_BINARY_DIR) + "/bin/korvane"; }

}  // namespace kvx11
