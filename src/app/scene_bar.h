// The scene bar along the bottom of the main window: five icon buttons
// (previous, next, play backward, stop, play forward) and a slider whose
// thumb marks the current scene of a movie or multi-frame document. It owns
// the play loop, a nested message loop that steps the position at a fixed
// interval and tells the listener of every change.
#pragma once

#include <cstdint>

#include "toolkit/fg_control.h"
#include "toolkit/fg_texture.h"

class CVideoPanelListener {
public:
    virtual ~CVideoPanelListener() = default;
    virtual void OnPositionChanged(uint64_t position) { (void)position; }
    // True while the listener cannot take a new position (it is still
    // reading the scene it was told): the bar then neither moves nor starts
    // playing. A stop is always taken.
    virtual bool PositionHeld() { return false; }
    // True while no play loop may start (a listener that redirects its
    // read to each new position still reads one). A play asked for
    // meanwhile waits (`waitingPlay`) until the listener starts it.
    virtual bool PlayHeld() { return PositionHeld(); }
};

// Elements of the bar: seven button places (0 and 6 are never laid out),
// then the thumb.
enum : int32_t {
    kSceneFirst = 0,
    kScenePlayBackward = 1,
    kScenePrevious = 2,
    kSceneStop = 3,
    kSceneNext = 4,
    kScenePlayForward = 5,
    kSceneLast = 6,
    kSceneThumb = 7,
    kSceneElementCount = 8,
};
constexpr uint64_t kSceneIconCell = 32;
constexpr uint64_t kSceneIconCount = 9;  // cell 7 the track piece, 8 the thumb
// The play loop waits in slices of at most this many milliseconds.
constexpr uint64_t kPlayWaitSlice = 50;

// Window coordinates; x -1 means not shown and never hit.
struct SceneBarElement {
    int32_t x = -1;
    int32_t y = 0;
    uint32_t width = 0;
    uint32_t height = 0;
    int32_t hitX = -1;
    uint32_t hitWidth = 0;
    uint64_t iconCell = 0;
};

class CVideoPanel : public CFgUIObj {
public:
    CVideoPanel();
    ~CVideoPanel() override;

    CFgTexture icons;
    SceneBarElement elements[kSceneElementCount];
    int64_t trackStart = 0;  // -1: no track
    int64_t trackEnd = 0;
    uint64_t sceneCount = 1;
    uint64_t position = 0;
    uint64_t msPerScene = 33;  // at least 1
    uint32_t frameSkip = 0;
    int32_t playDirection = 0;  // 0 stopped, +1 forward, -1 backward
    int32_t hovered = -1;
    int32_t dragAnchorX = 0;  // 0: no drag
    uint64_t dragStartPosition = 0;
    // A play direction asked for while the listener held play; a stop, a
    // step or a thumb grab clears it, StartWaitingPlay starts it.
    int32_t waitingPlay = 0;
    CVideoPanelListener* listener = nullptr;  // not owned
    // Set when the listener repaints the whole dialog, this bar included, for
    // every position it is told: the bar then adds no paint of its own.
    uint32_t listenerPaints = 0;

    // The play loop's clock and sleep; tests replace them.
    uint32_t (*tickCount)() = nullptr;
    void (*sleep)(uint32_t milliseconds) = nullptr;

    // 0 when p >= sceneCount, the listener holds the position or put it
    // back; otherwise moves there, tells the listener and repaints.
    // Playback goes on.
    int32_t SetPosition(uint64_t p);
    // Stop playback and move one scene; 0 at the end.
    int32_t StepForward();
    int32_t StepBackward();
    // Plays in a direction (+1, -1) until the end, a stop or the quit
    // message; a loop already running takes the new direction instead.
    // While the listener holds play, the direction waits instead.
    void Play(int32_t direction);
    // Starts the play that waited for the listener, if any is still asked.
    void StartWaitingPlay();
    // Stops playback, the loop running and the play waiting alike.
    void Stop() {
        playDirection = 0;
        waitingPlay = 0;
    }
    // The element whose hit box holds the control-relative point, or -1.
    int32_t HitElement(int32_t mx, int32_t my) const;
    void UpdateThumb();
    void Layout();

    void OnMouseMove(int32_t x, int32_t y) override;
    void OnLButtonDown(int32_t x, int32_t y) override;
    void OnLButtonUp(int32_t x, int32_t y) override;
    void OnKeyStateChanged() override;
    void OnKeyRepeat() override { OnKeyStateChanged(); }
    void Draw(CFgScreen* screen, CFgFont* font) override;
    void OnAttach() override;

private:
    // Moves to p and tells the listener; false when it did not stay there
    // (nothing is done while the listener holds the position).
    bool MoveTo(uint64_t p);
    bool Held() { return listener && listener->PositionHeld(); }
    uint64_t moves_ = 0;  // MoveTo calls, nested ones included
    uint64_t PlayNow();
    bool WaitUntil(uint64_t due);
    uint32_t playTick = 0;    // the tick count at the play clock's last read
    uint64_t playClock = 0;   // ms since the play loop started
};
