// Message loops, the quit flag and the worker hand-off wait of the toolkit.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "platform/kernel.h"

class CFgScreen;

extern std::atomic<uint32_t> g_QuitRequested;  // set once by any loop that receives the quit message
extern CFgScreen* g_MainScreen;

// Stores the main screen (whose destruction posts the quit message) and
// dispatches messages until the quit message arrives or the quit flag is set;
// does not start once the flag is set.
void FgRunMessageLoop(CFgScreen* mainScreen);
// Dispatches every queued message (those other threads post meanwhile wait
// for the next call, so a busy worker cannot keep it from returning); 0 when
// the quit message arrived (the quit flag is then set), else 1.
int32_t FgPumpMessages();
// FgPumpMessages for a wait that holds the rest of the program off as a
// modal screen does, without a loop of its own: mouse and key messages for
// screens other than the `count` given are dropped.
int32_t FgPumpMessagesFor(CFgScreen* const* screens, size_t count);
// Sets *done = 0 and dispatches until *done is non-zero; mouse and key
// messages for screens other than `modalScreen` (when given) are dropped.
// The quit message ends it with the quit flag set. A null `done` runs the
// main loop instead.
void FgRunModalLoop(volatile int32_t* done, CFgScreen* modalScreen);
// Test seam: a function called with the modal screen each time a modal loop
// starts (`FgRunModalLoop` with its modal screen, the menu tracker with its
// root menu), before the first message is taken. Tests post their input to
// the screen there. Null in the program; the previous hook is returned, and
// its pointer in *previousUser when given, so that a hook set for a while
// can put both back.
using FgModalStartHook = void (*)(CFgScreen* modalScreen, void* user);
FgModalStartHook FgSetModalStartHook(FgModalStartHook hook, void* user, void** previousUser = nullptr);
// Calls the installed hook, if any; every modal loop calls it once at its start.
void FgNotifyModalStart(CFgScreen* modalScreen);
// Resets `event`, leaves `cs` when given, then signals `objectToSignal`
// (when given) and waits on `event` without a time limit. 0 for a null event.
int32_t FgWaitEvent(AutoResetEvent* objectToSignal, AutoResetEvent* event, CriticalSection* cs);
