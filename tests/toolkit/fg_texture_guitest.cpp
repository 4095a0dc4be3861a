// Textures on a screen: texels land on the pixels they name, uploads from
// another thread wait for the next draw, a re-created context re-attaches,
// and rendering into a texture fills its CPU copy, with a framebuffer kept
// from one rendering to the next.
#include <GL/gl.h>
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <thread>

#include "image/imgbuff.h"
#include "platform/plat_window.h"
#include "toolkit/fg_draw.h"
#include "toolkit/fg_loop.h"
#include "toolkit/fg_texture.h"
#include "toolkit/support/screen_recorder.h"
#include "support/bounded.h"

namespace {

// Returns the frame that EndPaint swaps. Capture is armed before BeginPaint so that the swap it
// catches belongs to this paint. The opaque black clear makes every pixel the draw leaves alone
// read 0. If BeginPaint fails, the frame comes back default-constructed.
PlatFrame Paint(CFgScreen& s, const std::function<void()>& draw) {
    PlatFrame frame;
    PlatCaptureNextSwap(s.window);
    if (!s.BeginPaint()) return frame;
    glClearColor(0, 0, 0, 1);
    glClear(GL_COLOR_BUFFER_BIT);
    draw();
    s.EndPaint(1);
    PlatTakeCapturedFrame(s.window, &frame);
    return frame;
}

// Frames are row-major RGBA, 4 bytes a pixel, and the index is widened to size_t before
// multiplying. Example: (10, 7) in a 64-wide frame is byte (7 * 64 + 10) * 4 = 1832. There is no
// bounds check, so x and y must lie inside the frame.
const uint8_t* At(const PlatFrame& f, int32_t x, int32_t y) {
    return &f.rgba[(static_cast<size_t>(y) * f.width + x) * 4];
}

// A 5 x 3 RGB image whose every pixel is distinct.
void FillImage(CImgBuff& img, uint8_t base) {
    // Each channel grows with x, y or both, so no two of the 15 pixels match and a texel drawn one
    // place off shows. With base 20, pixel (4, 2) is (180, 160, 80). The largest offset, 160 for
    // red, keeps base 90 under 256.
    ASSERT_EQ(img.buffer->Create(5, 3, kImgRgb8), 1);
    for (int32_t y = 0; y < 3; ++y)
        for (int32_t x = 0; x < 5; ++x)
            img.buffer->SetPixelRgb8(x, y, static_cast<uint8_t>(base + 40 * x), static_cast<uint8_t>(base + 70 * y),
                                     static_cast<uint8_t>(base + 10 * (x + y)));
}

// The expected colour is read back from the image itself. The two extra probes, one pixel right of
// the cell and one below it, must stay black from Paint's clear, so a cell spread past 5 x 3
// fails.
void ExpectImageAt(const PlatFrame& f, const CImgBuff& img, int32_t left, int32_t top) {
    for (int32_t y = 0; y < 3; ++y)
        for (int32_t x = 0; x < 5; ++x) {
            uint8_t r, g, b;
            img.GetPixelRgb8(x, y, &r, &g, &b);
            const uint8_t* p = At(f, left + x, top + y);
            EXPECT_EQ(p[0], r) << x << "," << y;
            EXPECT_EQ(p[1], g) << x << "," << y;
            EXPECT_EQ(p[2], b) << x << "," << y;
        }
    EXPECT_EQ(At(f, left + 5, top)[0], 0) << "nothing right of the cell";
    EXPECT_EQ(At(f, left, top + 3)[1], 0) << "nothing below the cell";
}

class FgTextureScreen : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(s.Create(-1, -1, 64, 48, L"texture", kFgStyleFixed, nullptr), 1);
        FgPumpMessages();
    }
    kvtest::RecordingScreen s;
};

TEST_F(FgTextureScreen, CellTexelsLandOnTheirPixels) {
    CImgBuff img;
    FillImage(img, 20);
    CFgTexture t;
    ASSERT_EQ(t.SetFromImage(&img, 1), 1);
    // 5 and 3 round up to 8 and 4, the smallest powers of two that hold the cell.
    EXPECT_EQ(t.texWidth, 8u);
    EXPECT_EQ(t.texHeight, 4u);
    ASSERT_EQ(t.AttachToScreen(&s), 1);
    const PlatFrame f = Paint(s, [&] { EXPECT_EQ(t.DrawCell(10, 7, 0, 0, 0), 1); });
    ExpectImageAt(f, img, 10, 7);
    // Another screen cannot take an attached texture.
    kvtest::RecordingScreen other;
    ASSERT_EQ(other.Create(-1, -1, 64, 48, L"other", kFgStyleFixed, nullptr), 1);
    EXPECT_EQ(t.AttachToScreen(&other), 0);
    EXPECT_EQ(t.DrawCell(0, 0, 0, 0, 1), 0) << "cell index past the grid";
}

TEST_F(FgTextureScreen, UploadFromAnotherThreadWaitsForTheNextDraw) {
    CImgBuff first, second;
    FillImage(first, 20);
    FillImage(second, 90);
    CFgTexture t;
    ASSERT_EQ(t.SetFromImage(&first, 1), 1);
    ASSERT_EQ(t.AttachToScreen(&s), 1);
    kvtest::TestThread worker("the upload from another thread", [&] {
        // The worker holds no context: the texture only records the change.
        EXPECT_EQ(t.SetFromImage(&second, 1), 1);
    });
    worker.Join();
    // The worker's SetFromImage succeeded but only set the pending count. The next draw on this
    // thread runs the upload and clears the count, and the frame shows the second image, not the
    // first.
    EXPECT_EQ(t.uploadPending.load(), 1u);
    const PlatFrame f = Paint(s, [&] { t.DrawCell(3, 4, 0, 0, 0); });
    EXPECT_EQ(t.uploadPending.load(), 0u);
    ExpectImageAt(f, second, 3, 4);
}

TEST_F(FgTextureScreen, ANewContextReattachesOnTheNextDraw) {
    CImgBuff img;
    FillImage(img, 5);
    CFgTexture t;
    ASSERT_EQ(t.SetFromImage(&img, 1), 1);
    ASSERT_EQ(t.AttachToScreen(&s), 1);
    const uint64_t generation = s.generation;
    // Hiding and showing the window re-creates its context, which the assert below sees as a
    // generation one higher.
    PlatShowWindow(s.window, false);
    PlatShowWindow(s.window, true);
    FgPumpMessages();
    ASSERT_EQ(s.generation, generation + 1);
    // The texture still names the old generation, because nothing reaches it when the context
    // changes. The draw below finds the mismatch and takes the screen's new generation.
    EXPECT_EQ(t.screenGeneration, generation);
    const PlatFrame f = Paint(s, [&] { t.DrawCell(0, 0, 0, 0, 0); });
    EXPECT_EQ(t.screenGeneration, s.generation);
    ExpectImageAt(f, img, 0, 0);
}

TEST_F(FgTextureScreen, RenderingIntoATextureFillsItsCpuCopy) {
    CFgTexture t;
    ASSERT_EQ(t.Create(6, 5, 1, 1, 1, nullptr), 1);
    ASSERT_EQ(t.AttachToScreen(&s), 1);
    ASSERT_EQ(t.BeginRenderTo(), 1);
    EXPECT_EQ(g_RenderTargetKind, static_cast<uint32_t>(kFgTargetTexture));
    // The render width is the padded texture width, 8, not the 6-pixel cell, and EndRenderTo sets
    // it back to 0.
    EXPECT_EQ(s.renderWidth, 8);
    glClearColor(0, 1, 0, 1);
    glClear(GL_COLOR_BUFFER_BIT);
    t.EndRenderTo();
    EXPECT_EQ(s.renderWidth, 0);
    EXPECT_EQ(t.rendering, 0u);
    CImgBuff img;
    // CopyFromTexture gives only the first cell, 6 x 5 in RGB, so the padding of the 8 x 8 texture
    // is not checked.
    ASSERT_EQ(img.CopyFromTexture(&t), 1);
    ASSERT_EQ(img.buffer->width, 6);
    for (int32_t y = 0; y < 5; ++y)
        for (int32_t x = 0; x < 6; ++x) {
            uint8_t r, g, b;
            img.GetPixelRgb8(x, y, &r, &g, &b);
            EXPECT_EQ(r, 0);
            EXPECT_EQ(g, 255);
            EXPECT_EQ(b, 0);
        }
}

// The target of a rendering keeps its framebuffer for the next one (a save
// renders every scene into one target) and makes a fresh one after the
// screen's context is re-created; every rendering reads back its own pixels.
TEST_F(FgTextureScreen, RenderingAgainKeepsTheFramebufferUntilTheContextChanges) {
    CFgTexture t;
    ASSERT_EQ(t.Create(37, 29, 1, 1, 0, nullptr), 1);
    ASSERT_EQ(t.AttachToScreen(&s), 1);
    // Each rendering clears the target and reads back texel (36, 28), the cell's far corner,
    // packed as 0xRRGGBB. A viewport short of the cell, or a read-back of the previous rendering,
    // gives the wrong colour. Example: (1, 0, 0) packs to 255 << 16 = 0xff0000.
    const auto render = [&](float r, float g, float b) {
        EXPECT_EQ(t.BeginRenderTo(), 1);
        glClearColor(r, g, b, 1);
        glClear(GL_COLOR_BUFFER_BIT);
        t.EndRenderTo();
        CImgBuff img;
        EXPECT_EQ(img.CopyFromTexture(&t), 1);
        uint8_t c[3];
        img.GetPixelRgb8(36, 28, &c[0], &c[1], &c[2]);
        return (c[0] << 16) | (c[1] << 8) | c[2];
    };
    EXPECT_EQ(render(1, 0, 0), 0xff0000);
    // The first rendering leaves a nonzero framebuffer name behind, and the second must reuse that
    // same name.
    const uint32_t kept = t.framebuffer;
    EXPECT_NE(kept, 0u);
    EXPECT_EQ(render(0, 0, 1), 0x0000ff);
    EXPECT_EQ(t.framebuffer, kept);
    PlatShowWindow(s.window, false);
    PlatShowWindow(s.window, true);
    FgPumpMessages();
    // Re-attaching after the new context drops the framebuffer name, which belonged to the old
    // context. The next rendering then makes a fresh one.
    ASSERT_EQ(t.AttachToScreen(&s), 1);
    EXPECT_EQ(t.framebuffer, 0u) << "a framebuffer of the old context is not used";
    EXPECT_EQ(render(0, 1, 0), 0x00ff00);
    t.ReleaseGl();
    EXPECT_EQ(t.framebuffer, 0u);
}

// Sending a texture's cell into a render target leaves the texels a 1:1
// draw of the whole texture over the target's viewport leaves.
TEST_F(FgTextureScreen, ACellSentIntoATargetEqualsItsDrawAtOneToOne) {
    CImgBuff img;
    ASSERT_EQ(img.buffer->Create(37, 29, kImgRgb8), 1);
    // A fixed-seed linear congruential sequence in 32-bit unsigned arithmetic fills all 37 * 29 *
    // 3 = 3219 bytes. The shift keeps high bits, so the image is noise that any offset or
    // filtering would change, yet it is the same on every run.
    uint32_t v = 12345;
    for (uint64_t i = 0; i < 37 * 29 * 3; ++i)
        img.buffer->pixels[i] = static_cast<uint8_t>((v = v * 1103515245 + 12345) >> 23);
    CFgTexture source;
    ASSERT_EQ(source.SetFromImage(&img, 1), 1);
    ASSERT_EQ(source.AttachToScreen(&s), 1);
    // Each call renders into a fresh 37 x 29 target, either through SendCellFrom or by drawing the
    // source over the target's viewport. Both results must equal the source bytes exactly.
    const auto render = [&](bool send, CImgBuff& out) {
        CFgTexture target;
        EXPECT_EQ(target.Create(37, 29, 1, 1, 0, nullptr), 1);
        EXPECT_EQ(target.AttachToScreen(&s), 1);
        EXPECT_EQ(target.BeginRenderTo(), 1);
        if (send)
            EXPECT_EQ(target.SendCellFrom(&source), 1);
        else
            EXPECT_EQ(source.DrawFullViewport(), 1);
        target.EndRenderTo();
        EXPECT_EQ(out.CopyFromTexture(&target), 1);
    };
    CImgBuff drawn, sent;
    render(false, drawn);
    render(true, sent);
    ASSERT_EQ(sent.buffer->width, 37);
    EXPECT_EQ(std::memcmp(drawn.buffer->pixels, img.buffer->pixels, 37 * 29 * 3), 0);
    EXPECT_EQ(std::memcmp(sent.buffer->pixels, img.buffer->pixels, 37 * 29 * 3), 0);
    // Cells of another size are not sent.
    CFgTexture other;
    // 36 and 37 both pad to a 64 x 32 texture, so the refusal comes from the cell size, not the
    // texture size.
    ASSERT_EQ(other.Create(36, 29, 1, 1, 0, nullptr), 1);
    ASSERT_EQ(other.AttachToScreen(&s), 1);
    EXPECT_EQ(other.SendCellFrom(&source), 0);
}

TEST_F(FgTextureScreen, DrawingPrimitivesCoverInclusiveRectangles) {
    const double red[3] = {1, 0, 0}, blue[3] = {0, 0, 1}, green[3] = {0, 1, 0}, white[3] = {1, 1, 1},
                 grey[3] = {0.25, 0.25, 0.25};
    const PlatFrame f = Paint(s, [&] {
        // The corners of the frame (2, 3)-(9, 8) take the second colour and the inside takes the
        // first. (10, 8) stays black, so the right and bottom coordinates are inclusive.
        FgDrawFrame(&s, 2, 3, 9, 8, red, blue);
        FgFillRect(&s, 20, 20, 20, 25, green);
        FgDrawBevel(&s, 30, 10, 40, 20, red, white, grey);
    });
    auto rgb = [&](int32_t x, int32_t y) {
        const uint8_t* p = At(f, x, y);
        return (p[0] << 16) | (p[1] << 8) | p[2];
    };
    EXPECT_EQ(rgb(2, 3), 0x0000ff);
    EXPECT_EQ(rgb(9, 8), 0x0000ff);
    EXPECT_EQ(rgb(3, 4), 0xff0000);
    EXPECT_EQ(rgb(8, 7), 0xff0000);
    EXPECT_EQ(rgb(10, 8), 0);
    EXPECT_EQ(rgb(20, 20), 0x00ff00);
    EXPECT_EQ(rgb(20, 25), 0x00ff00);
    EXPECT_EQ(rgb(21, 25), 0);
    EXPECT_EQ(rgb(20, 26), 0);
    EXPECT_EQ(rgb(30, 10), 0xffffff) << "light top-left edge";
    // The 0.25 grey reads 0x40: 0.25 * 255 = 63.75, which comes out as 64.
    EXPECT_EQ(rgb(40, 20), 0x404040) << "dark bottom-right edge";
    EXPECT_EQ(rgb(35, 15), 0xff0000) << "face";
}

}  // namespace
