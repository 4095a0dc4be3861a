// The pictures a decode keeps on its way, for reading backward and for the
// next steps forward: which samples a run keeps, and the slots of the
// reader's picture store they are copied into.
#include <cstdlib>
#include <cstring>

#include "media/mp4_read.h"

namespace {

uint64_t PictureBytes(uint64_t width, uint64_t height) {
    return width * height + 2 * ((width + 1) / 2) * ((height + 1) / 2);
}

}  // namespace

// The last pictures of a run from `first` to `target` that the slots hold
// (before any is kept, as many as the sample entry's size allows), never
// those of the edit's lead-in, which are no frames.
Mp4Keep Mp4KeepWindow(const Mp4Reader* r, uint32_t first, uint32_t target, uint32_t recovery) {
    uint64_t slots = r->picture_slots;
    if (!r->picture_of) slots = r->picture_bound / PictureBytes(r->coded_width, r->coded_height);
    if (first < r->lead_in) first = r->lead_in;
    if (first > target) return {target + 1, target, recovery, 0};
    const uint64_t run = static_cast<uint64_t>(target) - first + 1;
    const uint32_t from = static_cast<uint32_t>(static_cast<uint64_t>(target) + 1 - (slots < run ? slots : run));
    return {from, target, recovery, 0};
}

namespace {

// A stream whose pictures grow past the slots: the slots are laid out
// again for the larger size (fewer of them), dropping the pictures they
// held. False when none is left.
bool LayOutAgain(Mp4Reader* r, uint64_t bytes) {
    for (uint32_t i = 0; i < r->picture_kept; ++i) r->picture_of[r->pictures[i].sample] = 0;
    r->picture_kept = 0;
    r->picture_bytes = 0;
    const uint64_t slots = r->picture_bound / bytes;
    if (slots < r->picture_slots) r->picture_slots = static_cast<uint32_t>(slots);
    if (r->picture_slots && mp4_picture_store_lay(&r->picture_store, bytes, r->picture_slots)) return true;
    r->picture_slots = 0;
    return false;
}

}  // namespace

// A run that goes on forward from the frame in hand keeps its pictures as
// they come while slots are free; past that its first pictures (half the
// slots) stay, for a read cancelled or redirected on its way leaves them
// where the next steps forward from the scene shown find them, and the
// rest of the slots follow the run to its target, for the steps back from
// there.
Mp4Keep Mp4RunWindow(const Mp4Reader* r, uint32_t first, uint32_t target, uint32_t recovery) {
    uint64_t slots = r->picture_slots;
    if (!r->picture_of) slots = r->picture_bound / PictureBytes(r->coded_width, r->coded_height);
    if (first < r->lead_in) first = r->lead_in;
    if (first > target || slots == 0) return {target + 1, target, recovery, 0};
    const uint64_t run = static_cast<uint64_t>(target) - first + 1;
    const uint64_t lead = run <= slots ? run : (slots + 1) / 2;
    return {first, target, recovery, static_cast<uint32_t>(lead)};
}

namespace {

// A slot for the picture of `sample`: an unused one while the bound allows,
// else one whose picture lies outside the run's window (the farthest from
// its target), else the window's picture farthest from the target, when
// that is farther than this one. The window's pictures are the ones the
// next steps read, and it never spans more slots than there are, so a
// picture left from an earlier run gives way to them first, however near
// the target it lies: reading backward, those just above the target have
// been shown already. Null when the picture is not worth a slot. Slots
// are reused, never freed, so the store's memory is touched once.
Mp4Picture* PictureSlot(Mp4Reader* r, const Mp4Keep& keep, uint32_t sample, uint64_t bytes) {
    const uint32_t target = keep.target;
    auto distance = [target](uint32_t s) { return s > target ? s - target : target - s; };
    auto outside = [&keep](uint32_t s) { return s < keep.from || s > keep.target; };
    // The window's lead and the scene shown when the read began stay.
    auto stays = [&keep, r](uint32_t s) { return (s >= keep.from && s - keep.from < keep.lead) || s == r->keep_shown; };
    // Outside the window first, then by distance from the target.
    auto farther = [&](uint32_t a, uint32_t b) {
        return outside(a) != outside(b) ? outside(a) : distance(a) > distance(b);
    };
    if (!r->picture_slots || (bytes > r->picture_store.stride && !LayOutAgain(r, bytes))) return nullptr;
    const uint64_t stride = r->picture_store.stride;
    if (r->picture_kept < r->picture_slots && r->picture_bytes + stride <= r->picture_bound) {
        Mp4Picture* p = &r->pictures[r->picture_kept];
        p->bytes = mp4_picture_store_slot(&r->picture_store, r->picture_kept);
        p->capacity = stride;
        r->picture_bytes += stride;
        ++r->picture_kept;
        return p;
    }
    Mp4Picture* far = nullptr;
    for (uint32_t i = 0; i < r->picture_kept; ++i)
        if (!stays(r->pictures[i].sample) && (!far || farther(r->pictures[i].sample, far->sample)))
            far = &r->pictures[i];
    if (!far || !farther(far->sample, sample)) return nullptr;
    r->picture_of[far->sample] = 0;
    return far;
}

}  // namespace

// Before a run that keeps pictures: the slots its window's pictures will
// newly take (the unused ones come first, as PictureSlot gives them) are
// touched ahead of the run on the store's thread, while the decoder works
// its way to them. Before the first picture the slots are counted from
// the sample entry's size, as the window was.
void Mp4KeepAhead(Mp4Reader* r, const Mp4Keep& keep) {
    if (keep.from > keep.target) return;
    const bool laid = r->picture_of != nullptr;
    const uint64_t stride = laid ? r->picture_store.stride : PictureBytes(r->coded_width, r->coded_height);
    if (stride == 0) return;
    uint64_t slots = laid ? r->picture_slots : r->picture_bound / stride;
    if (slots > r->sample_count) slots = r->sample_count;
    const uint64_t used = laid ? r->picture_kept : 0;
    uint64_t upto = used;
    for (uint32_t s = keep.from; s <= keep.target && upto < slots; ++s)
        if (!laid || !r->picture_of[s]) ++upto;
    if (upto > used) mp4_picture_store_touch_ahead(&r->picture_store, slots * stride, upto * stride);
}

// Copies a picture the decoder gave, when its sample lies in the window and
// is not kept yet. Slots are made with the first picture: as many as the
// bound holds of its size, and no more than there are samples.
void Mp4KeepPicture(Mp4Reader* r, const Mp4Keep& keep, uint8_t* const planes[3], const SBufferInfo& info) {
    if (info.iBufferStatus != 1 || !planes[0] || !planes[1] || !planes[2]) return;
    const unsigned long long sample = info.uiOutYuvTimeStamp;
    if (sample < keep.from || sample > keep.target) return;
    if (keep.recovery != UINT32_MAX) {
        const Mp4PlanEntry& frame = r->plan[sample - r->lead_in];
        if (!frame.usable || !frame.recovers || frame.key != keep.recovery) return;
    }
    const SSysMEMBuffer& b = info.UsrData.sSystemBuffer;
    if (b.iWidth <= 0 || b.iHeight <= 0 || b.iStride[0] < b.iWidth || b.iStride[1] < (b.iWidth + 1) / 2) return;
    // A picture of another size than the movie's is no frame of it.
    if (r->picture_width && (static_cast<uint32_t>(b.iWidth) != r->picture_width ||
                             static_cast<uint32_t>(b.iHeight) != r->picture_height))
        return;
    const uint64_t w = static_cast<uint64_t>(b.iWidth), h = static_cast<uint64_t>(b.iHeight);
    const uint64_t cw = (w + 1) / 2, ch = (h + 1) / 2, bytes = PictureBytes(w, h);
    if (!r->picture_of) {
        const uint64_t slots = r->picture_bound / bytes;
        r->picture_of = static_cast<uint32_t*>(calloc(r->sample_count, sizeof(uint32_t)));
        r->picture_slots = static_cast<uint32_t>(slots < r->sample_count ? slots : r->sample_count);
        r->pictures = static_cast<Mp4Picture*>(calloc(r->picture_slots ? r->picture_slots : 1, sizeof(Mp4Picture)));
        if (!r->picture_of || !r->pictures ||
            (r->picture_slots && !mp4_picture_store_lay(&r->picture_store, bytes, r->picture_slots))) {
            free(r->picture_of);
            free(r->pictures);
            r->picture_of = nullptr;
            r->pictures = nullptr;
            r->picture_slots = 0;
            r->picture_bound = 0;
            return;
        }
    }
    if (r->picture_of[sample]) return;
    Mp4Picture* p = PictureSlot(r, keep, static_cast<uint32_t>(sample), bytes);
    if (!p) return;
    uint8_t* out = p->bytes;
    for (uint64_t row = 0; row < h; ++row, out += w) memcpy(out, planes[0] + row * b.iStride[0], w);
    for (int plane = 1; plane <= 2; ++plane)
        for (uint64_t row = 0; row < ch; ++row, out += cw) memcpy(out, planes[plane] + row * b.iStride[1], cw);
    p->sample = static_cast<uint32_t>(sample);
    p->width = static_cast<uint32_t>(w);
    p->height = static_cast<uint32_t>(h);
    r->picture_of[sample] = static_cast<uint32_t>(p - r->pictures) + 1;
}

// The scene shown when a long read begins keeps its picture: the step back
// to it after the read costs nothing, whichever decoder the read moved.
void Mp4KeepShown(Mp4Reader* r, const Mp4Decoding* d, uint32_t sample) {
    r->keep_shown = sample;
    if (r->picture_of && r->picture_of[sample]) return;
    const H264Decoder& h = d->decoder;
    if (!h.y || h.last_sample != static_cast<uint64_t>(sample) + 1) return;
    SBufferInfo info;
    memset(&info, 0, sizeof info);
    info.iBufferStatus = 1;
    info.uiOutYuvTimeStamp = sample;
    SSysMEMBuffer& b = info.UsrData.sSystemBuffer;
    b.iWidth = static_cast<int>(h.width);
    b.iHeight = static_cast<int>(h.height);
    b.iStride[0] = static_cast<int>(h.y_stride);
    b.iStride[1] = static_cast<int>(h.uv_stride);
    uint8_t* const planes[3] = {const_cast<uint8_t*>(h.y), const_cast<uint8_t*>(h.u), const_cast<uint8_t*>(h.v)};
    Mp4KeepPicture(r, Mp4Keep{sample, sample, UINT32_MAX, 0}, planes, info);
}
