// Records the suites that run vector code when KV_SIMD_SUITES_DIR is set
// (support/simd_suites.h): the capped-level reruns run only those.
#include "support/simd_suites.h"

namespace {

const bool g_SimdSuitesRecorded = kvtest::SimdSuiteRecorder::Install();

}  // namespace
