// Files replaced whole: the new content is written to a temporary file in
// the target's folder, whose name keeps the target's extension (so writers
// that choose by extension choose the same), and renamed over the target
// only once every write and the close succeeded. The commit flushes the
// temporary to the disk before the rename and the folder after it, so that
// a crash of the machine or a power loss leaves either the old file or the
// new one, never an empty or cut one. A failure before the rename (a write,
// the close, the flush) removes the temporary and leaves an existing target
// as it was.
//
// A target that is a symbolic link is replaced through the link: the file
// it names (through every link of a chain) gets the new content and the link
// stays; a dangling link's file is made when its folder exists. A link that
// cannot be followed (a loop, a missing folder) fails Begin, with errno
// saying why, and is left as it is. A target that exists and
// is no regular file (a device, a pipe) has no bytes to keep and must never
// be replaced by a file: it is written directly. A replaced file keeps its
// permission bits.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

class AtomicSave {
public:
    AtomicSave() = default;
    // Removes a temporary that was not committed.
    ~AtomicSave();
    AtomicSave(const AtomicSave&) = delete;
    AtomicSave& operator=(const AtomicSave&) = delete;

    // Makes the (empty) temporary beside `target`; 0 when it cannot be made
    // (errno says why).
    int32_t Begin(const wchar_t* target);
    // The same for a UTF-8 path.
    int32_t BeginUtf8(const std::string& target);
    // The temporary's path, to write to.
    const std::wstring& TemporaryPath() const { return temporaryWide_; }
    const std::string& TemporaryPathUtf8() const { return temporary_; }
    // True when Begin found a regular file at the target (through a link):
    // a commit replaces it, an abort keeps it.
    bool Replaces() const { return replaces_; }
    // Flushes the temporary, renames it over the target and flushes the
    // folder; 0 when a step fails or the test hook refuses. A failure up to
    // the rename removes the temporary and keeps the old file; a folder that
    // cannot be flushed after it fails the save too, with the new file in place
    // (the rename may not survive a crash).
    int32_t Commit();
    // Commits several saves as one: every temporary is flushed first, and
    // when one cannot be, none is renamed (every old file stays); then each
    // is renamed and each folder flushed once. Null entries are skipped.
    static int32_t CommitAll(AtomicSave* const* saves, size_t count);
    // Removes the temporary.
    void Abort();

private:
    std::string target_;
    std::string temporary_;
    std::wstring temporaryWide_;
    bool direct_ = false;  // the target itself is written (no regular file)
    bool replaces_ = false;
};

// Test seam: called with the temporary's path just before the rename; a 0
// answer fails the save (the hook may damage the temporary first). Null in
// the program; the previous hook is returned.
using AtomicSaveHook = int32_t (*)(const char* temporaryPath, void* user);
AtomicSaveHook AtomicSaveSetTestHook(AtomicSaveHook hook, void* user);

// Test seam: stands in for fsync(2) in a commit's flushes, called with the
// open descriptor and path of the temporary (folder 0) or of the folder
// (folder 1); returns 0 or -1 with errno set, as fsync does. Null in the
// program; the previous hook is returned.
using AtomicSaveSyncHook = int32_t (*)(int fd, const char* path, int32_t folder, void* user);
AtomicSaveSyncHook AtomicSaveSetSyncHook(AtomicSaveSyncHook hook, void* user);
