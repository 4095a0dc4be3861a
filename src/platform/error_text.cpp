// The system's errors in words, English and Japanese. The C library gives
// its words in English only (the program never sets a locale for them), so
// the errors a file, folder or library operation meets are named here.
#include "platform/error_text.h"

#include <cerrno>
#include <cstring>

#include "platform/utf8.h"

namespace {

// One row of the table: an errno value with its English and Japanese phrasing, both without a
// final stop.
struct ErrorWords {
    int error;
    const wchar_t* english;
    const wchar_t* japanese;
};

// Find searches this table in order, so if two errno macros share a value on some system, the
// earlier row wins. ENXIO and ENODEV share the same words.
constexpr ErrorWords kErrorWords[] = {
    {EACCES, L"permission denied", L"アクセスが許可されていません"},
    {EPERM, L"the operation is not permitted", L"この操作は許可されていません"},
    {ENOENT, L"no such file or folder", L"ファイルまたはフォルダーがありません"},
    {ENOTDIR, L"a part of the path is not a folder", L"パスの途中にフォルダーでないものがあります"},
    {EISDIR, L"it is a folder", L"フォルダーです"},
    {ELOOP, L"its symbolic links loop", L"シンボリックリンクが循環しています"},
    {ENAMETOOLONG, L"the name is too long", L"名前が長すぎます"},
    {EIO, L"input/output error", L"入出力エラーです"},
    {ENOSPC, L"no space left on the device", L"ディスクの空き容量がありません"},
    {EDQUOT, L"the disk quota is exceeded", L"ディスクの使用量の上限を超えています"},
    {EFBIG, L"the file is too large", L"ファイルが大きすぎます"},
    {EROFS, L"the file system is read-only", L"読み取り専用のファイルシステムです"},
    {ENOMEM, L"not enough memory", L"メモリーが足りません"},
    {EMFILE, L"too many files are open in this program", L"このプログラムが開いているファイルが多すぎます"},
    {ENFILE, L"too many files are open in the system", L"システム全体で開いているファイルが多すぎます"},
    {EBUSY, L"the file or device is busy", L"ファイルかデバイスが使用中です"},
    {ETXTBSY, L"the file is in use by a running program", L"実行中のプログラムが使用しているファイルです"},
    {ENXIO, L"no such device", L"デバイスがありません"},
    {ENODEV, L"no such device", L"デバイスがありません"},
    {EOVERFLOW, L"the file is too large for this operation", L"この操作には大きすぎるファイルです"},
    {ESTALE, L"the network file is no longer valid", L"ネットワーク上のファイルが無効になっています"},
    {EAGAIN, L"the resource is temporarily unavailable", L"一時的に使用できません"},
    {EINTR, L"the operation was interrupted", L"操作が中断されました"},
    {EINVAL, L"an invalid argument", L"引数が正しくありません"},
    {EEXIST, L"it already exists", L"すでに存在します"},
    {EXDEV, L"it lies on another file system", L"別のファイルシステムにあります"},
    {ENOTEMPTY, L"the folder is not empty", L"フォルダーが空ではありません"},
};

// Scans the table linearly and returns null when the error has no row.
const ErrorWords* Find(int error) {
    for (const ErrorWords& w : kErrorWords)
        if (w.error == error) return &w;
    return nullptr;
}

}  // namespace

// An error in the table gives the table's words. Any other error gives its number: in Japanese
// only the number, and in English the number followed by the C library's words, as in "system
// error 1234: " and the strerror text.
std::wstring PlatErrorText(int error, bool japanese) {
    if (const ErrorWords* w = Find(error)) return japanese ? w->japanese : w->english;
    const std::wstring number = std::to_wstring(error);
    if (japanese) return L"システムエラー（番号 " + number + L"）";
    // Zero skips strerror, so the English reads just "system error 0".
    const char* words = error ? std::strerror(error) : nullptr;
    return L"system error " + number + (words ? L": " + PlatUtf8ToWide(words) : std::wstring());
}

// True only for errors that have a row, so tests can tell the table's words from the numbered
// fallback.
bool PlatErrorTextKnown(int error) { return Find(error) != nullptr; }
