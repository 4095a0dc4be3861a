/*
 * Builds the kernel tests' inputs: deterministic noise, random blobs and images from raw values,
 * and reads pixel blocks back as bytes or typed values. It also runs numpy oracle scripts through
 * Debian's python and keeps each answer in an on-disk cache. The cache key covers the python and
 * package versions, the script and the inputs, so a rerun reads the stored answer instead of
 * starting python again. The pool helpers change process-wide pool state: WithOneAndAllThreads
 * sets one thread, then the processor count, and holds ShareAllWork only around the second call.
 */
#include "kernel_test_util.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string_view>

#include "image/pool.h"
#include "support/testsupport.h"

namespace ktest {

const int32_t kAllFormats[9] = {kImgGray8, kImgGray16, kImgGray32, kImgRgb8, kImgRgb16, kImgRgb32, kImgXyz, kImgHsv16, kImgCmyk8};

bool MakeNoise(CImgBuff& image, int32_t w, int32_t h, int32_t format, uint32_t seed) {
    if (!image.buffer->Create(w, h, format)) return false;
    std::mt19937 rng(seed);
    C_ImgBuff& b = *image.buffer;
    // The byte count is formed in 64 bits so that large w * h * bytes-per-pixel products cannot
    // overflow 32-bit ints.
    const uint64_t bytes = static_cast<uint64_t>(w) * h * b.BytesPerPixel();
    // XYZ pixels are filled as doubles in [0, 1.1), bytes / 8 of them; every other format is
    // filled byte by byte.
    if (format == kImgXyz) {
        std::uniform_real_distribution<double> d(0.0, 1.1);
        double* p = reinterpret_cast<double*>(b.pixels);
        for (uint64_t i = 0; i < bytes / 8; ++i) p[i] = d(rng);
    } else {
        // Keeps the top 8 bits of each 32-bit draw.
        for (uint64_t i = 0; i < bytes; ++i) b.pixels[i] = static_cast<uint8_t>(rng() >> 24);
    }
    return true;
}

bool MakeBlobs(CImgBuff& image, int32_t w, int32_t h, uint32_t seed, double noise, uint8_t object) {
    if (!image.buffer->Create(w, h, kImgGray8)) return false;
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> u(0, 1);
    uint8_t* p = image.buffer->pixels;
    // One shape per 150 pixels, so a 30 x 30 image gets 6 and an image under 150 pixels gets none.
    // Radii lie in [1, 8). About 30% of shapes get an inner radius of r / 2 and become rings; the
    // rest use -1, so every d passes `d > inner` and the shape is a disc.
    for (int k = 0; k < w * h / 150; ++k) {
        const double cx = u(rng) * w, cy = u(rng) * h, r = 1 + u(rng) * 7, inner = u(rng) < 0.3 ? r * 0.5 : -1;
        // The shape's bounding box, with a one-pixel margin, clipped to the image.
        for (int y = std::max(0, int(cy - r - 1)); y < std::min(h, int(cy + r + 2)); ++y)
            for (int x = std::max(0, int(cx - r - 1)); x < std::min(w, int(cx + r + 2)); ++x) {
                const double d = std::hypot(x - cx, y - cy);
                if (d <= r && d > inner) p[static_cast<size_t>(y) * w + x] = object;
            }
    }
    // Each pixel flips with probability `noise`: object pixels become 0, any other value becomes
    // `object`.
    for (int64_t i = 0; i < int64_t(w) * h; ++i)
        if (u(rng) < noise) p[i] = p[i] ? 0 : object;
    return true;
}

template <class T>
bool MakeFrom(CImgBuff& image, int32_t w, int32_t h, int32_t format, const std::vector<T>& values) {
    if (!image.buffer->Create(w, h, format)) return false;
    const uint64_t bytes = static_cast<uint64_t>(w) * h * image.buffer->BytesPerPixel();
    // On a size mismatch this returns false, but the image has already been created with the new
    // size.
    if (values.size() * sizeof(T) != bytes) return false;
    std::memcpy(image.buffer->pixels, values.data(), bytes);
    return true;
}
// Explicit instantiations let the header's template declarations link for these four sample types.
template bool MakeFrom<uint8_t>(CImgBuff&, int32_t, int32_t, int32_t, const std::vector<uint8_t>&);
template bool MakeFrom<uint16_t>(CImgBuff&, int32_t, int32_t, int32_t, const std::vector<uint16_t>&);
template bool MakeFrom<uint32_t>(CImgBuff&, int32_t, int32_t, int32_t, const std::vector<uint32_t>&);
template bool MakeFrom<double>(CImgBuff&, int32_t, int32_t, int32_t, const std::vector<double>&);

std::string Block(const CImgBuff& image) {
    const C_ImgBuff& b = *image.buffer;
    if (!b.pixels) return {};
    return std::string(reinterpret_cast<const char*>(b.pixels), static_cast<size_t>(b.width) * b.height * b.BytesPerPixel());
}

template <class T>
std::vector<T> Values(const CImgBuff& image) {
    const std::string bytes = Block(image);
    // Trailing bytes that do not fill a whole T are dropped.
    std::vector<T> v(bytes.size() / sizeof(T));
    std::memcpy(v.data(), bytes.data(), v.size() * sizeof(T));
    return v;
}
template std::vector<uint8_t> Values<uint8_t>(const CImgBuff&);
template std::vector<uint16_t> Values<uint16_t>(const CImgBuff&);
template std::vector<uint32_t> Values<uint32_t>(const CImgBuff&);
template std::vector<double> Values<double>(const CImgBuff&);

namespace {

// One FNV-1a pass over the bytes; the caller supplies the starting value.
uint64_t Fnv1a(uint64_t h, std::string_view bytes) {
    for (unsigned char c : bytes) h = (h ^ c) * 0x100000001b3ull;
    return h;
}

// The python and the packages the scripts import, as names, sizes and
// times: an upgrade of any of them gives every script a new key.
std::string OracleVersions() {
    std::string v = kvtest::DebianPython();
    std::error_code ec;
    const std::filesystem::path packages = "/usr/lib/python3/dist-packages";
    std::vector<std::string> seen;
    // If the directory is missing, `ec` makes the loop end at once instead of throwing.
    for (const auto& e : std::filesystem::directory_iterator(packages, ec)) {
        const std::string name = e.path().filename().string();
        for (const char* p : {"numpy", "cv2", "scipy"})
            if (name.rfind(p, 0) == 0) {
                std::error_code tec;
                const auto t = std::filesystem::last_write_time(e.path(), tec);
                seen.push_back(name + "@" + std::to_string(t.time_since_epoch().count()));
            }
    }
    // Sorting makes the key independent of directory order.
    std::sort(seen.begin(), seen.end());
    for (const std::string& s : seen) v += "\n" + s;
    return v;
}

// Where an oracle's answer for these exact script and inputs is kept, or
// "" with KV_ORACLE_CACHE=0. The answer is a function of them alone, so the
// capped-level reruns of a program (and later runs) read what the first
// run's python wrote instead of starting python again for the same bytes.
std::string CachedAnswerPath(const std::string& script, const std::vector<std::string>& inputs) {
    const char* env = std::getenv("KV_ORACLE_CACHE");
    if (env && std::string(env) == "0") return "";
    // Computed once per process and shared by every later lookup.
    static const std::string versions = OracleVersions();
    std::string material = versions + '\0' + script;
    // Each input gets a length prefix and NUL separators. Without them, inputs "ab", "c" and "a",
    // "bc" would give the same material.
    for (const std::string& in : inputs) material += '\0' + std::to_string(in.size()) + '\0' + in;
    const uint64_t a = Fnv1a(0xcbf29ce484222325ull, material);
    const uint64_t b = std::hash<std::string_view>{}(material);
    // The two 64-bit hashes print as 32 hex digits; with the NUL that needs 33 of the 40 bytes.
    char key[40];
    std::snprintf(key, sizeof key, "%016llx%016llx", static_cast<unsigned long long>(a), static_cast<unsigned long long>(b));
    return kvtest::CacheDir("numpy") + "/" + key + ".out";
}

}  // namespace

std::string RunNumpy(const std::string& script, const std::vector<std::string>& inputs) {
    const std::string cached = CachedAnswerPath(script, inputs);
    // On a cache hit, no inputs are written and python is not started.
    if (!cached.empty() && std::filesystem::is_regular_file(cached)) return kvtest::ReadFileBytes(cached);
    kvtest::TempDir dir("kernels");
    std::vector<std::string> args;
    // The inputs are written as in0.raw, in1.raw and so on; the output path goes last, which is
    // what the scripts read as sys.argv[-1].
    for (size_t i = 0; i < inputs.size(); ++i) {
        args.push_back(dir.file("in" + std::to_string(i) + ".raw"));
        EXPECT_TRUE(kvtest::WriteFileBytes(args.back(), inputs[i]));
    }
    args.push_back(dir.file("out.raw"));
    std::string out;
    const int rc = kvtest::RunPython("import sys\nimport numpy as np\n" + script, args, &out);
    EXPECT_EQ(rc, 0) << out;
    const std::string answer = kvtest::ReadFileBytes(args.back());
    // The answer is cached only when python returned 0 and wrote its output file. It goes under a
    // temporary name first and is then handed to CachePublish for the final path.
    if (rc == 0 && !cached.empty() && std::filesystem::is_regular_file(args.back())) {
        const std::string part = kvtest::CacheTemporaryName(cached);
        if (kvtest::WriteFileBytes(part, answer)) kvtest::CachePublish(part, cached);
    }
    return answer;
}

ShareAllWork::ShareAllWork() { PoolShareAllWorkForTesting(true); }
ShareAllWork::~ShareAllWork() { PoolShareAllWorkForTesting(false); }

void WithOneAndAllThreads(const std::function<void()>& one, const std::function<void()>& all) {
    // The processor count is read before the thread count changes. A failed ASSERT returns from
    // this function, so the later callbacks do not run.
    const uint64_t p = PoolGetProcessorCount();
    ASSERT_EQ(PoolSetThreadCount(1), 1);
    one();
    ASSERT_EQ(PoolSetThreadCount(p), 1);
    // Work sharing is switched on only for `all`. It is switched off again when `shared` goes out
    // of scope.
    const ShareAllWork shared;
    all();
}

void ExpectConcatenated(const std::vector<std::string>& results, const std::string& expected) {
    size_t at = 0;
    // Each result is compared with the next slice of `expected` of its own length. For example,
    // "ab" and "cde" against "abcdef" both match, but `at` ends at 5 and the final check fails
    // against 6.
    for (size_t i = 0; i < results.size(); ++i) {
        EXPECT_EQ(results[i], expected.substr(at, results[i].size())) << "case " << i;
        at += results[i].size();
    }
    EXPECT_EQ(at, expected.size());
}

}  // namespace ktest
