/*
 * Shows one texture inside a control at a zoom code, keeping two scroll bars, a view rectangle and
 * a fit rectangle in step with the image. UpdateLayout decides which bars are in use and derives
 * the view (the control less those bars), each bar's page in image pixels and, for code 0, a
 * centred rectangle that keeps the aspect. Draw reads that state to pick the source span and the
 * screen rectangle, fills the background around them, runs the paint callback, draws under a
 * scissor and runs the overlay callback; ControlToImage inverts the same mapping. GetTexture and
 * UpdateLayout share handedOut_ under the OpenGL lock and then the texture lock, so a texture
 * filled on another thread is sent again on the next draw.
 */
#include "toolkit/fg_picture.h"

#include <GL/gl.h>

#include <algorithm>
#include <climits>
#include <tuple>

#include "toolkit/fg_dialog.h"
#include "toolkit/fg_draw.h"
#include "toolkit/fg_screen.h"

namespace {

// Narrows a 64-bit coordinate to int32_t by clamping, so a value that left the 32-bit range comes
// out as the nearest limit instead of wrapping.
int32_t Saturate(int64_t v) { return static_cast<int32_t>(std::clamp<int64_t>(v, INT32_MIN, INT32_MAX)); }

// One bar of the view over an image side of `size` pixels, showing `page`
// of them: the position is pulled back so that the page ends at the last
// pixel, and a valid range is stored without notifying.
void LayoutBar(CFgUIScrollBar& bar, bool inUse, int64_t page, int64_t size) {
    // A bar out of use is hidden and its stored range is left as it was.
    if (!inUse) {
        CFgViewBars::Hide(bar);
        return;
    }
    int64_t p = bar.position;
    // Example: size 100, page 30, position 80 gives 80 + 29 > 99, so p becomes 70 and the page
    // ends on pixel 99.
    if (p + page - 1 > size - 1) p = size - page;
    // When the page is larger than the image side, p is negative here; the bar then keeps its old
    // range and position but is still shown.
    if (p >= 0 && p + page - 1 <= size - 1) {
        bar.minimum = 0;
        // maximum is the last pixel index, not the count, so SetZoom's test position + page - 1 <=
        // maximum checks the same range.
        bar.maximum = static_cast<int32_t>(size - 1);
        bar.page = static_cast<int32_t>(page);
        bar.position = static_cast<int32_t>(p);
    }
    CFgViewBars::Show(bar);
}

}  // namespace

CFgUIPicture::CFgUIPicture() = default;

CFgUIPicture::~CFgUIPicture() {
    texture.ReleaseGl();
    texture.Clear();
}

// The bars are placed before UpdateLayout reads them, and view's origin is set first so that a
// layout which returns early still leaves it at the control's corner.
int32_t CFgUIPicture::SetRect(int32_t newX, int32_t newY, int32_t newWidth, int32_t newHeight) {
    if (!CFgUIObj::SetRect(newX, newY, newWidth, newHeight)) return 0;
    bars.Place(x, y, width, height);
    view.x0 = x;
    view.y0 = y;
    UpdateLayout();
    return 1;
}

void CFgUIPicture::Enable(int32_t enable) {
    CFgViewBars::EnableControl(*this, enable);
    bars.Enable(enable);
}

void CFgUIPicture::SetImage(const CFgTexture* image) {
    const int32_t oldWidth = ImageWidth();
    const int32_t oldHeight = ImageHeight();
    // A null image or the picture's own texture copies nothing; an image without pixels empties
    // the texture.
    if (image && image != &texture) {
        if (image->pixels)
            texture.CopyFrom(image);
        else
            texture.Clear();
    }
    // Cleared so that the next Paint does not send the stored pixels again before the callback has
    // drawn.
    painted = 0;
    // Layout runs only when the dimensions change, so a same-size image keeps the current scroll
    // positions.
    if (ImageWidth() != oldWidth || ImageHeight() != oldHeight) UpdateLayout();
    CFgScreen* owner = OwnerScreen();
    if (!texture.screen && texture.pixels && owner) texture.AttachToScreen(owner);
}

CFgTexture* CFgUIPicture::GetTexture() {
    // The name is kept: the next draw sends the refilled rows into it.
    CriticalSectionLock gl(g_GlLock);
    // Taken after the OpenGL lock, in the same order as UpdateLayout takes them.
    CriticalSectionLock own(texture.lock);
    handedOut_ = 1;
    // The send count recorded here lets UpdateLayout tell whether the caller's fill already sent
    // the texture.
    handedOutAt_ = texture.sendCount;
    if (texture.hasName) texture.uploadPending = 1;
    return &texture;
}

void CFgUIPicture::UpdateLayout() {
    // Layout may run on the thread that refilled the texture: it is kept
    // apart from painting by the OpenGL lock.
    CriticalSectionLock gl(g_GlLock);
    if (handedOut_) {
        // The caller has filled the texture it was handed: it is sent again
        // unless the fill sent it already.
        CriticalSectionLock own(texture.lock);
        handedOut_ = 0;
        // Example: handed out at send count 5; if the fill sent the texture itself the count is 6
        // by now and no second send is marked.
        if (texture.hasName && texture.sendCount == handedOutAt_) texture.uploadPending = 1;
    }
    laidOut = 1;
    const int64_t imageWidth = ImageWidth();
    const int64_t imageHeight = ImageHeight();
    const int64_t z = zoom;
    // Fit and stretch never scroll, so both bars go out of use; an empty image leaves laidOut at 0
    // and Draw then only fills the background.
    if (z == kFit || z == kStretch) {
        if (imageWidth == 0 || imageHeight == 0) {
            laidOut = 0;
            bars.DropBoth();
            return;
        }
        bars.horizontalInUse = bars.verticalInUse = 0;
    } else {
        int64_t shownWidth = imageWidth, shownHeight = imageHeight;
        // Example: a 100x80 image at code 3 shows 300x240, at code -4 25x20; a reduction can round
        // a small side down to 0, which is treated like an empty image.
        if (z > 1) {
            shownWidth = imageWidth * z;
            shownHeight = imageHeight * z;
        } else if (z < -1) {
            shownWidth = imageWidth / -z;
            shownHeight = imageHeight / -z;
        }
        if (shownWidth == 0 || shownHeight == 0) {
            laidOut = 0;
            bars.DropBoth();
            return;
        }
        bars.Choose(width, height, shownWidth, shownHeight);
    }
    // Each bar in use takes 16 pixels from the other axis: the vertical bar narrows the view, the
    // horizontal bar shortens it.
    const int64_t availableWidth = width - (bars.verticalInUse ? 16 : 0);
    const int64_t availableHeight = height - (bars.horizontalInUse ? 16 : 0);
    view = {x, y, static_cast<int32_t>(x + availableWidth - 1), static_cast<int32_t>(y + availableHeight - 1)};
    bars.FitToView(view.x1, view.y1);
    // The page is counted in image pixels: a 300-pixel view pages 100 image pixels at code 3 and
    // 600 at code -2.
    int64_t pageWidth = availableWidth, pageHeight = availableHeight;
    if (z > 1) {
        pageWidth /= z;
        pageHeight /= z;
    } else if (z < -1) {
        pageWidth *= -z;
        pageHeight *= -z;
    }
    LayoutBar(bars.horizontal, bars.horizontalInUse, pageWidth, imageWidth);
    LayoutBar(bars.vertical, bars.verticalInUse, pageHeight, imageHeight);
    // fit equals view for every code except 0.
    fit = view;
    if (z == kFit) {
        const int64_t vw = static_cast<int64_t>(view.x1) - view.x0 + 1;
        const int64_t vh = static_cast<int64_t>(view.y1) - view.y0 + 1;
        // fw is the width that keeps the aspect at the view's full height. Example: view 400x300,
        // image 200x100: fw = 300 * 200 / 100 = 600 > 400, so the full width is used with fh = 400
        // * 100 / 200 = 200, centred on the view's middle row.
        const int64_t fw = vh * imageWidth / imageHeight;
        if (fw <= vw) {
            const int64_t cx = (static_cast<int64_t>(view.x0) + view.x1) / 2;
            fit.x0 = static_cast<int32_t>(cx - fw / 2);
            fit.x1 = static_cast<int32_t>(fit.x0 + fw - 1);
        } else {
            const int64_t fh = vw * imageHeight / imageWidth;
            const int64_t cy = (static_cast<int64_t>(view.y0) + view.y1) / 2;
            fit.y0 = static_cast<int32_t>(cy - fh / 2);
            fit.y1 = static_cast<int32_t>(fit.y0 + fh - 1);
        }
    }
}

void CFgUIPicture::SetZoom(int32_t code) {
    // The centre, in image pixels, is taken before the zoom changes: the bar's position plus half
    // its page, or the image's middle when that bar is out of use.
    const int64_t cx = bars.horizontalInUse ? bars.horizontal.page / 2 + static_cast<int64_t>(bars.horizontal.position)
                                            : ImageWidth() / 2;
    const int64_t cy = bars.verticalInUse ? bars.vertical.page / 2 + static_cast<int64_t>(bars.vertical.position)
                                          : ImageHeight() / 2;
    zoom = code;
    UpdateLayout();
    for (auto [bar, inUse, centre] : {std::tuple{&bars.horizontal, bars.horizontalInUse, cx},
                                      std::tuple{&bars.vertical, bars.verticalInUse, cy}}) {
        if (!inUse) continue;
        // Each bar in use is moved so that the old centre sits in the middle of the new page,
        // never below 0; a position that would run past maximum is skipped, leaving the one
        // LayoutBar pulled back to.
        const int64_t wanted = std::max<int64_t>(0, centre - bar->page / 2);
        if (wanted >= bar->minimum && wanted + bar->page - 1 <= bar->maximum) bar->Notify(static_cast<int32_t>(wanted));
    }
}

void CFgUIPicture::ZoomBySteps(int32_t steps) {
    if (!texture.pixels) return;
    int64_t z = zoom;
    int64_t n = steps;
    if (z == kFit || z == kStretch) {
        // No steps change nothing; any step in either direction lands on 1.
        if (n == 0) return;
        z = 1;
        // Example: from fit, +1 lands on 1 with no steps left; +2 lands on 1 and then doubles to
        // 2.
        n += n >= 1 ? -1 : 1;
    }
    // Per step; once the code lies beyond the clamp in the direction of
    // travel, further steps cannot bring it back.
    for (; n >= 1; --n) {
        // Magnifying goes 1, 2, 4; a reduction halves towards zero, -4 to -2, and -2 or -3 halved
        // gives -1, which is the stretch code, so it becomes 1.
        if (z > 0) {
            if (z >= 4) break;
            z *= 2;
        } else {
            z /= 2;
            if (z == -1 || z == 0) z = 1;
        }
    }
    for (; n < 0; ++n) {
        if (z > 0) {
            // Reducing goes 4, 2, 1; 1 halved gives 0, the fit code, so it becomes -2, and -2 goes
            // on to -4.
            z /= 2;
            if (z == 0) z = -2;
        } else {
            if (z <= -4) break;
            z *= 2;
        }
    }
    // A code beyond the range given through SetZoom, such as 8, stops at once on a further
    // magnifying step and is clamped to 4 here; no change returns without layout or repaint.
    z = std::clamp<int64_t>(z, -4, 4);
    if (z == zoom) return;
    SetZoom(static_cast<int32_t>(z));
    RedrawParent();
}

int32_t CFgUIPicture::ControlToImage(int32_t* px, int32_t* py) const {
    if (!px || !py) return 0;
    // With fit the point must fall in the centred image rectangle; every other code tests against
    // the whole view.
    const FgBarRect& area = zoom == kFit ? fit : view;
    if (*px < area.x0 || *px > area.x1 || *py < area.y0 || *py > area.y1) return 0;
    const int64_t imageWidth = ImageWidth();
    const int64_t imageHeight = ImageHeight();
    int64_t dx = static_cast<int64_t>(*px) - view.x0;
    int64_t dy = static_cast<int64_t>(*py) - view.y0;
    const int64_t z = zoom;
    if (z == kFit) {
        // Proportional mapping from the fit rectangle. Example: fit 200 wide, image 100 wide,
        // point 150 pixels in gives 100 * 150 / 200 = 75.
        dx = imageWidth * (static_cast<int64_t>(*px) - fit.x0) / (static_cast<int64_t>(fit.x1) - fit.x0 + 1);
        dy = imageHeight * (static_cast<int64_t>(*py) - fit.y0) / (static_cast<int64_t>(fit.y1) - fit.y0 + 1);
    } else if (z == kStretch) {
        dx = imageWidth * dx / (static_cast<int64_t>(view.x1) - view.x0 + 1);
        dy = imageHeight * dy / (static_cast<int64_t>(view.y1) - view.y0 + 1);
    } else if (z <= -2) {
        // The inverse of Draw's scale: a reduction multiplies, a magnification divides and
        // truncates; at code 3 an offset of 7 is image pixel 2 before the bar position is added.
        dx *= -z;
        dy *= -z;
    } else if (z >= 2) {
        dx /= z;
        dy /= z;
    }
    // A bar out of use sits at 0.
    dx += bars.horizontal.position;
    dy += bars.vertical.position;
    *px = Saturate(dx);
    *py = Saturate(dy);
    // The coordinates are written even when they fall outside the image; only the result tells
    // whether they lie inside it.
    return dx >= 0 && dx < imageWidth && dy >= 0 && dy < imageHeight ? 1 : 0;
}

void CFgUIPicture::SourceSpan(int64_t* sx, int64_t* sy, int64_t* sw, int64_t* sh) const {
    const int64_t imageWidth = ImageWidth();
    const int64_t imageHeight = ImageHeight();
    *sx = 0;
    *sw = imageWidth;
    *sy = 0;
    *sh = imageHeight;
    // A partly visible next column or row is drawn too.
    if (bars.horizontalInUse) {
        *sx = bars.horizontal.position;
        *sw = bars.horizontal.page + (*sx + bars.horizontal.page < imageWidth ? 1 : 0);
    }
    // Example: image height 500, position 100, page 200: 300 < 500, so 201 rows are drawn.
    if (bars.verticalInUse) {
        *sy = bars.vertical.position;
        *sh = bars.vertical.page + (*sy + bars.vertical.page < imageHeight ? 1 : 0);
    }
}

void CFgUIPicture::FillAround(CFgScreen* screen, const FgBarRect& outer, const FgBarRect& inner) const {
    // An empty inner rectangle means nothing is covered, so the whole outer rectangle is filled.
    if (inner.x1 < inner.x0 || inner.y1 < inner.y0) {
        FgFillRect(screen, outer.x0, outer.y0, outer.x1, outer.y1, background);
        return;
    }
    // The top and bottom bands span the full outer width, the side bands only the inner rows, so
    // no pixel is filled twice.
    if (inner.y0 > outer.y0) FgFillRect(screen, outer.x0, outer.y0, outer.x1, inner.y0 - 1, background);
    if (inner.y1 < outer.y1) FgFillRect(screen, outer.x0, inner.y1 + 1, outer.x1, outer.y1, background);
    if (inner.x0 > outer.x0) FgFillRect(screen, outer.x0, inner.y0, inner.x0 - 1, inner.y1, background);
    if (inner.x1 < outer.x1) FgFillRect(screen, inner.x1 + 1, inner.y0, outer.x1, inner.y1, background);
}

void CFgUIPicture::Paint(CFgScreen* screen, CFgFont* font) {
    // The stored pixels are sent again only when the callback ran on the previous paint, so each
    // callback starts from the image's own pixels.
    if (painted) {
        painted = 0;
        texture.Upload();
    }
    if (paintCallback) {
        paintCallback(screen, font, &texture, callbackData);
        painted = 1;
    }
}

void CFgUIPicture::Draw(CFgScreen* screen, CFgFont* font) {
    const FgBarRect control{x, y, Right(), Bottom()};
    // Before a successful layout, or with an empty image, only the background is drawn.
    if (!laidOut) {
        FgFillRect(screen, control.x0, control.y0, control.x1, control.y1, background);
        return;
    }
    int64_t sx, sy, sw, sh;
    SourceSpan(&sx, &sy, &sw, &sh);
    const int64_t z = zoom;
    int64_t x0 = view.x0, y0 = view.y0, x1 = view.x1, y1 = view.y1;
    // Fit draws into the fit rectangle, stretch over the whole view; a magnification draws z
    // screen pixels per source pixel from the view's corner, so the extra partly visible column
    // runs past the view and the scissor cuts it.
    if (z == kFit) {
        x0 = fit.x0, y0 = fit.y0, x1 = fit.x1, y1 = fit.y1;
    } else if (z >= 1) {
        x1 = x0 - 1 + z * sw;
        y1 = y0 - 1 + z * sh;
    } else if (z <= -2) {
        // Whole screen pixels of |z| image pixels each, so that the drawn
        // scale is exactly the one ControlToImage maps back with.
        x1 = x0 + sw / -z - 1;
        // Example: code -3 with 301 source columns draws 100 screen columns from 300 of them,
        // dropping the remainder.
        y1 = y0 + sh / -z - 1;
        sw = sw / -z * -z;
        sh = sh / -z * -z;
    }
    // The background shows around the image: an opaque image covers the
    // part of the view it is drawn over, so only the rest is filled.
    FgBarRect covered{view.x0, view.y0, view.x0 - 1, view.y0 - 1};
    // A texture with pixels joins the screen being drawn when it is not attached yet; one attached
    // to another screen is not drawn here.
    if (!texture.screen && texture.pixels) texture.AttachToScreen(screen);
    const bool drawable = x1 >= x0 && y1 >= y0 && texture.pixels && texture.screen == screen;
    // An image with alpha leaves covered empty, so the background is filled under it as well.
    if (drawable && !texture.alpha)
        covered = {Saturate(std::max<int64_t>(x0, view.x0)), Saturate(std::max<int64_t>(y0, view.y0)),
                   Saturate(std::min<int64_t>(x1, view.x1)), Saturate(std::min<int64_t>(y1, view.y1))};
    FillAround(screen, control, covered);
    Paint(screen, font);
    // The view clip is a scissor: the same pixels as a stencil clip, and
    // nothing clipped while the paint callback drew into the texture.
    FgScissorRect(screen, view.x0, view.y0, view.x1, view.y1);
    // When DrawRegion fails, the area the earlier fill skipped is filled now.
    if (drawable &&
        !texture.DrawRegion(static_cast<double>(x0), static_cast<double>(y0), static_cast<double>(x1 - x0 + 1),
                            static_cast<double>(y1 - y0 + 1), static_cast<double>(sx), static_cast<double>(sy),
                            static_cast<double>(sw), static_cast<double>(sh)) &&
        covered.x1 >= covered.x0)
        FgFillRect(screen, covered.x0, covered.y0, covered.x1, covered.y1, background);
    if (overlayCallback)
        overlayCallback(screen, font, Saturate(x0), Saturate(y0), Saturate(x1), Saturate(y1), Saturate(sx),
                        Saturate(sy), Saturate(sx + sw - 1), Saturate(sy + sh - 1), zoom, callbackData);
    // Both tests are switched off so that the clip does not reach whatever the screen draws next.
    glDisable(GL_SCISSOR_TEST);
    glDisable(GL_STENCIL_TEST);
}

void CFgUIPicture::RenderAtImageSize(CFgScreen* screen, CFgFont* font, CFgTexture* target) {
    // Nothing is rendered before a successful layout.
    if (!laidOut) return;
    Paint(screen, font);
    // A paint callback may have drawn into the texture's storage: only the
    // draw carries that.
    if (!target || paintCallback || !target->SendCellFrom(&texture)) {
        if (!texture.screen && texture.pixels) texture.AttachToScreen(screen);
        texture.DrawFullViewport();
    }
    // The overlay gets the image rectangle both as the view and as the source span, at zoom code
    // 1.
    const int32_t w = ImageWidth() - 1;
    const int32_t h = ImageHeight() - 1;
    if (overlayCallback) overlayCallback(screen, font, 0, 0, w, h, 0, 0, w, h, 1, callbackData);
}

void CFgUIPicture::OnAttach() {
    // Same order as SetRect: the bars are placed and attached before UpdateLayout reads them.
    bars.Place(x, y, width, height);
    view.x0 = x;
    view.y0 = y;
    bars.Attach(this);
    UpdateLayout();
    CFgScreen* owner = OwnerScreen();
    if (texture.pixels && owner) texture.AttachToScreen(owner);
}

void CFgUIPicture::OnVisibleChanged(uint32_t shown, uint64_t argument) { bars.FollowVisible(shown, argument); }
