// Files replaced whole: what a save over each kind of existing target leaves.
#include "platform/atomic_save.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <string>
#include <memory>
#include <vector>

#include "support/testsupport.h"

namespace {

namespace fs = std::filesystem;

// Writes `text` to `target` through AtomicSave; false when any step fails.
bool SaveText(const std::string& target, const std::string& text) {
    AtomicSave save;
    if (!save.BeginUtf8(target)) return false;
    FILE* file = std::fopen(save.TemporaryPathUtf8().c_str(), "wb");
    if (!file) return false;
    bool ok = std::fwrite(text.data(), 1, text.size(), file) == text.size();
    ok = std::fclose(file) == 0 && ok;
    return ok && save.Commit();
}

size_t EntriesIn(const std::string& folder) {
    size_t n = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(folder)) ++n;
    return n;
}

// A symbolic link keeps pointing at the file, which gets the new content; a
// replaced file keeps its permission bits.
TEST(AtomicSave, ThroughALinkTheFileIsReplacedAndTheLinkStays) {
    kvtest::TempDir dir("atomic");
    kvtest::WriteFileBytes(dir.file("real.txt"), "old");
    ASSERT_EQ(chmod(dir.file("real.txt").c_str(), 0640), 0);
    fs::create_symlink("real.txt", dir.file("link.txt"));
    ASSERT_TRUE(SaveText(dir.file("link.txt"), "new"));
    EXPECT_TRUE(fs::is_symlink(dir.file("link.txt")));
    EXPECT_EQ(kvtest::ReadFileBytes(dir.file("real.txt")), "new");
    struct stat info {};
    ASSERT_EQ(stat(dir.file("real.txt").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0640u);
    EXPECT_EQ(EntriesIn(dir.path()), 2u);  // no temporary left
}

// A pipe (like a device) has no bytes to keep: it is written directly and
// stays what it is, never replaced by a file.
TEST(AtomicSave, APipeIsWrittenDirectlyAndStaysAPipe) {
    kvtest::TempDir dir("atomic");
    const std::string pipe = dir.file("out.csv");
    ASSERT_EQ(mkfifo(pipe.c_str(), 0600), 0);
    const int reader = open(pipe.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    ASSERT_TRUE(SaveText(pipe, "through the pipe"));
    char got[64] = {};
    const ssize_t n = read(reader, got, sizeof got - 1);
    close(reader);
    EXPECT_EQ(std::string(got, n > 0 ? static_cast<size_t>(n) : 0), "through the pipe");
    EXPECT_TRUE(fs::is_fifo(pipe));
    EXPECT_EQ(EntriesIn(dir.path()), 1u);
}

// The flushes of commits as the seam sees them: each call with what the
// target held at that moment; one kind of call may be made to fail.
struct FlushLog {
    struct Call {
        std::string path;
        bool folder;
        std::string targetHeld;  // the target's bytes when the flush came
    };
    std::string target;
    std::vector<Call> calls;
    int failFile = 0, failFolder = 0;  // errno to fail with, 0: none
    static int32_t Hook(int fd, const char* path, int32_t folder, void* user) {
        auto* self = static_cast<FlushLog*>(user);
        self->calls.push_back({path, folder != 0, kvtest::ReadFileBytes(self->target)});
        const int fail = folder ? self->failFolder : self->failFile;
        if (fail) {
            errno = fail;
            return -1;
        }
        return fsync(fd);
    }
};

class FlushSeam {
public:
    explicit FlushSeam(FlushLog* log) { previous_ = AtomicSaveSetSyncHook(&FlushLog::Hook, log); }
    ~FlushSeam() { AtomicSaveSetSyncHook(previous_, nullptr); }

private:
    AtomicSaveSyncHook previous_ = nullptr;
};

// A save is flushed to the disk before it takes the old file's place, and
// its folder after; a flush that fails fails the save. Before the rename
// the old file is kept and the temporary goes; a folder that cannot be
// flushed after the rename fails the save with the new file in place,
// except where the file system has no folder flush at all (EINVAL).
TEST(AtomicSave, TheTemporaryIsFlushedBeforeTheRenameAndTheFolderAfter) {
    const struct Case {
        const char* what;
        int failFile, failFolder;
        bool saved;
        const char* left;  // the target's bytes afterwards
        size_t calls;
    } cases[] = {
        {"both flushes succeed", 0, 0, true, "new", 2},
        {"the file cannot be flushed", EIO, 0, false, "old", 1},
        {"the disk is full at the flush", ENOSPC, 0, false, "old", 1},
        {"the folder cannot be flushed", 0, EIO, false, "new", 2},
        {"the file system flushes no folder", 0, EINVAL, true, "new", 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        kvtest::TempDir dir("atomic_flush");
        const std::string target = dir.file("a.txt");
        kvtest::WriteFileBytes(target, "old");
        FlushLog log;
        log.target = target;
        log.failFile = c.failFile;
        log.failFolder = c.failFolder;
        {
            FlushSeam seam(&log);
            EXPECT_EQ(SaveText(target, "new"), c.saved);
        }
        EXPECT_EQ(kvtest::ReadFileBytes(target), c.left);
        EXPECT_EQ(EntriesIn(dir.path()), 1u) << "a temporary was left";
        ASSERT_EQ(log.calls.size(), c.calls);
        // First the temporary, beside the target, while the target is old.
        EXPECT_FALSE(log.calls[0].folder);
        EXPECT_EQ(fs::path(log.calls[0].path).parent_path(), fs::path(dir.path()));
        EXPECT_EQ(fs::path(log.calls[0].path).filename().string().rfind(".a.", 0), 0u);
        EXPECT_EQ(log.calls[0].targetHeld, "old");
        if (c.calls > 1) {
            // Then the folder, once the target is the new file.
            EXPECT_TRUE(log.calls[1].folder);
            EXPECT_EQ(fs::path(log.calls[1].path), fs::path(dir.path()));
            EXPECT_EQ(log.calls[1].targetHeld, "new");
        }
    }
}

// Files committed together (the numbered files of a run): every temporary
// is flushed before any is renamed, each folder once at the end; when one
// flush fails, none replaces its target.
TEST(AtomicSave, FilesCommittedTogetherAreFlushedBeforeAnyRename) {
    for (const bool fail : {false, true}) {
        SCOPED_TRACE(fail ? "the third flush fails" : "every flush succeeds");
        kvtest::TempDir dir("atomic_flush_all");
        fs::create_directory(dir.file("other"));
        const std::vector<std::string> targets = {dir.file("f1.txt"), dir.file("f2.txt"), dir.file("f3.txt"),
                                                  dir.file("other/f4.txt")};
        for (const std::string& t : targets) kvtest::WriteFileBytes(t, "old");
        std::vector<std::unique_ptr<AtomicSave>> saves;
        std::vector<AtomicSave*> all;
        for (const std::string& t : targets) {
            saves.push_back(std::make_unique<AtomicSave>());
            ASSERT_EQ(saves.back()->BeginUtf8(t), 1);
            kvtest::WriteFileBytes(saves.back()->TemporaryPathUtf8(), "new");
            all.push_back(saves.back().get());
        }
        struct Log {
            std::vector<std::string> targets;
            std::vector<std::pair<bool, int>> calls;  // folder, targets already new
            bool fail = false;
        } log{targets, {}, fail};
        auto hook = [](int, const char*, int32_t folder, void* user) -> int32_t {
            auto* l = static_cast<Log*>(user);
            int replaced = 0;
            for (const std::string& t : l->targets) replaced += kvtest::ReadFileBytes(t) == "new" ? 1 : 0;
            l->calls.push_back({folder != 0, replaced});
            if (l->fail && !folder && l->calls.size() == 3) {
                errno = EIO;
                return -1;
            }
            return 0;
        };
        const AtomicSaveSyncHook previous = AtomicSaveSetSyncHook(hook, &log);
        const int32_t committed = AtomicSave::CommitAll(all.data(), all.size());
        AtomicSaveSetSyncHook(previous, nullptr);
        saves.clear();
        EXPECT_EQ(committed, fail ? 0 : 1);
        for (const std::string& t : targets) EXPECT_EQ(kvtest::ReadFileBytes(t), fail ? "old" : "new") << t;
        EXPECT_EQ(EntriesIn(dir.path()), 4u) << "a temporary was left";
        EXPECT_EQ(EntriesIn(dir.file("other")), 1u) << "a temporary was left";
        if (fail) {
            ASSERT_EQ(log.calls.size(), 3u);
        } else {
            ASSERT_EQ(log.calls.size(), 6u);  // four files, two folders
            for (size_t i = 0; i < 4; ++i) EXPECT_EQ(log.calls[i], std::make_pair(false, 0)) << i;
            for (size_t i = 4; i < 6; ++i) EXPECT_EQ(log.calls[i], std::make_pair(true, 4)) << i;
        }
    }
}

// A device or a pipe is written directly: there is nothing to flush or rename.
TEST(AtomicSave, APipeIsNotFlushed) {
    kvtest::TempDir dir("atomic_pipe_flush");
    const std::string pipe = dir.file("out.csv");
    ASSERT_EQ(mkfifo(pipe.c_str(), 0600), 0);
    const int reader = open(pipe.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    FlushLog log;
    log.target = dir.file("none");
    {
        FlushSeam seam(&log);
        EXPECT_TRUE(SaveText(pipe, "through"));
    }
    close(reader);
    EXPECT_TRUE(log.calls.empty());
}

TEST(AtomicSave, AFolderIsNoTarget) {
    kvtest::TempDir dir("atomic");
    fs::create_directory(dir.file("folder.png"));
    AtomicSave save;
    EXPECT_EQ(save.BeginUtf8(dir.file("folder.png")), 0);
    EXPECT_TRUE(fs::is_directory(dir.file("folder.png")));
    EXPECT_EQ(EntriesIn(dir.path()), 1u);
}

}  // namespace
