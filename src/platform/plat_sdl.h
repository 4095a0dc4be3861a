// Internal to the window part of the platform layer: the SDL start-up and the
// state that the window and message code share.
#pragma once

#include <cstdint>
#include <string>
#include <type_traits>

#include <SDL.h>

#include "platform/plat_window.h"
#include "platform/utf8.h"

// Keeps a failed step with SDL's reason (SDL_GetError of this thread) for
// PlatGetWindowFailure, unless an earlier failure is kept.
void PlatRecordStepFailure(PlatWindowStep step);
// Passes on the result of an SDL call made for `step`, and records the step
// when the call failed (a null pointer, a non-zero status). Every call that
// starts SDL's video, creates a window or an OpenGL context, or makes a
// context current is made through here, so that whatever fails says why.
template <typename T>
T PlatStep(PlatWindowStep step, T result) {
    bool failed = false;
    if constexpr (std::is_pointer_v<T>)
        failed = result == nullptr;
    else
        failed = result != 0;
    if (failed) PlatRecordStepFailure(step);
    return result;
}

// Starts SDL's video and event systems once; false when they are unavailable.
bool PlatSdlInit();
// On X11, keeps an event sent to a window that has just been destroyed (SDL's
// wake-up of a waiting loop) from ending the program through Xlib's default
// error handler. Called once SDL's video is up.
void PlatTolerateGoneWindows();

// What the layer knows of one of its windows.
struct PlatWindowState {
    SDL_Window* sdl = nullptr;
    void* user = nullptr;
    int32_t x = 0;  // client position and size as last reported to the handler
    int32_t y = 0;
    int32_t width = 0;
    int32_t height = 0;
    bool shown = false;
    bool popup = false;  // a borderless popup (menus): placed exactly, never focused
};
// Null when the id names no window of the layer. User-interface thread only.
PlatWindowState* PlatFindWindow(uint32_t window);

// A raw press or release of a mouse button (1 left, 2 middle, 3 right)
// anywhere on the desktop; valid only inside an SDL event watch, where the
// event's data still exists.
bool PlatRawButtonEvent(const SDL_Event& event, int* button, bool* down);
// True when a desktop point lies in the client area of a shown window.
bool PlatPointOverWindow(int32_t x, int32_t y);

// Translates one SDL event into queued messages.
void PlatTranslateEvent(const SDL_Event& event);
// Clears capture and pending input state that refers to a destroyed window.
void PlatForgetWindowInput(uint32_t window);

// The virtual-key code of the key at the scancode's position on a JIS
// keyboard; 0 for keys the toolkit does not use.
uint32_t PlatVirtualKeyFromScancode(SDL_Scancode scancode);
// Control character a key press produces that SDL sends no text for
// (Backspace, Tab, Enter, Esc, Ctrl+letter); 0 for none.
uint32_t PlatControlCharacter(SDL_Scancode scancode, uint16_t modifiers);

