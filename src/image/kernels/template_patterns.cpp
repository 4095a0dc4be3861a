// The rotated template set of the pattern tracker: the template turned in
// 36 steps (ImgMakeRotatedTemplates), and the pool worker that matches and
// refines every entry and keeps the best (ImgMatchPatternsKernel).
#include <cmath>
#include <new>

#include "image/kernels/rotate_scale.h"
#include "image/kernels/template_match.h"
#include "image/kernels/template_score.h"
#include "image/pool.h"

namespace {

// Angle of list entry e in degrees: 0, 10, 350, 20, 340, ..., 170, 190, 180.
double EntryAngle(int32_t e) {
    // The order pairs turns either way of 0 degrees, each pair 10 degrees farther out, so entries
    // near 0 come first and 180 comes last.
    if (e == 0) return 0.0;
    if (e == kImageListEntries - 1) return 180.0;
    // Odd entries turn forward and even ones back. For example, e = 3 gives k = 2 and 20 degrees,
    // and e = 4 gives k = 2 and 340 degrees. Entry 35 would give k = 18, which is why it is
    // handled above.
    const int32_t k = (e + 1) / 2;
    return e % 2 ? 10.0 * k : 360.0 - 10.0 * k;
}

}  // namespace

ImageList* ImgMakeRotatedTemplates(const CImgBuff* source, int32_t x0, int32_t y0, int32_t x1, int32_t y1) {
    if (x0 > x1 || y0 > y1 || !MatchHasPixels(source)) return nullptr;
    const C_ImgBuff& s = *source->buffer;
    const double cx = (static_cast<double>(x0) + x1) * 0.5, cy = (static_cast<double>(y0) + y1) * 0.5;
    // r is the distance from the centre to a corner. For example, a 10 x 10 template at (0, 0) has
    // its centre at (4.5, 4.5) and r of about 6.36, so bx0 rounds to -2 and the list is refused.
    const double r = std::sqrt((cx - x0) * (cx - x0) + (cy - y0) * (cy - y0));
    // The square that holds the template in every turn about its centre.
    const double bx0 = std::round(cx - r), bx1 = std::round(cx + r), by0 = std::round(cy - r), by1 = std::round(cy + r);
    if (bx0 < 0 || by0 < 0 || bx1 >= s.width || by1 >= s.height) return nullptr;
    const int32_t sx0 = static_cast<int32_t>(bx0), sy0 = static_cast<int32_t>(by0);
    // This is the template's offset inside the square, where every turned entry is cut out.
    const int32_t ox = x0 - sx0, oy = y0 - sy0;
    const int32_t w = x1 - x0 + 1, h = y1 - y0 + 1;
    // The turning centre is taken relative to the square and truncated to whole pixels, so an
    // even-sized template turns about the pixel above and left of its true centre.
    const int32_t rcx = static_cast<int32_t>(std::trunc(cx)) - sx0, rcy = static_cast<int32_t>(std::trunc(cy)) - sy0;

    ImageList* list = new (std::nothrow) ImageList{w, h, 0, nullptr};
    if (!list) return nullptr;
    list->images = new (std::nothrow) CImgBuff[kImageListEntries];
    if (!list->images) {
        delete list;
        return nullptr;
    }
    // Every entry is made at the template's size.
    for (int32_t e = 0; e < kImageListEntries; ++e) {
        // A failure here releases only the entries counted so far.
        if (!list->images[e].buffer || !list->images[e].buffer->Create(w, h, s.format)) {
            ImgDeleteImageList(list);
            return nullptr;
        }
        ++list->count;
    }
    CImgBuff square, work;
    bool ok = source->ExtractRect(&square, sx0, sy0, static_cast<int32_t>(bx1), static_cast<int32_t>(by1)) &&
              square.ExtractRect(&list->images[0], ox, oy, ox + w - 1, oy + h - 1);
    for (int32_t e = 1; ok && e < kImageListEntries; ++e) {
        // Each turn starts from a fresh copy of the unturned square, so turns do not build on each
        // other.
        work.CopyFrom(&square);
        ok = work.buffer && work.buffer->format == s.format && ImgRotateScale(&work, rcx, rcy, EntryAngle(e), 1.0, 0, 0) &&
             work.ExtractRect(&list->images[e], ox, oy, ox + w - 1, oy + h - 1);
    }
    if (!ok) {
        ImgDeleteImageList(list);
        return nullptr;
    }
    return list;
}

int32_t ImgDeleteImageList(ImageList* list) {
    if (!list) return 0;
    if (list->images) {
        // Only the entries counted as created have their pixels freed.
        for (uint64_t i = list->count; i-- > 0;) list->images[i].FreePixels();
        delete[] list->images;
    }
    delete list;
    return 1;
}

void ImgMatchPatternsKernel(void* ctx, uint64_t first, uint64_t count) {
    MatchPatternsJob& job = *static_cast<MatchPatternsJob*>(ctx);
    if (!job.list || !job.list->images) return;
    // Values 1 to 15 become 16, while 0 and values from 16 up pass through unchanged.
    const int32_t pyramid = job.pyramid >= 1 && job.pyramid < 16 ? 16 : job.pyramid;
    bool found = false;
    uint64_t bestIndex = 0;
    double bestScore = 0.0, bestX = 0.0, bestY = 0.0;
    for (uint64_t i = first; i < first + count && i < job.list->count; ++i) {
        const CImgBuff* entry = &job.list->images[i];
        int32_t ix = 0, iy = 0;
        double local = -1.0;
        if (!ImgMatchTemplate(job.search, entry, job.rx, job.ry, job.x0, job.y0, job.x1, job.y1, &ix, &iy, job.method, job.sampling,
                              pyramid, &local, job.cancel, job.user))
            continue;
        // Without a positive step no refinement runs, so the entry yields no result.
        if (!(job.step > 0.0)) continue;
        double fx = 0, fy = 0, s = -1.0;
        // Entries are scanned in rising order and only a strictly lower score replaces the current
        // best, so ties keep the lower index.
        if (ImgRefineMatchSubpixel(job.search, entry, ix - 1.0, iy - 1.0, ix + 1.0, iy + 1.0, &fx, &fy, job.method, job.sampling, job.step,
                                   &s, job.cancel, job.user) == 1 &&
            s >= 0.0 && (!found || s < bestScore)) {
            found = true;
            bestIndex = i;
            bestScore = s;
            bestX = fx;
            bestY = fy;
        }
    }
    // A worker that found nothing never takes the lock.
    if (!found) return;
    if (job.lock) job.lock->Enter();
    // A negative shared score means no worker has merged yet. Ties go to the lower index, so the
    // result does not depend on the order in which workers finish.
    if (job.bestScore < 0.0 || job.bestScore > bestScore || (job.bestScore == bestScore && job.bestIndex > bestIndex)) {
        job.bestIndex = bestIndex;
        job.bestScore = bestScore;
        job.bestX = bestX;
        job.bestY = bestY;
    }
    if (job.lock) job.lock->Leave();
}
