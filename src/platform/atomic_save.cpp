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

// The path a chain of symbolic links starting at `path` ends at: a file,
// a folder, anything that is no link, or a name not taken (a dangling
// link's file, which the save makes when its folder exists). False, with
// errno saying why, when the chain cannot be followed: a loop, a folder on
// the way that is no folder, a link unreadable.
bool FollowLinks(std::string* path) {
    // As many links as the system follows in one path before it gives up.
    constexpr int kMostLinks = 40;
    for (int links = 0;; ++links) {
        struct stat info {};
        if (lstat(path->c_str(), &info) != 0) return errno == ENOENT;
        if (!S_ISLNK(info.st_mode)) return true;
        if (links == kMostLinks) return errno = ELOOP, false;
        std::string to(4096, '\0');
        const ssize_t n = readlink(path->c_str(), to.data(), to.size());
        if (n < 0) return false;
        if (n == 0 || static_cast<size_t>(n) == to.size()) return errno = ENAMETOOLONG, false;
        to.resize(static_cast<size_t>(n));
        // A relative link names its file from the link's own folder.
        *path = to[0] == '/' ? to : FolderOf(*path) + "/" + to;
    }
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
    if (!target || !target[0]) return errno = ENOENT, 0;
    return BeginUtf8(PlatWideToUtf8(target));
}

int32_t AtomicSave::BeginUtf8(const std::string& target) {
    Abort();
    if (target.empty()) return errno = ENOENT, 0;
    target_ = target;
    struct stat link {};
    if (lstat(target_.c_str(), &link) == 0 && S_ISLNK(link.st_mode)) {
        // Replace the file the link names, never the link: a link that
        // cannot be followed fails the save and stays as it is.
        if (!FollowLinks(&target_)) {
            const int error = errno;
            target_.clear();
            errno = error;
            return 0;
        }
    }
    struct stat existing {};
    const bool exists = stat(target_.c_str(), &existing) == 0;
    if (exists && S_ISDIR(existing.st_mode)) return errno = EISDIR, 0;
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
    if (name.empty()) return errno = EISDIR, 0;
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
