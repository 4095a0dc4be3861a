// Rows per vector level: a benchmark program runs itself again once for
// each level the processor has from AVX2 up (KV_SIMD capping ours), with
// OpenCV capped alike. Both caps must be in the environment before either
// library starts (OpenCV reads OPENCV_CPU_DISABLE once, at load), hence a
// program of its own per level rather than a cap set in the run.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "image/simd_level.h"

namespace kvbench {

// OpenCV's names of what it dispatches to above AVX2 (this OpenCV build
// dispatches to AVX512_SKX only; it warns about a name it does not know).
inline const char* OpenCvDisabledAbove(int32_t level) { return level >= kImgSimdAvx512 ? "" : "AVX512-SKX"; }

// In the first program: runs it once per level, best first, and returns
// true (the caller then exits with the status in *status). In a program so
// started, or on a processor without AVX2: returns false, and the caller
// runs its benchmarks. KV_SIMD set by the caller picks that one level only
// (a level below AVX2 runs in this program, OpenCV uncapped).
inline bool RunPerLevel(char** argv, int* status) {
    if (std::getenv("KV_BENCH_LEVEL")) return false;
    const char* fixed = std::getenv("KV_SIMD");
    const int32_t only = fixed && fixed[0] ? ImgSimdParse(fixed) : -1;
    if (ImgSimdProcessor() < kImgSimdAvx2 || (only >= 0 && (only < kImgSimdAvx2 || only > ImgSimdProcessor()))) return false;
    *status = 0;
    for (int32_t level = ImgSimdProcessor(); level >= kImgSimdAvx2; --level) {
        if (only >= 0 && only != level) continue;
        std::printf("\n==== vector level %s (KV_SIMD=%s, OPENCV_CPU_DISABLE=%s)\n", ImgSimdName(level), ImgSimdName(level),
                    OpenCvDisabledAbove(level));
        std::fflush(stdout);
        const pid_t child = fork();
        if (child == 0) {
            setenv("KV_BENCH_LEVEL", ImgSimdName(level), 1);
            setenv("KV_SIMD", ImgSimdName(level), 1);
            setenv("OPENCV_CPU_DISABLE", OpenCvDisabledAbove(level), 1);
            execv("/proc/self/exe", argv);
            std::perror("exec");
            _exit(127);
        }
        int result = 0;
        if (child < 0 || waitpid(child, &result, 0) < 0 || !WIFEXITED(result) || WEXITSTATUS(result) != 0) *status = 1;
    }
    return true;
}

}  // namespace kvbench
