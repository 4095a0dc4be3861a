// Keys by position: SDL scancodes to the virtual-key codes a JIS keyboard
// produces at the same place, and the control characters SDL sends no text for.
#include "platform/plat_sdl.h"

// Maps a key by its position to a virtual-key code, or returns 0 for any key with no code.
// PlatTranslateEvent drops key events that get 0.
uint32_t PlatVirtualKeyFromScancode(SDL_Scancode scancode) {
    // The letter scancodes are contiguous, so the offset from A picks the letter: SDL_SCANCODE_C
    // is two past A and gives 'C' (67).
    if (scancode >= SDL_SCANCODE_A && scancode <= SDL_SCANCODE_Z) return 'A' + (scancode - SDL_SCANCODE_A);
    // SDL places 0 after 9 rather than before 1, so this range covers only 1 to 9, and the switch
    // handles '0'.
    if (scancode >= SDL_SCANCODE_1 && scancode <= SDL_SCANCODE_9) return '1' + (scancode - SDL_SCANCODE_1);
    // F1 gives 112, and each later key adds one: F3 is two past F1 and gives 114.
    if (scancode >= SDL_SCANCODE_F1 && scancode <= SDL_SCANCODE_F12) return 112 + (scancode - SDL_SCANCODE_F1);
    // Keypad 1 to 9 give 97 to 105. Keypad 0 comes after keypad 9 in SDL's order, so it is handled
    // below as 96.
    if (scancode >= SDL_SCANCODE_KP_1 && scancode <= SDL_SCANCODE_KP_9) return 97 + (scancode - SDL_SCANCODE_KP_1);
    switch (scancode) {
        case SDL_SCANCODE_0: return '0';
        case SDL_SCANCODE_KP_0: return 96;
        case SDL_SCANCODE_BACKSPACE: return 8;
        case SDL_SCANCODE_TAB: return 9;
        // Both Enter keys give one code, so handlers cannot tell them apart.
        case SDL_SCANCODE_RETURN:
        case SDL_SCANCODE_KP_ENTER: return 13;
        // Left and right modifiers share a code here and below, so a handler sees only that some
        // Shift, Ctrl or Alt went down.
        case SDL_SCANCODE_LSHIFT:
        case SDL_SCANCODE_RSHIFT: return 16;
        case SDL_SCANCODE_LCTRL:
        case SDL_SCANCODE_RCTRL: return 17;
        case SDL_SCANCODE_LALT:
        case SDL_SCANCODE_RALT: return 18;
        case SDL_SCANCODE_PAUSE: return 19;
        case SDL_SCANCODE_CAPSLOCK: return 20;
        case SDL_SCANCODE_INTERNATIONAL2: return 0xF2;  // katakana / hiragana
        case SDL_SCANCODE_ESCAPE: return 27;
        case SDL_SCANCODE_INTERNATIONAL4: return 28;    // henkan (convert)
        case SDL_SCANCODE_INTERNATIONAL5: return 29;    // muhenkan (non-convert)
        case SDL_SCANCODE_SPACE: return 32;
        case SDL_SCANCODE_PAGEUP: return 33;
        case SDL_SCANCODE_PAGEDOWN: return 34;
        case SDL_SCANCODE_END: return 35;
        case SDL_SCANCODE_HOME: return 36;
        case SDL_SCANCODE_LEFT: return 37;
        case SDL_SCANCODE_UP: return 38;
        case SDL_SCANCODE_RIGHT: return 39;
        case SDL_SCANCODE_DOWN: return 40;
        case SDL_SCANCODE_PRINTSCREEN: return 44;
        case SDL_SCANCODE_INSERT: return 45;
        case SDL_SCANCODE_DELETE: return 46;
        case SDL_SCANCODE_LGUI: return 91;
        case SDL_SCANCODE_RGUI: return 92;
        case SDL_SCANCODE_APPLICATION: return 93;
        case SDL_SCANCODE_KP_MULTIPLY: return 106;
        case SDL_SCANCODE_KP_PLUS: return 107;
        case SDL_SCANCODE_KP_MINUS: return 109;
        case SDL_SCANCODE_KP_PERIOD: return 110;
        case SDL_SCANCODE_KP_DIVIDE: return 111;
        case SDL_SCANCODE_NUMLOCKCLEAR: return 144;
        case SDL_SCANCODE_SCROLLLOCK: return 145;
        // The punctuation keys, named by what a JIS keyboard prints on them.
        case SDL_SCANCODE_APOSTROPHE: return 186;      // : *
        case SDL_SCANCODE_SEMICOLON: return 187;       // ; +
        case SDL_SCANCODE_COMMA: return 188;           // , <
        case SDL_SCANCODE_MINUS: return 189;           // - =
        case SDL_SCANCODE_PERIOD: return 190;          // . >
        case SDL_SCANCODE_SLASH: return 191;           // / ?
        case SDL_SCANCODE_LEFTBRACKET: return 192;     // @ `
        case SDL_SCANCODE_RIGHTBRACKET: return 219;    // [ {
        case SDL_SCANCODE_INTERNATIONAL3: return 220;  // yen |
        // Keyboards can report this key position as either scancode, so both give the same code.
        case SDL_SCANCODE_BACKSLASH:
        case SDL_SCANCODE_NONUSHASH: return 221;       // ] }
        case SDL_SCANCODE_EQUALS: return 222;          // ^ ~
        // Keyboards can report the ro key as either scancode, so both give 226.
        case SDL_SCANCODE_INTERNATIONAL1:
        case SDL_SCANCODE_NONUSBACKSLASH: return 226;  // ro: \ _
        default: return 0;
    }
}

// Gives the character for Backspace, Tab, Enter, Escape and Ctrl+letter, which get no text event.
// Any other key gives 0.
uint32_t PlatControlCharacter(SDL_Scancode scancode, uint16_t modifiers) {
    switch (scancode) {
        // These keys give their character whatever modifiers are held.
        case SDL_SCANCODE_BACKSPACE: return 8;
        case SDL_SCANCODE_TAB: return 9;
        case SDL_SCANCODE_RETURN:
        case SDL_SCANCODE_KP_ENTER: return 13;
        case SDL_SCANCODE_ESCAPE: return 27;
        default: break;
    }
    // Ctrl with a letter gives 1 to 26: Ctrl+C gives 3. The same letter with Alt held as well
    // gives 0.
    if ((modifiers & KMOD_CTRL) && !(modifiers & KMOD_ALT) && scancode >= SDL_SCANCODE_A &&
        scancode <= SDL_SCANCODE_Z)
        return 1 + (scancode - SDL_SCANCODE_A);
    return 0;
}
