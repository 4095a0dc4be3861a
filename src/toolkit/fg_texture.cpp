/*
 * Keeps a grid of equal cells in a zero-padded, power-of-two CPU buffer and mirrors it into an
 * OpenGL texture named in one screen's context. The name is tied to the screen's generation: Ready
 * runs before every draw, re-creates the name and resends the pixels after a context change, and
 * sends pixels that Upload only marked pending off the interface thread. RGB buffers go to OpenGL
 * as opaque RGBA rows, expanded in parallel bands. BeginRenderTo and EndRenderTo redirect drawing
 * into the texture through a kept framebuffer and then read the first cell back. Locks are taken
 * g_GlLock first, then the texture's own lock; two textures' locks are taken in address order.
 */
#include "toolkit/fg_texture.h"

#include <GL/gl.h>
#include <GL/glext.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "image/kernels/simd_vec.h"
#include "image/pool.h"
#include "platform/plat_gl.h"
#include "platform/plat_window.h"
#include "toolkit/fg_screen.h"

namespace {

uint64_t NextPowerOfTwo(uint64_t v) {
    // v = 0 or 1 gives 1, and v = 300 gives 512. Create keeps v at or below 2^30, so p cannot
    // overflow.
    uint64_t p = 1;
    while (p < v) p <<= 1;
    return p;
}

// --- RGB texels sent as opaque RGBA ---
//
// Storage of RGB textures is RGBA8 and their rows go to OpenGL as RGBA with
// an opaque alpha: a rasteriser keeps RGB textures at four bytes a texel
// anyway, and a software one converts three-byte rows texel by texel on the
// interface thread, where four-byte rows are copied. Texels sample the same
// (alpha 1 in both), and a texture without alpha is drawn without blending.

// RGB texels to RGBA with the alpha set, V::kBytes texels per step: the
// channels apart (LoadInterleaved3), then each half of them as 16-bit lanes
// in order, red | green << 8 beside blue | alpha << 8, zipped into texels.
// Sets *done to the texels done.
struct ExpandRgbVec {
    template <class V>
    static bool Run(const uint8_t* src, uint8_t* dst, uint64_t width, uint64_t* done) {
        using I = typename V::I;
        alignas(64) uint8_t channel[3][V::kBytes];
        // 0xFF00 in every 16-bit lane ORs the opaque alpha into the high byte of each blue | alpha
        // pair.
        const I opaque = V::Set16(static_cast<int16_t>(0xFF00));
        uint64_t x = 0;
        // Whole vectors only. With kBytes = 16 and width = 100 the loop ends at x = 96, and
        // ExpandRgbRow finishes the last 4 texels.
        for (; x + V::kBytes <= width; x += V::kBytes) {
            I r, g, b;
            V::LoadInterleaved3(src + 3 * x, r, g, b);
            V::Store(channel[0], r);
            V::Store(channel[1], g);
            V::Store(channel[2], b);
            // Each half of kBytes / 2 bytes is widened to 16-bit lanes. StoreZip16 interleaves rg
            // and ba lane by lane, so each texel's bytes land in memory as red, green, blue,
            // alpha.
            for (int h = 0; h < V::kBytes; h += V::kBytes / 2) {
                const I rg = V::Or(V::LoadBytesTo16(channel[0] + h), V::ShiftLeft16(V::LoadBytesTo16(channel[1] + h), 8));
                const I ba = V::Or(V::LoadBytesTo16(channel[2] + h), opaque);
                V::StoreZip16(reinterpret_cast<uint32_t*>(dst + 4 * (x + h)), rg, ba);
            }
        }
        *done = x;
        return true;
    }
};

void ExpandRgbRow(const uint8_t* src, uint8_t* dst, uint64_t width) {
    uint64_t x = 0;
    // x starts at 0, so when no vector level runs, the scalar loop converts the whole row.
    ImgSimdRun<ExpandRgbVec>(ImgSimdLevel(), src, dst, width, &x);
    for (; x < width; ++x) {
        dst[4 * x] = src[3 * x];
        dst[4 * x + 1] = src[3 * x + 1];
        dst[4 * x + 2] = src[3 * x + 2];
        dst[4 * x + 3] = 0xFF;
    }
}

struct ExpandJob {
    const uint8_t* src;
    uint64_t srcPitch;  // bytes between source rows
    uint8_t* dst;       // rows of width x 4 bytes, back to back
    uint64_t width;
};

void ExpandRgbRows(void* ctx, uint64_t first, uint64_t count) {
    const auto* job = static_cast<const ExpandJob*>(ctx);
    // The destination rows are packed at width * 4 bytes, as glTexSubImage2D reads them with no
    // row length set.
    for (uint64_t r = first; r < first + count; ++r) ExpandRgbRow(job->src + r * job->srcPitch, job->dst + r * job->width * 4, job->width);
}

// Sends `height` rows of `width` RGB texels, `pitch` bytes apart, into the
// bound texture at the origin, as RGBA in bands through one staging buffer
// (the interface thread's, used under the GL lock).
void SendRgbAsRgba(const uint8_t* pixels, uint64_t pitch, uint64_t width, uint64_t height) {
    // The staging buffer only grows and is shared by every call. That is why it is used only on
    // the interface thread under the GL lock.
    static std::vector<uint8_t> staging;
    constexpr uint64_t kBandBytes = uint64_t{4} << 20;
    // Rows per band, for a staging buffer of at most 4 MiB. Width 1024 gives 1024 rows. A width of
    // 2^21 gives 0, which is raised to 1, so one row at a time exceeds the limit.
    const uint64_t band = std::max<uint64_t>(1, std::min<uint64_t>(height, kBandBytes / (width * 4)));
    if (staging.size() < band * width * 4) staging.resize(band * width * 4);
    for (uint64_t y = 0; y < height; y += band) {
        const uint64_t rows = std::min(band, height - y);
        ExpandJob job{pixels + y * pitch, pitch, staging.data(), width};
        // Each band's rows are expanded in parallel, then sent before the next band reuses the
        // same staging buffer.
        PoolParallelFor(ExpandRgbRows, &job, rows);
        glTexSubImage2D(GL_TEXTURE_2D, 0, 0, static_cast<GLint>(y), static_cast<GLsizei>(width),
                        static_cast<GLsizei>(rows), GL_RGBA, GL_UNSIGNED_BYTE, staging.data());
    }
}

// Framebuffer entry points, looked up once a context is current.
struct FramebufferApi {
    PFNGLGENFRAMEBUFFERSEXTPROC genFramebuffers;
    PFNGLBINDFRAMEBUFFEREXTPROC bindFramebuffer;
    PFNGLDELETEFRAMEBUFFERSEXTPROC deleteFramebuffers;
    PFNGLGENRENDERBUFFERSEXTPROC genRenderbuffers;
    PFNGLBINDRENDERBUFFEREXTPROC bindRenderbuffer;
    PFNGLDELETERENDERBUFFERSEXTPROC deleteRenderbuffers;
    PFNGLFRAMEBUFFERTEXTURE2DEXTPROC framebufferTexture2D;
    PFNGLRENDERBUFFERSTORAGEEXTPROC renderbufferStorage;
    PFNGLFRAMEBUFFERRENDERBUFFEREXTPROC framebufferRenderbuffer;
    PFNGLCHECKFRAMEBUFFERSTATUSEXTPROC checkFramebufferStatus;
};

bool LoadFramebufferApi(FramebufferApi* api) {
    api->genFramebuffers = reinterpret_cast<PFNGLGENFRAMEBUFFERSEXTPROC>(PlatGlGetProcAddress("glGenFramebuffersEXT"));
    api->bindFramebuffer = reinterpret_cast<PFNGLBINDFRAMEBUFFEREXTPROC>(PlatGlGetProcAddress("glBindFramebufferEXT"));
    api->deleteFramebuffers =
        reinterpret_cast<PFNGLDELETEFRAMEBUFFERSEXTPROC>(PlatGlGetProcAddress("glDeleteFramebuffersEXT"));
    api->genRenderbuffers =
        reinterpret_cast<PFNGLGENRENDERBUFFERSEXTPROC>(PlatGlGetProcAddress("glGenRenderbuffersEXT"));
    api->bindRenderbuffer =
        reinterpret_cast<PFNGLBINDRENDERBUFFEREXTPROC>(PlatGlGetProcAddress("glBindRenderbufferEXT"));
    api->deleteRenderbuffers =
        reinterpret_cast<PFNGLDELETERENDERBUFFERSEXTPROC>(PlatGlGetProcAddress("glDeleteRenderbuffersEXT"));
    api->framebufferTexture2D =
        reinterpret_cast<PFNGLFRAMEBUFFERTEXTURE2DEXTPROC>(PlatGlGetProcAddress("glFramebufferTexture2DEXT"));
    api->renderbufferStorage =
        reinterpret_cast<PFNGLRENDERBUFFERSTORAGEEXTPROC>(PlatGlGetProcAddress("glRenderbufferStorageEXT"));
    api->framebufferRenderbuffer =
        reinterpret_cast<PFNGLFRAMEBUFFERRENDERBUFFEREXTPROC>(PlatGlGetProcAddress("glFramebufferRenderbufferEXT"));
    api->checkFramebufferStatus =
        reinterpret_cast<PFNGLCHECKFRAMEBUFFERSTATUSEXTPROC>(PlatGlGetProcAddress("glCheckFramebufferStatusEXT"));
    // Render-to-texture needs every one of the ten entry points; any one missing gives false.
    return api->genFramebuffers && api->bindFramebuffer && api->deleteFramebuffers && api->genRenderbuffers &&
           api->bindRenderbuffer && api->deleteRenderbuffers && api->framebufferTexture2D &&
           api->renderbufferStorage && api->framebufferRenderbuffer && api->checkFramebufferStatus;
}

// Deletes a texture's kept framebuffer and its depth buffer; the caller
// holds both locks inside a paint of the texture's screen.
void DeleteFramebuffer(CFgTexture* t, const FramebufferApi& api) {
    GLuint fb = t->framebuffer;
    GLuint rb = t->renderbuffer;
    if (fb) api.deleteFramebuffers(1, &fb);
    if (rb) api.deleteRenderbuffers(1, &rb);
    // The fields are reset even when a delete was skipped, so the texture no longer refers to the
    // names.
    t->framebuffer = t->renderbuffer = 0;
    t->framebufferWidth = t->framebufferHeight = 0;
}

// Two texture locks are always taken in address order.
class PairLock {
public:
    // Taking the lower address first means two threads locking the same pair in opposite roles
    // cannot each hold one lock while waiting for the other. When a and b are the same lock it is
    // entered once.
    PairLock(CriticalSection& a, CriticalSection& b) : first_(&a < &b ? a : b), second_(&a < &b ? b : a) {
        first_.Enter();
        if (&second_ != &first_) second_.Enter();
    }
    ~PairLock() {
        if (&second_ != &first_) second_.Leave();
        first_.Leave();
    }

private:
    CriticalSection& first_;
    CriticalSection& second_;
};

}  // namespace

CFgTexture::CFgTexture() = default;

CFgTexture::~CFgTexture() {
    ReleaseGl();
    Clear();
}

int32_t CFgTexture::Create(uint64_t cw, uint64_t ch, uint64_t cols, uint64_t rowCount, uint64_t withAlpha,
                           const uint8_t* source) {
    CriticalSectionLock own(lock);
    // The old buffer goes first, so every failure below leaves the texture empty.
    Clear();
    if (cw == 0 || ch == 0 || cols == 0 || rowCount == 0) return 0;
    // Every dimension stays far below 2^32 so that the products cannot wrap.
    constexpr uint64_t kMaxSide = uint64_t{1} << 30;
    // This keeps cw * cols and ch * rowCount at or below 2^30.
    if (cw > kMaxSide / cols || ch > kMaxSide / rowCount) return 0;
    const uint64_t bpp = withAlpha ? 4 : 3;
    // Example: cells 100 wide in 3 columns use 300 texels, so the texture is 512 wide.
    const uint64_t tw = NextPowerOfTwo(cw * cols);
    const uint64_t th = NextPowerOfTwo(ch * rowCount);
    // byteSize stays at or below 2^40 bytes.
    if (tw > kMaxSide || th > kMaxSide || tw * th > (uint64_t{1} << 40) / bpp) return 0;
    // calloc zero-fills the padding beyond the cells, and SendPixels relies on those zeros staying
    // in the storage.
    auto* buffer = static_cast<uint8_t*>(std::calloc(tw * th, bpp));
    if (!buffer) return 0;
    alpha = withAlpha ? 1 : 0;
    cellWidth = cw;
    cellHeight = ch;
    columns = cols;
    rows = rowCount;
    texWidth = tw;
    texHeight = th;
    byteSize = tw * th * bpp;
    pixels = buffer;
    if (source) {
        // The source rows are packed at cw * cols * bpp bytes; the buffer's rows lie RowBytes()
        // apart.
        const uint64_t srcRow = cw * cols * bpp;
        for (uint64_t y = 0; y < ch * rowCount; ++y) std::memcpy(pixels + y * RowBytes(), source + y * srcRow, srcRow);
    }
    return 1;
}

void CFgTexture::Clear() {
    CriticalSectionLock own(lock);
    std::free(pixels);
    pixels = nullptr;
    alpha = cellWidth = cellHeight = columns = rows = texWidth = texHeight = byteSize = 0;
}

int32_t CFgTexture::CopyFrom(const CFgTexture* other) {
    if (!other || other == this) return 0;
    {
        // Create and Clear take this texture's lock again while PairLock already holds it.
        PairLock both(lock, other->lock);
        if (!other->pixels) {
            Clear();
        } else {
            if (!Create(other->cellWidth, other->cellHeight, other->columns, other->rows, other->alpha, nullptr))
                return 0;
            std::memcpy(pixels, other->pixels, byteSize);
            // The GL name and screen are kept. Create does not reset sentWidth, so Upload sends
            // the whole storage only when the size or alpha changed.
            tinted = other->tinted;
        }
    }
    // Upload runs outside the PairLock, because it must take g_GlLock before any texture lock.
    return Upload();
}

int32_t CFgTexture::Upload() {
    CriticalSectionLock gl(g_GlLock);
    CriticalSectionLock own(lock);
    // An unnamed texture has nothing to update. AttachToScreen sends the pixels when it makes the
    // name.
    if (!hasName) return 1;
    // Only the interface thread talks to OpenGL; elsewhere the next draw sends the pixels.
    if (!PlatIsUiThread()) {
        uploadPending = 1;
        return 1;
    }
    return SendPixels();
}

// Loads the whole buffer into the texture name inside a paint of the screen.
int32_t CFgTexture::SendPixels() {
    // Cleared first, so a failed send is not retried by Ready.
    uploadPending = 0;
    if (!screen || !screen->BeginPaint()) return 0;
    glBindTexture(GL_TEXTURE_2D, glName);
    if (glGetError() != GL_NO_ERROR) {
        screen->EndPaint(0);
        return 0;
    }
    if (pixels) {
        glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
        const uint64_t usedWidth = cellWidth * columns;
        const uint64_t usedHeight = cellHeight * rows;
        // sentWidth == 0, set after a new name, a render or a failed send, forces the full
        // specification below.
        if (sentWidth == usedWidth && sentHeight == usedHeight && sentAlpha == alpha) {
            // The same cells in the same storage: only their rows change;
            // the texels beyond them are still the zeros sent with the storage.
            if (alpha) {
                // The buffer's rows are texWidth texels long, while only usedWidth of them are
                // sent.
                glPixelStorei(GL_UNPACK_ROW_LENGTH, static_cast<GLint>(texWidth));
                glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, static_cast<GLsizei>(usedWidth),
                                static_cast<GLsizei>(usedHeight), GL_RGBA, GL_UNSIGNED_BYTE, pixels);
                glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
            } else {
                SendRgbAsRgba(pixels, RowBytes(), usedWidth, usedHeight);
            }
        } else if (alpha) {
            glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, static_cast<GLsizei>(texWidth), static_cast<GLsizei>(texHeight),
                         0, GL_RGBA, GL_UNSIGNED_BYTE, pixels);
        } else {
            // The storage is allocated empty, then filled with the whole buffer, zero padding
            // included. That keeps later partial updates valid.
            glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, static_cast<GLsizei>(texWidth), static_cast<GLsizei>(texHeight),
                         0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
            SendRgbAsRgba(pixels, RowBytes(), texWidth, texHeight);
        }
        if (glGetError() != GL_NO_ERROR) {
            // Zeroing the sent size makes the next send specify the storage again.
            sentWidth = sentHeight = 0;
            glBindTexture(GL_TEXTURE_2D, 0);
            screen->EndPaint(0);
            return 0;
        }
        sentWidth = usedWidth;
        sentHeight = usedHeight;
        sentAlpha = alpha;
        ++sendCount;
    }
    // Linear filtering when minifying and nearest when magnifying. The parameters are set even
    // when there are no pixels.
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
    glBindTexture(GL_TEXTURE_2D, 0);
    screen->EndPaint(0);
    return 1;
}

int32_t CFgTexture::AttachToScreen(CFgScreen* target) {
    if (!target || !PlatIsUiThread()) return 0;
    CriticalSectionLock gl(g_GlLock);
    CriticalSectionLock own(lock);
    // A texture belongs to one screen until ReleaseGl detaches it.
    if (screen && screen != target) return 0;
    if (screen == target && hasName && screenGeneration == target->generation) return 1;
    // Without pixels the texture stays unnamed and unattached; this still succeeds.
    if (!pixels) return 1;
    // A name from an earlier context died with it; a fresh one is made.
    if (!target->BeginPaint()) return 0;
    GLuint name = 0;
    glGenTextures(1, &name);
    target->EndPaint(0);
    glName = name;
    hasName = 1;
    // A zero sent size makes SendPixels specify the storage in full for the new name.
    sentWidth = sentHeight = 0;
    // A kept framebuffer of an earlier context died with it.
    framebuffer = renderbuffer = 0;
    framebufferWidth = framebufferHeight = 0;
    screen = target;
    screenGeneration = target->generation;
    if (!SendPixels()) {
        ReleaseGl();
        return 0;
    }
    return 1;
}

void CFgTexture::ReleaseGl() {
    CriticalSectionLock gl(g_GlLock);
    CriticalSectionLock own(lock);
    // The names are deleted only in the context that made them, which is still current when the
    // generation matches. Otherwise they are just forgotten.
    if (hasName && screen && screen->generation == screenGeneration && PlatIsUiThread() &&
        screen->BeginPaint()) {
        if (framebuffer) {
            FramebufferApi api;
            if (LoadFramebufferApi(&api)) DeleteFramebuffer(this, api);
        }
        GLuint name = glName;
        glDeleteTextures(1, &name);
        screen->EndPaint(0);
    }
    // Names of an earlier context died with it.
    framebuffer = renderbuffer = 0;
    framebufferWidth = framebufferHeight = 0;
    glName = 0;
    hasName = 0;
    sentWidth = sentHeight = 0;
    screen = nullptr;
    screenGeneration = 0;
    // A pending upload is dropped; the next attach sends the whole buffer.
    uploadPending = 0;
}

int32_t CFgTexture::DrawCell(double x, double y, double width, double height, uint64_t cell) {
    // A zero size means the cell's own size in pixels.
    if (width == 0) width = static_cast<double>(cellWidth);
    if (height == 0) height = static_cast<double>(cellHeight);
    const double xs[4] = {x, x + width, x + width, x};
    const double ys[4] = {y, y, y + height, y + height};
    return DrawCellQuad(xs, ys, cell, 1, 1);
}

int32_t CFgTexture::DrawCellQuad(const double* xs, const double* ys, uint64_t cell, uint64_t columnsSpanned,
                                 uint64_t rowsSpanned) {
    CriticalSectionLock gl(g_GlLock);
    CriticalSectionLock own(lock);
    if (!screen || !xs || !ys || columns == 0 || cell >= columns * rows) return 0;
    // Cells are numbered row by row. With 4 columns, cell 6 is column 2 in row 1; with cellWidth
    // 32 and texWidth 128, s runs from 64/128 = 0.5 to 96/128 = 0.75.
    const uint64_t column = cell % columns;
    const uint64_t row = cell / columns;
    const double tw = static_cast<double>(texWidth);
    const double th = static_cast<double>(texHeight);
    return DrawTexCoords(xs, ys, static_cast<double>(column * cellWidth) / tw,
                         static_cast<double>(row * cellHeight) / th,
                         static_cast<double>((column + columnsSpanned) * cellWidth) / tw,
                         static_cast<double>((row + rowsSpanned) * cellHeight) / th);
}

int32_t CFgTexture::DrawRegion(double x, double y, double width, double height, double sourceX, double sourceY,
                               double sourceWidth, double sourceHeight) {
    if (width == 0) width = sourceWidth;
    if (height == 0) height = sourceHeight;
    const double xs[4] = {x, x + width, x + width, x};
    const double ys[4] = {y, y, y + height, y + height};
    return DrawRegionQuad(xs, ys, sourceX, sourceY, sourceWidth, sourceHeight);
}

int32_t CFgTexture::DrawRegionQuad(const double* xs, const double* ys, double sourceX, double sourceY,
                                   double sourceWidth, double sourceHeight) {
    CriticalSectionLock gl(g_GlLock);
    CriticalSectionLock own(lock);
    // The source rectangle is in texels and is divided by the padded texture size, not by the size
    // the cells use.
    if (!screen || !xs || !ys || sourceWidth == 0 || sourceHeight == 0 || texWidth == 0 || texHeight == 0) return 0;
    const double tw = static_cast<double>(texWidth);
    const double th = static_cast<double>(texHeight);
    return DrawTexCoords(xs, ys, sourceX / tw, sourceY / th, (sourceX + sourceWidth) / tw,
                         (sourceY + sourceHeight) / th);
}

int32_t CFgTexture::DrawFullViewport() {
    CriticalSectionLock gl(g_GlLock);
    CriticalSectionLock own(lock);
    if (!screen || !pixels) return 0;
    if (!Ready()) return 0;
    // White, so the current colour does not tint the texels.
    glColor3d(1, 1, 1);
    glEnable(GL_TEXTURE_2D);
    glBindTexture(GL_TEXTURE_2D, glName);
    glBegin(GL_QUADS);
    // Coordinates 0 to 1 cover the whole padded texture, including the zeros beyond the cells,
    // stretched over the viewport.
    glTexCoord2d(0, 0);
    glVertex2d(-1, -1);
    glTexCoord2d(1, 0);
    glVertex2d(1, -1);
    glTexCoord2d(1, 1);
    glVertex2d(1, 1);
    glTexCoord2d(0, 1);
    glVertex2d(-1, 1);
    glEnd();
    glBindTexture(GL_TEXTURE_2D, 0);
    glDisable(GL_TEXTURE_2D);
    return 1;
}

// Gives the texture a name in its screen's current context (the context may
// have been re-created since) and sends pixels changed off the interface
// thread; the caller holds both locks.
int32_t CFgTexture::Ready() {
    // A context re-created since the name was made invalidates it. The texture is detached and
    // attached again to the same screen, which sends every pixel.
    if (!hasName || screen->generation != screenGeneration) {
        CFgScreen* target = screen;
        ReleaseGl();
        return AttachToScreen(target);
    }
    return uploadPending ? SendPixels() : 1;
}

// Draws the quad through the four pixel corners with the given texture
// coordinates; the caller holds the texture's lock.
void CFgTexture::ToGl(double x, double y, double* gx, double* gy) const {
    // Target kind 2 means drawing into a texture; there, pixel 0 maps to -1 and pixel W - 1 to 1,
    // so 255 gives 1 for a width of 256. On a screen, x = 0 gives -1 and x = width gives 1; y is
    // flipped, so y = 0 gives 1. With a width of 200, x = 50 gives -0.5.
    if (g_RenderTargetKind == 2) {
        *gx = 2 * x / (g_RenderTargetWidth - 1.0) - 1;
        *gy = 2 * y / (g_RenderTargetHeight - 1.0) - 1;
    } else {
        const double w = static_cast<double>(screen->width);
        const double h = static_cast<double>(screen->height);
        *gx = (x - w / 2) / (w / 2);
        *gy = (h - y - h / 2) / (h / 2);
    }
}

void CFgTexture::BeginTexturing() {
    glEnable(GL_TEXTURE_2D);
    // Only textures with alpha blend. RGB textures are sent opaque and drawn as they are.
    if (alpha) {
        glEnable(GL_BLEND);
        glBlendFunc(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA);
    }
    glBindTexture(GL_TEXTURE_2D, glName);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
}

void CFgTexture::EndTexturing() {
    glBindTexture(GL_TEXTURE_2D, 0);
    // Blending is switched off even when BeginTexturing did not switch it on.
    glDisable(GL_BLEND);
    glDisable(GL_TEXTURE_2D);
}

int32_t CFgTexture::DrawTexCoords(const double* xs, const double* ys, double s0, double t0, double s1, double t1) {
    if (!Ready()) return 0;
    double gx[4];
    double gy[4];
    for (int i = 0; i < 4; ++i) ToGl(xs[i], ys[i], &gx[i], &gy[i]);
    // A tinted texture is modulated by the caller's current colour.
    if (!tinted) glColor3d(1, 1, 1);
    BeginTexturing();
    glBegin(GL_QUADS);
    glTexCoord2d(s0, t0);
    glVertex2d(gx[0], gy[0]);
    glTexCoord2d(s1, t0);
    glVertex2d(gx[1], gy[1]);
    glTexCoord2d(s1, t1);
    glVertex2d(gx[2], gy[2]);
    glTexCoord2d(s0, t1);
    glVertex2d(gx[3], gy[3]);
    glEnd();
    EndTexturing();
    return 1;
}

int32_t CFgTexture::DrawQuads(const FgTexQuad* quads, size_t count) {
    CriticalSectionLock gl(g_GlLock);
    CriticalSectionLock own(lock);
    // A null list is rejected only when count is non-zero.
    if (!screen || (count && !quads) || texWidth == 0 || texHeight == 0) return 0;
    if (count == 0) return 1;
    if (!Ready()) return 0;
    const double tw = static_cast<double>(texWidth);
    const double th = static_cast<double>(texHeight);
    if (!tinted) glColor3d(1, 1, 1);
    BeginTexturing();
    glBegin(GL_QUADS);
    // All quads go into one glBegin block. Each quad is axis-aligned from (x0, y0) to (x1, y1),
    // with its own colour when tinted.
    for (size_t i = 0; i < count; ++i) {
        const FgTexQuad& q = quads[i];
        double x0, y0, x1, y1;
        ToGl(q.x0, q.y0, &x0, &y0);
        ToGl(q.x1, q.y1, &x1, &y1);
        const double s0 = q.sourceX0 / tw, t0 = q.sourceY0 / th, s1 = q.sourceX1 / tw, t1 = q.sourceY1 / th;
        if (tinted) glColor3dv(q.color);
        glTexCoord2d(s0, t0);
        glVertex2d(x0, y0);
        glTexCoord2d(s1, t0);
        glVertex2d(x1, y0);
        glTexCoord2d(s1, t1);
        glVertex2d(x1, y1);
        glTexCoord2d(s0, t1);
        glVertex2d(x0, y1);
    }
    glEnd();
    EndTexturing();
    return 1;
}

int32_t CFgTexture::BeginRenderTo() {
    CriticalSectionLock gl(g_GlLock);
    CriticalSectionLock own(lock);
    // rendering rejects nesting. On success this returns with the screen's paint, and therefore
    // g_GlLock, still held; EndRenderTo ends it.
    if (!screen || !hasName || rendering) return 0;
    if (!screen->BeginPaint()) return 0;
    FramebufferApi api;
    if (!LoadFramebufferApi(&api)) {
        screen->EndPaint(0);
        return 0;
    }
    // Drawing reaches every texel: the next upload specifies the whole storage again.
    sentWidth = sentHeight = 0;
    g_RenderTargetKind = 2;
    g_RenderTargetWidth = texWidth;
    g_RenderTargetHeight = texHeight;
    // The screen's viewport is restored by EndRenderTo.
    glGetIntegerv(GL_VIEWPORT, savedViewport);
    glViewport(0, 0, static_cast<GLsizei>(texWidth), static_cast<GLsizei>(texHeight));
    // The framebuffer and its depth buffer are kept for the next rendering
    // (a save renders every scene): made afresh, a software rasteriser maps
    // and first touches their storage every time.
    if (framebuffer && (framebufferWidth != texWidth || framebufferHeight != texHeight)) DeleteFramebuffer(this, api);
    if (!framebuffer) {
        GLuint rb = 0;
        api.genRenderbuffers(1, &rb);
        api.bindRenderbuffer(GL_RENDERBUFFER_EXT, rb);
        api.renderbufferStorage(GL_RENDERBUFFER_EXT, GL_DEPTH_COMPONENT24, static_cast<GLsizei>(texWidth),
                                static_cast<GLsizei>(texHeight));
        api.bindRenderbuffer(GL_RENDERBUFFER_EXT, 0);
        GLuint fb = 0;
        api.genFramebuffers(1, &fb);
        api.bindFramebuffer(GL_FRAMEBUFFER_EXT, fb);
        api.framebufferTexture2D(GL_FRAMEBUFFER_EXT, GL_COLOR_ATTACHMENT0_EXT, GL_TEXTURE_2D, glName, 0);
        api.framebufferRenderbuffer(GL_FRAMEBUFFER_EXT, GL_DEPTH_ATTACHMENT_EXT, GL_RENDERBUFFER_EXT, rb);
        renderbuffer = rb;
        framebuffer = fb;
        framebufferWidth = texWidth;
        framebufferHeight = texHeight;
    } else {
        api.bindFramebuffer(GL_FRAMEBUFFER_EXT, framebuffer);
    }
    // With the render-size override, PixelToGlX and PixelToGlY map to the texture while it is the
    // target.
    screen->renderWidth = static_cast<int32_t>(texWidth);
    screen->renderHeight = static_cast<int32_t>(texHeight);
    rendering = 1;
    return 1;
}

int32_t CFgTexture::SendCellFrom(const CFgTexture* source) {
    if (!source || source == this) return 0;
    CriticalSectionLock gl(g_GlLock);
    PairLock both(lock, source->lock);
    // The cells must match in size. Only the source's first cell is sent, into this texture's
    // first cell.
    if (!screen || !hasName || !PlatIsUiThread() || !source->pixels || source->cellWidth != cellWidth ||
        source->cellHeight != cellHeight)
        return 0;
    if (!screen->BeginPaint()) return 0;
    glBindTexture(GL_TEXTURE_2D, glName);
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    if (source->alpha) {
        // The source buffer's rows are source->texWidth texels long.
        glPixelStorei(GL_UNPACK_ROW_LENGTH, static_cast<GLint>(source->texWidth));
        glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, static_cast<GLsizei>(cellWidth), static_cast<GLsizei>(cellHeight),
                        GL_RGBA, GL_UNSIGNED_BYTE, source->pixels);
        glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
    } else {
        SendRgbAsRgba(source->pixels, source->RowBytes(), cellWidth, cellHeight);
    }
    // Only the GL texture changes; this texture's CPU buffer stays as it was.
    const bool sent = glGetError() == GL_NO_ERROR;
    glBindTexture(GL_TEXTURE_2D, 0);
    screen->EndPaint(0);
    return sent ? 1 : 0;
}

void CFgTexture::EndRenderTo() {
    CriticalSectionLock gl(g_GlLock);
    CriticalSectionLock own(lock);
    if (!rendering || !screen) return;
    FramebufferApi api;
    LoadFramebufferApi(&api);
    // The cell's texels straight into the CPU copy, as the bytes they are
    // stored as: no conversion on either side.
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    // The row length makes the readback land in the buffer's own rows, as RGB or RGBA to match how
    // they are stored.
    glPixelStorei(GL_PACK_ROW_LENGTH, static_cast<GLint>(texWidth));
    glReadPixels(0, 0, static_cast<GLsizei>(cellWidth), static_cast<GLsizei>(cellHeight), alpha ? GL_RGBA : GL_RGB,
                 GL_UNSIGNED_BYTE, pixels);
    glPixelStorei(GL_PACK_ROW_LENGTH, 0);
    api.bindFramebuffer(GL_FRAMEBUFFER_EXT, 0);
    glViewport(savedViewport[0], savedViewport[1], savedViewport[2], savedViewport[3]);
    // The target is set back to the screen with its client size, not to what was there before
    // BeginRenderTo.
    g_RenderTargetKind = 1;
    g_RenderTargetWidth = screen->width;
    g_RenderTargetHeight = screen->height;
    // This ends the paint that BeginRenderTo left open and releases its hold on g_GlLock.
    screen->EndPaint(0);
    screen->renderWidth = 0;
    screen->renderHeight = 0;
    rendering = 0;
}
