#include "platform/atomic_save.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>

#include "platform/utf8.h"

namespace {

AtomicSaveHook g_Hook = nullptr;
void* g_HookUser = nullptr;
AtomicSaveSyncHook g_SyncHook = nullptr;
void* g_SyncHookUser = nullptr;

// The folder of a path, "." for a bare name.
std::string FolderOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? std::string("/") : path.substr(0, slash);
}

// Flushes a file or a folder to the disk; false when that failed.
bool Flush(const std::string& path, bool folder) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | (folder ? O_DIRECTORY : 0));
    if (fd < 0) return false;
    int r = 0;
    do {
        r = g_SyncHook ? g_SyncHook(fd, path.c_str(), folder ? 1 : 0, g_SyncHookUser) : fsync(fd);
    } while (r != 0 && errno == EINTR);
    const int error = errno;
    close(fd);
    // Some file systems cannot flush a folder at all: then there is nothing
    // to wait for.
    return r == 0 || (folder && error == EINVAL);
}

}  // namespace

AtomicSaveSyncHook AtomicSaveSetSyncHook(AtomicSaveSyncHook hook, void* user) {
    AtomicSaveSyncHook previous = g_SyncHook;
    g_SyncHook = hook;
    g_SyncHookUser = user;
    return previous;
}

AtomicSaveHook AtomicSaveSetTestHook(AtomicSaveHook hook, void* user) {
    AtomicSaveHook previous = g_Hook;
    g_Hook = hook;
    g_HookUser = user;
    return previous;
}

AtomicSave::~AtomicSave() { Abort(); }

int32_t AtomicSave::Begin(const wchar_t* target) {
    Abort();
    if (!target || !target[0]) return 0;
    return BeginUtf8(PlatWideToUtf8(target));
}

int32_t AtomicSave::BeginUtf8(const std::string& target) {
    Abort();
    if (target.empty()) return 0;
    target_ = target;
    struct stat link {};
    if (lstat(target_.c_str(), &link) == 0 && S_ISLNK(link.st_mode)) {
        // Replace the file the link names, not the link.
        if (char* resolved = realpath(target_.c_str(), nullptr)) {
            target_ = resolved;
            std::free(resolved);
        }
    }
    struct stat existing {};
    const bool exists = stat(target_.c_str(), &existing) == 0;
    if (exists && S_ISDIR(existing.st_mode)) return 0;
    if (exists && !S_ISREG(existing.st_mode)) {
        direct_ = true;
        temporary_ = target_;
        temporaryWide_ = PlatUtf8ToWide(temporary_.c_str());
        return 1;
    }
    // "<folder>/.<name>.XXXXXX.<ext>": hidden, in the same folder (so the
    // rename stays on one file system), with the same extension.
    const size_t slash = target_.rfind('/');
    const std::string folder = slash == std::string::npos ? std::string() : target_.substr(0, slash + 1);
    const std::string name = slash == std::string::npos ? target_ : target_.substr(slash + 1);
    if (name.empty()) return 0;
    const size_t dot = name.rfind('.');
    const bool hasExtension = dot != std::string::npos && dot != 0;
    const std::string stem = hasExtension ? name.substr(0, dot) : name;
    const std::string suffix = hasExtension ? name.substr(dot) : std::string();
    std::string pattern = folder + "." + stem + ".XXXXXX" + suffix;
    const int fd = mkstemps(pattern.data(), static_cast<int>(suffix.size()));
    if (fd < 0) return 0;
    // mkstemps makes the file private; a saved file gets the mode of the
    // file it replaces, or the usual mode.
    mode_t mode = 0;
    if (exists) {
        mode = existing.st_mode & 07777;
    } else {
        const mode_t mask = umask(0);
        umask(mask);
        mode = 0666 & ~mask;
    }
    fchmod(fd, mode);
    close(fd);
    replaces_ = exists;
    temporary_ = pattern;
    temporaryWide_ = PlatUtf8ToWide(pattern.c_str());
    return 1;
}

int32_t AtomicSave::Commit() {
    AtomicSave* self = this;
    return CommitAll(&self, 1);
}

int32_t AtomicSave::CommitAll(AtomicSave* const* saves, size_t count) {
    auto abortAll = [&] {
        for (size_t i = 0; i < count; ++i)
            if (saves[i]) saves[i]->Abort();
    };
    // Every temporary complete on the disk before any old file goes.
    bool ok = true;
    for (size_t i = 0; i < count && ok; ++i) {
        AtomicSave* s = saves[i];
        if (!s) continue;
        if (s->temporary_.empty()) {
            ok = false;
        } else if (!s->direct_) {
            // A device or a pipe was written directly: nothing to flush or rename.
            ok = (!g_Hook || g_Hook(s->temporary_.c_str(), g_HookUser) != 0) && Flush(s->temporary_, false);
        }
    }
    if (!ok) {
        abortAll();
        return 0;
    }
    std::set<std::string> folders;
    for (size_t i = 0; i < count; ++i) {
        AtomicSave* s = saves[i];
        if (!s) continue;
        if (!s->direct_) {
            if (std::rename(s->temporary_.c_str(), s->target_.c_str()) != 0) {
                ok = false;
                break;
            }
            folders.insert(FolderOf(s->target_));
        }
        s->direct_ = false;
        s->replaces_ = false;
        s->temporary_.clear();
        s->temporaryWide_.clear();
    }
    // The renames themselves reach the disk with their folders.
    for (const std::string& folder : folders) ok = Flush(folder, true) && ok;
    abortAll();  // whatever was not renamed
    return ok ? 1 : 0;
}

void AtomicSave::Abort() {
    if (!temporary_.empty() && !direct_) unlink(temporary_.c_str());
    direct_ = false;
    replaces_ = false;
    temporary_.clear();
    temporaryWide_.clear();
}
