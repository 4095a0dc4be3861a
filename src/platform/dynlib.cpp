// Loading and releasing libraries. A file is opened without following it
// into a device or pipe, its ELF structure checked through that descriptor,
// and the loader given the path only while the path still names the same,
// unchanged file.
#include "platform/dynlib.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace {

PlatLibraryHook g_Hook = nullptr;
void* g_HookUser = nullptr;

void Stage(PlatLibraryStage stage, const char* path) {
    if (g_Hook) g_Hook(stage, path, g_HookUser);
}

PlatLibraryFault FaultOfErrno(int error) {
    switch (error) {
        case ENOENT:
        case ENOTDIR: return kPlatLibMissing;
        case ELOOP: return kPlatLibLinkLoop;
        case EACCES:
        case EPERM: return kPlatLibNoAccess;
        default: return kPlatLibUnreadable;
    }
}

bool Refuse(PlatLibraryProblem* problem, PlatLibraryFault fault, int error = 0) {
    *problem = PlatLibraryProblem();
    problem->fault = fault;
    problem->error = error;
    return false;
}

// What the file is: a folder, a device or pipe, or a regular file.
bool CheckKind(const struct stat& info, PlatLibraryProblem* problem) {
    if (S_ISDIR(info.st_mode)) return Refuse(problem, kPlatLibFolder);
    if (!S_ISREG(info.st_mode)) return Refuse(problem, kPlatLibNotFile);
    return true;
}

bool SameFile(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
           a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
           a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

// Opens and checks the file at `path`; the open descriptor and its status,
// or -1 with the reason.
int OpenChecked(const char* path, struct stat* info, PlatLibraryProblem* problem) {
    // The kind is known before opening: opening a device can have effects of
    // its own, and a pipe would wait for a writer. Should the path name a
    // pipe by the time it is opened, the open does not wait (O_NONBLOCK) and
    // what was opened is refused for its kind below.
    if (stat(path, info) != 0) return Refuse(problem, FaultOfErrno(errno), errno), -1;
    if (!CheckKind(*info, problem)) return -1;
    Stage(kPlatLibStageKindKnown, path);
    const int fd = open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) return Refuse(problem, FaultOfErrno(errno), errno), -1;
    // What was opened is what is checked, whatever the path names meanwhile.
    if (fstat(fd, info) != 0 || !CheckKind(*info, problem)) {
        if (problem->fault == kPlatLibOk) Refuse(problem, kPlatLibUnreadable, errno);
        close(fd);
        return -1;
    }
    const uint64_t size = static_cast<uint64_t>(info->st_size);
    int readError = 0;
    auto read = [fd, size, &readError](uint64_t offset, void* out, uint64_t count) {
        if (offset > size || count > size - offset) return false;
        char* to = static_cast<char*>(out);
        while (count > 0) {
            const ssize_t got = pread(fd, to, count, static_cast<off_t>(offset));
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) {
                readError = got < 0 ? errno : 0;
                return false;
            }
            to += got;
            offset += static_cast<uint64_t>(got);
            count -= static_cast<uint64_t>(got);
        }
        return true;
    };
    if (!PlatCheckElfImage(read, size, problem)) {
        // A read that fails inside the size the file had is the system's
        // error, or the file shrank while it was read.
        if (problem->fault == kPlatLibChanged && readError != 0) Refuse(problem, kPlatLibUnreadable, readError);
        close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

void* PlatLoadLibraryChecked(const char* path, PlatLibraryProblem* problem) {
    PlatLibraryProblem scratch;
    PlatLibraryProblem* p = problem ? problem : &scratch;
    *p = PlatLibraryProblem();
    // A relative name would be searched for along the library path.
    if (!path || path[0] != '/') {
        Refuse(p, kPlatLibMissing, ENOENT);
        return nullptr;
    }
    struct stat checked{};
    const int fd = OpenChecked(path, &checked, p);
    if (fd < 0) return nullptr;
    Stage(kPlatLibStageChecked, path);
    // The loader opens the path itself, so that the library keeps its own
    // name and folder (its $ORIGIN, where it finds what it needs beside it;
    // loaded through /proc/self/fd it would have neither). The path must
    // therefore still name the file checked, unchanged: the same file (a
    // link re-pointed or a file renamed over it is another), of the same
    // size and times (a file cut or written over in place).
    struct stat now{}, again{};
    void* library = nullptr;
    if (stat(path, &now) != 0 || fstat(fd, &again) != 0 || !SameFile(checked, now) || !SameFile(checked, again)) {
        Refuse(p, kPlatLibChanged);
    } else {
        library = dlopen(path, RTLD_NOW | RTLD_LOCAL);
        if (!library) {
            Refuse(p, kPlatLibLoader);
            const char* text = dlerror();
            p->detail = text ? text : "unknown error";
        }
    }
    close(fd);
    return library;
}

void PlatSetLibraryHookForTesting(PlatLibraryHook hook, void* user) {
    g_Hook = hook;
    g_HookUser = user;
}

void* PlatLoadLibrary(const char* path) { return PlatLoadLibraryChecked(path, nullptr); }

void* PlatGetProcAddress(void* library, const char* name) {
    if (!library || !name) return nullptr;
    return dlsym(library, name);
}

int PlatFreeLibrary(void* library) {
    if (!library) return 0;
    return dlclose(library) == 0 ? 1 : 0;
}
