// The reference of the sub-pixel refinement, written step by step: the
// recursive quadrant search over (x0, y0)-(x1, y1) with its tie rules, on
// whatever score the caller gives (lower is better, negative: no score).
// The template matcher's tests and the PIV job's tests share it.
#pragma once

namespace ktest {

// score(x, y): the score at a fractional position. Fills the best position
// and its score.
template <class Score>
void QuadrantRefine(const Score& score, double x0, double y0, double x1, double y1, double step, double* ox, double* oy, double* os) {
    const double cx = (x0 + x1) * 0.5, cy = (y0 + y1) * 0.5;
    const double sc = score(cx, cy);
    *ox = cx;
    *oy = cy;
    *os = sc;
    if (sc <= 0.0) return;
    const double gx[3] = {x0, cx, x1}, gy[3] = {y0, cy, y1};
    double ps[9];
    for (int p = 0; p < 9; ++p) ps[p] = p == 4 ? sc : score(gx[p % 3], gy[p / 3]);
    // The quadrant whose three scored corners (the centre aside) sum least.
    static constexpr int kQuad[4][4] = {{0, 1, 3, 4}, {1, 2, 4, 5}, {3, 4, 6, 7}, {4, 5, 7, 8}};
    int chosen = -1;
    double chosenSum = 0;
    for (int q = 0; q < 4; ++q) {
        double sum = 0;
        bool valid = true;
        for (int p : kQuad[q])
            if (p != 4) {
                valid = valid && ps[p] >= 0;
                sum += ps[p];
            }
        if (valid && (chosen < 0 || sum < chosenSum)) {
            chosen = q;
            chosenSum = sum;
        }
    }
    if (chosen < 0) return;
    const int* quad = kQuad[chosen];
    if (x1 - x0 > step) {
        // Into the quadrant; then the nine points beat its result when
        // lower, or equal and nearer the centre in the order of the grid.
        double rx, ry, rs;
        QuadrantRefine(score, gx[quad[0] % 3], gy[quad[0] / 3], gx[quad[3] % 3], gy[quad[3] / 3], step, &rx, &ry, &rs);
        int rank = 0;
        if (rs >= 0 && rs < sc) {
            *ox = rx;
            *oy = ry;
            *os = rs;
            rank = 5;
        }
        for (int p = 0; p < 9; ++p) {
            const int rk = p < 4 ? 4 - p : p - 4;
            if (ps[p] >= 0 && (ps[p] < *os || (ps[p] == *os && rk < rank))) {
                *ox = gx[p % 3];
                *oy = gy[p / 3];
                *os = ps[p];
                rank = rk;
            }
        }
        return;
    }
    int best = quad[0];
    for (int k = 1; k < 4; ++k)
        if (ps[quad[k]] < ps[best]) best = quad[k];
    *ox = gx[best % 3];
    *oy = gy[best / 3];
    *os = ps[best];
}

}  // namespace ktest
