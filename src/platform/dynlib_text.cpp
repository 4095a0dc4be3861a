// A library left out, in words: English for standard error and the English
// interface, Japanese for the Japanese one.
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/dynlib.h"
#include "platform/error_text.h"
#include "platform/utf8.h"

namespace {

// Decimal digits of an unsigned value, used for segment indices, ELF header fields and byte
// offsets in the messages.
std::wstring Number(uint64_t v) { return std::to_wstring(v); }

// Names the part of the library that a cut or broken fault concerns, in the chosen language. A
// segment carries its index, so index 2 gives "segment 2". A part outside the listed cases gives
// an empty string.
std::wstring PartText(const PlatLibraryProblem& p, bool jp) {
    switch (p.part) {
        case kPlatElfHeader: return jp ? L"ELF ヘッダー" : L"ELF header";
        case kPlatElfProgramHeaders: return jp ? L"プログラムヘッダー" : L"program headers";
        case kPlatElfSegment: return (jp ? L"セグメント " : L"segment ") + Number(p.index);
        case kPlatElfDynamic: return jp ? L"ダイナミックセクション" : L"dynamic section";
        case kPlatElfSectionHeaders: return jp ? L"セクションヘッダー" : L"section headers";
        case kPlatElfSymbols: return jp ? L"シンボルテーブル" : L"symbol table";
        case kPlatElfRelocations: return jp ? L"再配置情報" : L"relocations";
        case kPlatElfVersions: return jp ? L"バージョン情報" : L"version tables";
    }
    return std::wstring();
}

// Whether the English name of the part is plural, so the verb agrees: "its relocations run" but
// "its symbol table runs", and "its version tables are broken" but "its ELF header is broken".
bool Plural(PlatElfPart part) {
    return part == kPlatElfProgramHeaders || part == kPlatElfSectionHeaders || part == kPlatElfRelocations ||
           part == kPlatElfVersions;
}

// The system's reason in the interface's language.
std::wstring SystemText(int error, bool jp) {
    // Zero means no errno was kept with the fault. It gets its own words instead of going to
    // PlatErrorText, which in English would give only "system error 0".
    if (!error) return jp ? L"原因不明" : L"unknown error";
    return PlatErrorText(error, jp);
}

}  // namespace

// Gives one clause per fault, lower case and without a final stop, so a caller can place it after
// a colon. kPlatLibOk and any fault outside the switch give an empty string. The detail is
// converted from UTF-8 once, before the switch, though only the loader and entry-point faults use
// it.
std::wstring PlatLibraryProblemText(const PlatLibraryProblem& p, bool jp) {
    const std::wstring detail = PlatUtf8ToWide(p.detail.c_str());
    switch (p.fault) {
        case kPlatLibOk: return std::wstring();
        case kPlatLibMissing: return jp ? L"ファイルが存在しません" : L"the file does not exist";
        case kPlatLibFolder: return jp ? L"フォルダーです" : L"it is a folder";
        case kPlatLibNotFile:
            return jp ? L"通常のファイルではありません（デバイス、パイプまたはソケット）"
                      : L"it is not a regular file (a device, pipe or socket)";
        case kPlatLibLinkLoop: return jp ? L"シンボリックリンクが循環しています" : L"its symbolic links loop";
        case kPlatLibNoAccess: return jp ? L"読み取りが許可されていません" : L"reading it is not permitted";
        case kPlatLibUnreadable:
            // With errno EIO, the English reads "it cannot be read (input/output error)".
            return (jp ? L"読み込めません（" : L"it cannot be read (") + SystemText(p.error, jp) + (jp ? L"）" : L")");
        case kPlatLibEmpty: return jp ? L"ファイルが空です" : L"the file is empty";
        case kPlatLibNotElf:
            return jp ? L"共有ライブラリではありません（ELF ヘッダーがありません）"
                      : L"it is not a shared library (no ELF header)";
        case kPlatLibOtherClass:
            return jp ? L"このプログラムとビット数の違うライブラリです（ELF class " + Number(p.value) + L"）"
                      : L"it is a library of another word size than this program (ELF class " + Number(p.value) +
                            L")";
        case kPlatLibOtherOrder:
            return jp ? L"バイト順の違うライブラリです（ELF data " + Number(p.value) + L"）"
                      : L"it is a library of the other byte order (ELF data " + Number(p.value) + L")";
        case kPlatLibOtherMachine:
            return jp ? L"別のプロセッサー用のライブラリです（ELF machine " + Number(p.value) + L"）"
                      : L"it is built for another processor (ELF machine " + Number(p.value) + L")";
        case kPlatLibNotShared:
            return jp ? L"共有ライブラリではなく、プログラムかオブジェクトファイルです（ELF type " + Number(p.value) + L"）"
                      : L"it is a program or an object file, not a shared library (ELF type " + Number(p.value) + L")";
        // With part kPlatElfSymbols, end 8192 and size 4096, the English reads "it is cut short:
        // its symbol table runs to byte 8192, the file holds 4096 bytes".
        case kPlatLibCut:
            // A number before the particle keeps a blank between them.
            return jp ? L"途中で切れています: " + PartText(p, jp) + (p.part == kPlatElfSegment ? L" は " : L"は ") +
                            Number(p.end) + L" バイト目まで続きますが、ファイルは " + Number(p.size) + L" バイトです"
                      : L"it is cut short: its " + PartText(p, jp) + (Plural(p.part) ? L" run" : L" runs") +
                            L" to byte " + Number(p.end) + L", the file holds " + Number(p.size) + L" bytes";
        case kPlatLibBroken:
            // The particle rule of the cut case holds here too: a segment gives "セグメント 3 が壊れています"
            // with a blank after the number, while other parts join the particle directly.
            return jp ? PartText(p, jp) + (p.part == kPlatElfSegment ? L" が" : L"が") + L"壊れています"
                      : L"its " + PartText(p, jp) + (Plural(p.part) ? L" are broken" : L" is broken");
        case kPlatLibChanged: return jp ? L"読み込む間にファイルが変わりました" : L"the file changed while it was loaded";
        case kPlatLibLoader:
            // The detail is appended unchanged after the colon.
            return (jp ? L"ライブラリとして読み込めません: " : L"cannot be loaded: ") + detail;
        case kPlatLibNoEntryPoint:
            return jp ? L"エントリーポイント " + detail + L" がありません" : L"missing entry point: " + detail;
        case kPlatLibInitDeclined:
            return jp ? L"em_init が 0 を返しました（プラグインが開始を断りました）"
                      : L"em_init gave 0 (the plug-in declined to start)";
        case kPlatLibNoExtensions:
            return jp ? L"em_info が拡張子の一覧を返しませんでした" : L"em_info gave no extension list";
        case kPlatLibPathTooLong:
            return jp ? L"パスが 1023 文字を超えています" : L"path longer than 1023 characters";
    }
    return std::wstring();
}

// Writes one English line on standard error, whatever the interface language. For example, what
// "library", path /a/b.so and an empty file print "korvane: library /a/b.so refused: the file is
// empty". The path and problem are then kept in leftOut, unless leftOut is null.
void PlatLeaveOutLibrary(std::vector<PlatLeftOutLibrary>* leftOut, const char* what, const std::wstring& path,
                         const PlatLibraryProblem& problem) {
    const std::string reason = PlatWideToUtf8(PlatLibraryProblemText(problem, false).c_str());
    std::fprintf(stderr, "korvane: %s %s refused: %s\n", what, PlatWideToUtf8(path.c_str()).c_str(), reason.c_str());
    if (leftOut) leftOut->push_back({path, problem});
}

// Shorthand for faults that need no ELF part, number or errno. Only fault is set, and detail when
// it is non-null; the other fields keep their defaults.
void PlatLeaveOutLibrary(std::vector<PlatLeftOutLibrary>* leftOut, const char* what, const std::wstring& path,
                         PlatLibraryFault fault, const char* detail) {
    PlatLibraryProblem problem;
    problem.fault = fault;
    if (detail) problem.detail = detail;
    PlatLeaveOutLibrary(leftOut, what, path, problem);
}
