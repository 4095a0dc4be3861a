// Files replaced whole: what a save over each kind of existing target leaves.
#include "platform/atomic_save.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <memory>
#include <vector>

#include "platform/support/dynlib_support.h"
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

// Every shape of link a save may be aimed at: one that can be followed to
// a file (or to a name in a folder that exists) has that file written and
// stays a link; one that cannot be followed fails the save with the
// system's reason, and every link stays as it was, no temporary left.
TEST(AtomicSave, LinksThatCannotBeFollowedFailAndStay) {
    struct Case {
        const char* name;
        std::vector<std::pair<const char*, const char*>> links;  // link, what it names
        const char* written;  // the file that gets the content, or null when the save fails
        int error;            // errno of the failed save
    } const cases[] = {
        {"to a file", {{"cfg", "real.cfg"}}, "real.cfg", 0},
        {"through a chain", {{"cfg", "hop"}, {"hop", "sub/real.cfg"}}, "sub/real.cfg", 0},
        {"absolute, dangling in a folder", {{"cfg", "@/sub/new.cfg"}}, "sub/new.cfg", 0},
        {"relative, dangling", {{"cfg", "new.cfg"}}, "new.cfg", 0},
        {"chain ending dangling", {{"cfg", "hop"}, {"hop", "sub/new.cfg"}}, "sub/new.cfg", 0},
        {"to itself", {{"cfg", "cfg"}}, nullptr, ELOOP},
        {"absolute to itself", {{"cfg", "@/cfg"}}, nullptr, ELOOP},
        {"a loop of two", {{"cfg", "hop"}, {"hop", "cfg"}}, nullptr, ELOOP},
        {"into a loop", {{"cfg", "hop"}, {"hop", "loop"}, {"loop", "loop"}}, nullptr, ELOOP},
        {"dangling, folder missing", {{"cfg", "gone/new.cfg"}}, nullptr, ENOENT},
        {"dangling through a missing folder", {{"cfg", "hop"}, {"hop", "gone/x/new.cfg"}}, nullptr, ENOENT},
        {"folder is a file", {{"cfg", "real.cfg/new.cfg"}}, nullptr, ENOTDIR},
        {"to a folder", {{"cfg", "sub"}}, nullptr, EISDIR},
        {"through a looping folder", {{"cfg", "knot/new.cfg"}, {"knot", "knot"}}, nullptr, ELOOP},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        kvtest::TempDir dir("atomic_links");
        ASSERT_TRUE(fs::create_directory(dir.file("sub")));
        ASSERT_TRUE(kvtest::WriteFileBytes(dir.file("real.cfg"), "old"));
        ASSERT_TRUE(kvtest::WriteFileBytes(dir.file("sub/real.cfg"), "old"));
        std::vector<std::pair<std::string, std::string>> made;
        for (const auto& [link, to] : c.links) {
            const std::string target = to[0] == '@' ? dir.path() + (to + 1) : std::string(to);
            fs::create_symlink(target, dir.file(link));
            made.emplace_back(dir.file(link), target);
        }
        const size_t entries = EntriesIn(dir.path()), in_sub = EntriesIn(dir.file("sub"));
        // In a child process, bounded: a link followed round and round
        // fails the case instead of stopping the program. Its exit code is
        // 0 for a save done, else errno of the failed Begin (255 for none,
        // 254 for a failed write or commit).
        const kvdynlib::ChildEnd end = kvdynlib::RunInChild(
            [&] {
                AtomicSave save;
                errno = 0;
                if (!save.BeginUtf8(dir.file("cfg"))) return errno ? errno : 255;
                FILE* file = std::fopen(save.TemporaryPathUtf8().c_str(), "wb");
                if (!file) return 254;
                bool ok = std::fwrite("new", 1, 3, file) == 3;
                ok = std::fclose(file) == 0 && ok;
                return ok && save.Commit() ? 0 : 254;
            },
            60);
        ASSERT_TRUE(end.exited) << end.Text();
        const int error = end.code;
        const bool saved = error == 0;
        if (c.written) {
            EXPECT_TRUE(saved);
            EXPECT_EQ(kvtest::ReadFileBytes(dir.file(c.written)), "new");
        } else {
            EXPECT_EQ(error, c.error) << std::strerror(error);
            // Nothing new anywhere: no file, no temporary.
            EXPECT_EQ(EntriesIn(dir.path()), entries);
            EXPECT_EQ(EntriesIn(dir.file("sub")), in_sub);
            EXPECT_EQ(kvtest::ReadFileBytes(dir.file("real.cfg")), "old");
        }
        // Every link stays, naming what it named.
        for (const auto& [link, target] : made) {
            EXPECT_TRUE(fs::is_symlink(link)) << link;
            std::error_code ec;
            EXPECT_EQ(fs::read_symlink(link, ec).string(), target) << link;
        }
    }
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
