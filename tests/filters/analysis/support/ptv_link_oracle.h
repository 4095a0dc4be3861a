// The oracle of the particle-tracking tests: tracks with known identities
// made by numpy, scipy's frame-to-frame assignment linker run on the same
// detections, and the scores that compare a labelling with the truth. The
// linker tests and the filter's tests share it.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "support/testsupport.h"

namespace ptvoracle {

// Tracks from numpy: n particles over `frames` frames of side x side, born
// and dying at random, moving 2 to 8 pixels a frame, curved or straight,
// crossing or in parallel (apart on a jittered lattice); a position is
// listed while it lies `margin` or more inside the frame. Prints
// "frame particle x y".
inline const char* kMakeTracks = R"PY(
import sys, numpy as np
seed, n, frames, side, curved, crossing, margin = (int(a) for a in sys.argv[1:8])
rng = np.random.default_rng(seed)
if crossing:
    p = rng.uniform(20, side - 20, (n, 2))
else:
    g = int(np.ceil(np.sqrt(n)))
    cell = side / g
    idx = np.arange(n)
    p = np.stack([(idx % g + 0.5) * cell, (idx // g + 0.5) * cell], 1) + rng.uniform(-0.1, 0.1, (n, 2)) * cell
speed = rng.uniform(2, 8, n)
angle = rng.uniform(0, 2 * np.pi, n)
turn = rng.uniform(-0.08, 0.08, n) if curved else np.zeros(n)
if not crossing:
    # Parallel motion: every particle shares the heading, so no paths cross.
    angle[:] = angle[0]
    turn[:] = turn[0]
birth = rng.integers(-frames // 2, frames // 2, n)
life = rng.integers(2, frames + 1, n)
for f in range(frames):
    for i in range(n):
        age = f - birth[i]
        if age < 0 or age >= life[i]:
            continue
        x, y = p[i]
        if margin <= x < side - margin and margin <= y < side - margin:
            print(f, i, repr(float(x)), repr(float(y)))
    for i in range(n):
        if f - birth[i] >= 0:
            a = angle[i] + turn[i] * (f - birth[i])
            p[i] += speed[i] * np.array([np.cos(a), np.sin(a)])
)PY";

// scipy's linker: each frame's detections assigned to the frame before's
// within radius r (argv[1]) at the least total squared distance; the rest
// start new labels. Reads "frame particle x y", prints "frame particle label".
inline const char* kScipyLinker = R"PY(
import sys, numpy as np
from scipy.optimize import linear_sum_assignment
r = float(sys.argv[1])
frames = {}
for line in sys.stdin:
    f, k, x, y = line.split()
    frames.setdefault(int(f), []).append((int(k), float(x), float(y)))
count = max(frames) + 1 if frames else 0
nxt, prev, prevlab = 0, [], []
for f in range(count):
    cur = frames.get(f, [])
    lab = [-1] * len(cur)
    if prev and cur:
        a = np.array([[q[1], q[2]] for q in prev]); b = np.array([[q[1], q[2]] for q in cur])
        d = np.hypot(a[:, None, 0] - b[None, :, 0], a[:, None, 1] - b[None, :, 1])
        big = 1e9
        cost = np.where(d <= r, d * d, big)
        ri, ci = linear_sum_assignment(cost)
        for u, v in zip(ri, ci):
            if cost[u, v] < big:
                lab[v] = prevlab[u]
    for k in range(len(cur)):
        if lab[k] < 0:
            lab[k] = nxt; nxt += 1
        print(f, cur[k][0], lab[k])
    prev, prevlab = cur, lab
)PY";

// A position of a true track.
struct TruePoint {
    int32_t frame, truth;
    double x, y;
};

struct Tracks {
    int32_t seed, n, frames, side, curved, crossing, margin;
};

// The tracks' positions, frame by frame (empty, with a failure, when numpy
// could not make them).
inline std::vector<TruePoint> MakeTracks(const Tracks& t) {
    std::string text;
    const int rc = kvtest::RunPython(kMakeTracks,
                                     {std::to_string(t.seed), std::to_string(t.n), std::to_string(t.frames), std::to_string(t.side),
                                      std::to_string(t.curved), std::to_string(t.crossing), std::to_string(t.margin)},
                                     &text);
    EXPECT_EQ(rc, 0) << "numpy's tracks: " << text;
    std::vector<TruePoint> points;
    std::istringstream in(text);
    TruePoint p{};
    while (in >> p.frame >> p.truth >> p.x >> p.y) points.push_back(p);
    return points;
}

// scipy's labels of the detections, (frame, truth) -> label, linked within
// `radius`; the script and its input are written into `dir`.
inline std::map<std::pair<int32_t, int32_t>, int32_t> ScipyLabels(const kvtest::TempDir& dir, const std::vector<TruePoint>& detections,
                                                                  double radius) {
    std::string input;
    for (const TruePoint& d : detections) {
        char line[128];
        std::snprintf(line, sizeof line, "%d %d %.17g %.17g\n", d.frame, d.truth, d.x, d.y);
        input += line;
    }
    const std::string script = dir.file("scipy_link.py"), inPath = dir.file("detections.txt");
    std::map<std::pair<int32_t, int32_t>, int32_t> labels;
    if (!kvtest::WriteFileBytes(script, kScipyLinker) || !kvtest::WriteFileBytes(inPath, input)) {
        ADD_FAILURE() << "cannot write scipy's linker or its input into " << dir.path();
        return labels;
    }
    char r[32];
    std::snprintf(r, sizeof r, "%.17g", radius);
    std::string linked;
    const int rc = kvtest::RunCommand(kvtest::ShellQuote(kvtest::DebianPython()) + " " + kvtest::ShellQuote(script) + " " + r + " < " +
                                          kvtest::ShellQuote(inPath),
                                      &linked);
    EXPECT_EQ(rc, 0) << "scipy's linker: " << linked;
    std::istringstream lin(linked);
    int32_t f = 0, truth = 0, label = 0;
    while (lin >> f >> truth >> label) labels[{f, truth}] = label;
    return labels;
}

// Scores of a labelling ((frame, truth) -> label): links joining
// consecutive frames under one label that belong to one true track
// (correct), and true links found: links of a true track of 4 positions or
// more whose both ends were detected and carry one label.
struct Score {
    double correct = 1, found = 1;
    int32_t links = 0, trueLinks = 0;
};

// trueLength: positions of each true track; detected: the (frame, truth)
// pairs detected. With onlyLong, labels of fewer than 4 frames are left out
// (the assignment linker keeps every label, the tracker only those).
inline Score ScoreLinks(const std::map<std::pair<int32_t, int32_t>, int32_t>& labels, const std::map<int32_t, int32_t>& trueLength,
                        const std::set<std::pair<int32_t, int32_t>>& detected, bool onlyLong) {
    std::map<int32_t, int32_t> labelLength;
    for (const auto& kv : labels) ++labelLength[kv.second];
    std::map<std::pair<int32_t, int32_t>, int32_t> truthOf;  // (frame, label) -> truth
    std::map<std::pair<int32_t, int32_t>, int32_t> labelOf;  // (frame, truth) -> label
    for (const auto& kv : labels) {
        if (onlyLong && labelLength[kv.second] < 4) continue;
        labelOf[kv.first] = kv.second;
        truthOf[{kv.first.first, kv.second}] = kv.first.second;
    }
    Score s;
    int32_t good = 0, hit = 0;
    for (const auto& kv : truthOf) {
        const auto next = truthOf.find({kv.first.first + 1, kv.first.second});
        if (next == truthOf.end()) continue;
        ++s.links;
        good += next->second == kv.second;
    }
    for (const auto& d : detected) {
        if (trueLength.at(d.second) < 4 || !detected.count({d.first + 1, d.second})) continue;
        ++s.trueLinks;
        const auto a = labelOf.find(d), b = labelOf.find({d.first + 1, d.second});
        hit += a != labelOf.end() && b != labelOf.end() && a->second == b->second;
    }
    if (s.links) s.correct = static_cast<double>(good) / s.links;
    if (s.trueLinks) s.found = static_cast<double>(hit) / s.trueLinks;
    return s;
}

}  // namespace ptvoracle
