// A movie whose pictures change size within its one track: two libx264
// streams of four frames (96 x 64, then 128 x 96) with their parameter sets
// in-band, joined as raw H.264 and muxed by ffmpeg as they are. Frames 5 to
// 8 cannot be read; their reader says why.
#pragma once

#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "support/testsupport.h"

namespace kvapptest {

// What the app says of those frames, with the sizes at fault.
inline const wchar_t* const kSizeChangeEnglish =
    L"The movie's pictures change size within the track (a picture of 128 x 96 in a movie of 96 x 64)";
inline const wchar_t* const kSizeChangeJapanese =
    L"動画の途中で画像の大きさが変わっています（96 x 64 の動画に 128 x 96 の画像）";

// The movie `name` in `dir`; "" (and a failure) when ffmpeg cannot make it.
inline std::string SizeChangingMovie(const kvtest::TempDir& dir, const std::string& name) {
    auto ffmpeg = [](std::vector<std::string> args) {
        args.insert(args.begin(), {"ffmpeg", "-v", "error", "-nostdin", "-y"});
        return kvtest::RunArgv(args) == 0;
    };
    const std::string a = dir.file("a.h264"), b = dir.file("b.h264"), joined = dir.file("ab.h264");
    const std::string movie = dir.file(name);
    bool ok = true;
    for (const auto& [size, out] : {std::pair<std::string, std::string>{"96x64", a}, {"128x96", b}})
        ok = ok && ffmpeg({"-f", "lavfi", "-i", "testsrc2=rate=25:size=96x64", "-frames:v", "4", "-s", size, "-c:v",
                           "libx264", "-bf", "0", "-pix_fmt", "yuv420p", "-x264-params", "repeat-headers=1", "-f",
                           "h264", out});
    ok = ok && kvtest::WriteFileBytes(joined, kvtest::ReadFileBytes(a) + kvtest::ReadFileBytes(b));
    ok = ok && ffmpeg({"-framerate", "25", "-f", "h264", "-i", joined, "-c", "copy", "-f", "mp4", movie});
    EXPECT_TRUE(ok) << "ffmpeg (with libx264) could not make " << movie;
    return ok ? movie : std::string();
}

// The movie "grows.mp4" in `dir`, and an identical copy "grows-damaged.mp4"
// to damage after its open; both "" when ffmpeg cannot make it.
inline std::pair<std::string, std::string> SizeChangingMovieAndCopy(const kvtest::TempDir& dir) {
    const std::string movie = SizeChangingMovie(dir, "grows.mp4");
    if (movie.empty()) return {};
    const std::string copy = dir.file("grows-damaged.mp4");
    EXPECT_TRUE(kvtest::WriteFileBytes(copy, kvtest::ReadFileBytes(movie))) << copy;
    return {movie, copy};
}

// Writes `bytes` over the file at `offset`, in place.
inline void Overwrite(const std::string& path, uint64_t offset, const std::string& bytes) {
    const int fd = open(path.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0) << path;
    ASSERT_EQ(pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset)), static_cast<ssize_t>(bytes.size()));
    close(fd);
}

}  // namespace kvapptest
