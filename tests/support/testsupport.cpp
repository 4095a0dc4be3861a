/*
 * Implements the kvtest helpers the test programs share: temporary and cache folders, shell and
 * argv process runs, oracle-tool look-ups, waits, and file reads and writes. A command built as
 * text goes through RunCommand, which uses UnquotedPath and InsideSingleQuotes to report any path
 * of the tests' folders that is not single-quoted before it hands the command to popen; RunArgv
 * spawns a program without a shell. MissingTools checks names against the OracleTools table, and
 * OracleThere caches each answer, looking up all python modules in one run and all GStreamer
 * elements in another. CachedFile builds a file under a temporary name and renames it into place.
 * A static initialiser, which runs before main, keeps the software GL driver loaded for GUI test
 * programs.
 */
#include "support/testsupport.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <sstream>
#include <thread>
#include <cerrno>
#include <dlfcn.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace kvtest {

namespace fs = std::filesystem;

namespace {

// For the GUI test programs (their entries set SDL_VIDEODRIVER): their
// cases create and destroy OpenGL contexts one after another, and each
// last context's end unloads Mesa's software driver (and LLVM with it),
// which the next context loads and relocates again: a third of a GUI
// suite's processor time, and most of its system time (the unmapping).
// One reference held for the program's life keeps them loaded (and the
// GL and EGL libraries SDL loads for its windows). And
// llvmpipe draws the tests' small windows on the calling thread
// (LP_NUM_THREADS=0, unless set) instead of a rasteriser thread for each
// processor of the machine, which cost a quarter of the processor time.
const bool g_GlDriverHeld = [] {
    // Only GUI programs set SDL_VIDEODRIVER; elsewhere nothing is loaded and the flag stays false.
    if (!std::getenv("SDL_VIDEODRIVER")) return false;
    // The last argument 0 leaves alone a value the environment already gives.
    setenv("LP_NUM_THREADS", "0", 0);
    std::string folders = "/usr/lib/x86_64-linux-gnu/dri:/usr/lib64/dri:/usr/lib/dri";
    // A LIBGL_DRIVERS_PATH is searched before the built-in folders because its entries come first
    // in the list.
    if (const char* path = std::getenv("LIBGL_DRIVERS_PATH")) folders = std::string(path) + ":" + folders;
    std::istringstream list(folders);
    // SDL loads (and, with its last window, unloads) the GL and EGL
    // libraries themselves, and EGL its Mesa vendor library: held alike.
    for (const char* library : {"libGL.so.1", "libEGL.so.1", "libEGL_mesa.so.0"}) dlopen(library, RTLD_NOW | RTLD_LOCAL);
    // The handles dlopen returns are never closed, so each library stays loaded for the process's
    // life; only the driver's load decides the flag, and the three library loads above are not
    // checked.
    for (std::string folder; std::getline(list, folder, ':');)
        if (dlopen((folder + "/swrast_dri.so").c_str(), RTLD_NOW | RTLD_LOCAL)) return true;
    return false;
}();

}  // namespace

// An empty KV_TEST_TMP counts as unset; the fallback is test-tmp under the build folder.
std::string TempRoot() {
    const char* root = std::getenv("KV_TEST_TMP");
    return root && root[0] ? std::string(root) : (fs::path(KV_BINARY_DIR) / "test-tmp").string();
}

std::string TypedTempRoot() { return "/tmp/kv-typed-test-tmp"; }

// Makes a fresh folder named tag-pid-random under root, such as "py-4211-73902". create_directory
// fails on a name that already exists, so a clash with another TempDir is retried with a new
// random number. Creating the root throws on failure, while each named attempt reports through ec.
TempDir::TempDir(const std::string& tag, const std::string& root) {
    std::random_device rd;
    fs::path base = root;
    fs::create_directories(base);
    for (;;) {
        fs::path p = base / (tag + "-" + std::to_string(getpid()) + "-" + std::to_string(rd() % 1000000));
        std::error_code ec;
        if (fs::create_directory(p, ec)) {
            path_ = p.string();
            return;
        }
    }
}

// Removal errors go into ec, so the destructor never throws.
TempDir::~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
}

// Inside single quotes the shell takes every character literally, so only a quote needs care: it
// becomes '\'' (close the quote, an escaped quote, reopen). "it's" gives 'it'\''s', and empty text
// gives '', which is still one word.
std::string ShellQuote(const std::string& text) {
    std::string quoted = "'";
    for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

namespace {

// For each character of a shell command, whether it lies between single
// quotes (or is one escaped by a backslash, as ShellQuote escapes a quote),
// as the shell reads the command.
std::vector<bool> InsideSingleQuotes(const std::string& command) {
    std::vector<bool> inside(command.size(), false);
    bool single = false, dbl = false;
    // One pass that tracks whether a single- or double-quoted stretch is open; the quote
    // characters themselves are never marked.
    for (size_t i = 0; i < command.size(); ++i) {
        const char c = command[i];
        if (single) {
            if (c == '\'') single = false;
            else inside[i] = true;
        } else if (c == '\\') {
            // A backslash outside single quotes takes the next character with it, which counts as
            // quoted only outside double quotes; this covers the \' that ShellQuote puts between
            // its quoted stretches.
            if (++i < command.size() && !dbl) inside[i] = true;
        } else if (c == '"') {
            dbl = !dbl;
        } else if (c == '\'' && !dbl) {
            // A single quote opens a stretch only outside double quotes, where it is an ordinary
            // character.
            single = true;
        }
    }
    return inside;
}

}  // namespace

// Checks each occurrence of each root, searching on from one character past the last hit, and
// returns the command from the first occurrence with any character outside single quotes. With
// TempRoot /x/test-tmp, "convert '/x/test-tmp/a.png' info:" gives "" because every root character
// is inside; without the quotes it gives "/x/test-tmp/a.png info:".
std::string UnquotedPath(const std::string& command) {
    const std::vector<bool> inside = InsideSingleQuotes(command);
    for (const std::string& root : {TempRoot(), TypedTempRoot(), std::string(KV_SOURCE_DIR), std::string(KV_BINARY_DIR)})
        for (size_t at = command.find(root); at != std::string::npos; at = command.find(root, at + 1))
            for (size_t i = at; i < at + root.size(); ++i)
                if (!inside[i]) return command.substr(at);
    return "";
}

// The path check only records a failure; the command still runs. The result is the exit status, or
// -1 when the shell could not start, pclose failed, or a signal ended the command. out gets all of
// stdout either way.
int RunCommand(const std::string& command, std::string* out) {
    // A path put into the command without ShellQuote breaks where the
    // checkout or KV_TEST_TMP has blanks or quotes in its name; it is
    // found here on any run, wherever the tests' folders are.
    if (const std::string path = UnquotedPath(command); !path.empty())
        ADD_FAILURE() << "a path in a shell command without kvtest::ShellQuote (at \"" << path.substr(0, 120)
                      << "\") in: " << command;
    FILE* p = popen(command.c_str(), "r");
    if (!p) return -1;
    std::string text;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) text.append(buf, n);
    // pclose waits for the shell and returns its wait status, which is decoded below.
    int status = pclose(p);
    if (out) *out = text;
    if (status == -1) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Runs argv[0], found through PATH, with no shell, so arguments need no quoting; only stdout is
// captured, and stderr is inherited.
int RunArgv(const std::vector<std::string>& argv, std::string* out) {
    if (argv.empty()) return -1;
    int pipeFds[2];
    // O_CLOEXEC keeps both pipe ends out of the child except the one dup2 copies onto its stdout.
    if (pipe2(pipeFds, O_CLOEXEC) != 0) return -1;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    const int spawned = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent closes its write end before reading, because read sees end of file only after
    // every write end is closed.
    close(pipeFds[1]);
    std::string text;
    char buf[4096];
    ssize_t n;
    // Reads until end of file and retries reads a signal interrupted; if the spawn failed, no
    // writer exists and the loop ends at once.
    while ((n = read(pipeFds[0], buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR))
        if (n > 0) text.append(buf, static_cast<size_t>(n));
    close(pipeFds[0]);
    if (out) *out = text;
    // The spawn result is checked only after the pipe is drained, so out is set, empty if need be,
    // in every case.
    if (spawned != 0) return -1;
    int status = 0;
    // waitpid is retried on EINTR; a normal exit passes its code through, and a signal's end gives
    // -1.
    while (waitpid(pid, &status, 0) < 0)
        if (errno != EINTR) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool HaveTool(const std::string& name) {
    // Looked up here rather than by a shell: tests ask often, and each
    // spawn costs more than the whole search.
    if (name.find('/') != std::string::npos) return access(name.c_str(), X_OK) == 0;
    const char* path = std::getenv("PATH");
    std::istringstream folders(path ? path : "/usr/local/bin:/usr/bin:/bin");
    for (std::string folder; std::getline(folders, folder, ':');) {
        // An empty PATH entry means the current folder, as the shell reads it.
        const std::string file = (folder.empty() ? std::string(".") : folder) + "/" + name;
        struct stat st {};
        // The file must be regular, so a folder with its execute bit set does not count.
        if (stat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(file.c_str(), X_OK) == 0) return true;
    }
    return false;
}

std::string DebianPython() {
    // Only python at this path counts, not one found elsewhere on PATH; empty means none.
    return access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "";
}

const std::vector<OracleTool>& OracleTools() {
    // Each row pairs a tool name with its Debian package. Names starting "python3:" are modules
    // and "gst:" names are GStreamer elements, and OracleThere looks these up differently from
    // programs. The static table is built once, on the first call.
    static const std::vector<OracleTool> tools = {
        {"ffmpeg", "ffmpeg"},
        {"ffprobe", "ffmpeg"},
        {"convert", "imagemagick"},
        {"identify", "imagemagick"},
        {"compare", "imagemagick"},
        {"import", "imagemagick"},
        {"gm", "graphicsmagick"},
        {"cjpeg", "libjpeg-turbo-progs"},
        {"djpeg", "libjpeg-turbo-progs"},
        {"tiffinfo", "libtiff-tools"},
        {"tiffdump", "libtiff-tools"},
        {"tiffcp", "libtiff-tools"},
        {"raw2tiff", "libtiff-tools"},
        {"dcmdump", "dcmtk"},
        {"dcmconv", "dcmtk"},
        {"dcmodify", "dcmtk"},
        {"dcm2pnm", "dcmtk"},
        {"dump2dcm", "dcmtk"},
        {"img2dcm", "dcmtk"},
        {"gst-launch-1.0", "gstreamer1.0-tools"},
        {"gst-inspect-1.0", "gstreamer1.0-tools"},
        {"gst-discoverer-1.0", "gstreamer1.0-plugins-base-apps"},
        {"gst:avimux", "gstreamer1.0-plugins-good"},
        {"gst:avidemux", "gstreamer1.0-plugins-good"},
        {"gst:qtdemux", "gstreamer1.0-plugins-good"},
        {"gst:mp4mux", "gstreamer1.0-plugins-good"},
        {"gst:jpegenc", "gstreamer1.0-plugins-good"},
        {"gst:matroskamux", "gstreamer1.0-plugins-good"},
        {"gst:h264parse", "gstreamer1.0-plugins-bad"},
        {"gst:openh264enc", "gstreamer1.0-plugins-bad"},
        {"gst:x264enc", "gstreamer1.0-plugins-ugly"},
        {"gst:avenc_ffv1", "gstreamer1.0-libav"},
        {"gst:avdec_h264", "gstreamer1.0-libav"},
        {"python3", "python3"},
        {"python3:numpy", "python3-numpy"},
        {"python3:scipy", "python3-scipy"},
        {"python3:cv2", "python3-opencv"},
        {"python3:PIL", "python3-pil"},
        {"python3:tifffile", "python3-tifffile"},
        {"python3:pydicom", "python3-pydicom"},
        {"xdotool", "xdotool"},
        {"xdpyinfo", "x11-utils"},
        {"xwininfo", "x11-utils"},
        {"xlsfonts", "x11-utils"},
        {"xclip", "xclip"},
        {"Xvfb", "xvfb"},
        {"xauth", "xauth"},
        {"cc", "gcc"},
        {"taskset", "util-linux"},
        {"pngcheck", "pngcheck"},
        {"readelf", "binutils"},
    };
    return tools;
}

namespace {

// Which of `modules` Debian's python3 can import, found without importing
// them (one python for all of them).
std::vector<std::string> PythonModulesFound(const std::vector<std::string>& modules) {
    std::vector<std::string> found;
    // Without python the result is empty, so every module counts as missing.
    if (DebianPython().empty()) return found;
    // The script prints each argument that importlib.util.find_spec locates.
    std::vector<std::string> argv{DebianPython(), "-c",
                                  "import importlib.util, sys\n"
                                  "for m in sys.argv[1:]:\n"
                                  "    if importlib.util.find_spec(m) is not None: print(m)\n"};
    argv.insert(argv.end(), modules.begin(), modules.end());
    std::string out;
    // If python fails, no module is reported rather than a guess.
    if (RunArgv(argv, &out) != 0) return found;
    std::istringstream lines(out);
    for (std::string m; std::getline(lines, m);) found.push_back(m);
    return found;
}

// The GStreamer elements installed, as gst-inspect-1.0 lists them.
std::vector<std::string> GstElementsFound() {
    std::vector<std::string> found;
    std::string out;
    if (!HaveTool("gst-inspect-1.0") || RunArgv({"gst-inspect-1.0"}, &out) != 0) return found;
    // "plugin:  element: description"
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
        // In a line such as "good:  avimux: AVI muxer", a is the colon and two blanks after the
        // plugin, and b is the colon after the element, so substr gives "avimux". Lines without
        // the two-blank separator are skipped.
        const size_t a = line.find(":  ");
        if (a == std::string::npos) continue;
        const size_t b = line.find(':', a + 3);
        if (b != std::string::npos) found.push_back(line.substr(a + 3, b - a - 3));
    }
    return found;
}

// Whether the tool of OracleTools() named `name` is there; looked up once
// per program run.
bool OracleThere(const std::string& name) {
    static std::mutex mutex;
    static std::map<std::string, bool> known;
    // Every caller shares the map, so the check and the fill happen under one lock.
    std::lock_guard<std::mutex> hold(mutex);
    if (auto it = known.find(name); it != known.end()) return it->second;
    // The first python module asked for settles every "python3:" row at once: all are set false,
    // then each found one true. One python run answers every later module question.
    if (name.rfind("python3:", 0) == 0) {
        std::vector<std::string> modules;
        for (const OracleTool& t : OracleTools())
            if (std::string(t.name).rfind("python3:", 0) == 0) modules.push_back(t.name + 8);
        for (const std::string& m : modules) known["python3:" + m] = false;
        for (const std::string& m : PythonModulesFound(modules)) known["python3:" + m] = true;
    } else if (name.rfind("gst:", 0) == 0) {
        for (const OracleTool& t : OracleTools())
            if (std::string(t.name).rfind("gst:", 0) == 0) known[t.name] = false;
        // Only elements in the table are marked; other installed elements fail the count check and
        // are ignored.
        for (const std::string& e : GstElementsFound())
            if (known.count("gst:" + e)) known["gst:" + e] = true;
    } else if (name == "python3") {
        known[name] = !DebianPython().empty();
    } else {
        known[name] = HaveTool(name);
    }
    // Each branch has stored an entry for a table name; for an unknown prefixed name, the
    // subscript inserts false.
    return known[name];
}

}  // namespace

// Returns one reason per unusable name, joined with "; ", or an empty string when all are present.
// A name missing from the table also records a nonfatal failure, so it fails the test whatever
// KV_REQUIRE_ORACLES says.
std::string MissingTools(const std::vector<std::string>& names) {
    std::string missing;
    for (const std::string& name : names) {
        const OracleTool* tool = nullptr;
        for (const OracleTool& t : OracleTools())
            if (name == t.name) tool = &t;
        std::string why;
        if (!tool) {
            why = name + " is no oracle of kvtest::OracleTools()";
            ADD_FAILURE() << why << ": give it a row there";
        } else if (!OracleThere(name)) {
            why = name + " (Debian package " + tool->package + ") is not installed";
        }
        if (!why.empty()) missing += (missing.empty() ? "" : "; ") + why;
    }
    // The hint about the set-up script is added once, at the end, and only when something is
    // missing.
    return missing.empty() ? missing : missing + " (scripts/setup.sh installs the oracles)";
}

std::string OracleMissingText(const std::string& why) {
    return OraclesRequired() ? why + " (KV_REQUIRE_ORACLES is set: a missing oracle fails the test)" : why;
}

// Only exactly "1" turns the switch on; "", "0" or "true" leave it off.
bool OraclesRequired() {
    const char* required = std::getenv("KV_REQUIRE_ORACLES");
    return required && std::string(required) == "1";
}

// The whole text must be a decimal from 1 to 1000; otherwise the factor is 1. "4" gives 4, while
// "4x", "0" and "5000" give 1.
size_t ThinFactor() {
    const char* text = std::getenv("KV_TEST_THIN");
    if (!text || !*text) return 1;
    char* end = nullptr;
    const unsigned long long n = std::strtoull(text, &end, 10);
    return *end == '\0' && n >= 1 && n <= 1000 ? static_cast<size_t>(n) : 1;
}

// Returns -1 without python or when the script cannot be written. The folder is removed when dir
// goes out of scope, after RunArgv has waited for python to end.
int RunPython(const std::string& script, const std::vector<std::string>& args, std::string* out) {
    std::string py = DebianPython();
    if (py.empty()) return -1;
    TempDir dir("py");
    std::string path = dir.file("script.py");
    if (!WriteFileBytes(path, script)) return -1;
    std::vector<std::string> argv{py, path};
    argv.insert(argv.end(), args.begin(), args.end());
    return RunArgv(argv, out);
}

bool TestExists(const std::string& full_name) {
    const ::testing::UnitTest& unit = *::testing::UnitTest::GetInstance();
    for (int i = 0; i < unit.total_test_suite_count(); ++i) {
        const ::testing::TestSuite& suite = *unit.GetTestSuite(i);
        for (int j = 0; j < suite.total_test_count(); ++j)
            if (std::string(suite.name()) + "." + suite.GetTestInfo(j)->name() == full_name) return true;
    }
    return false;
}

std::string CacheDir(const std::string& part) {
    const char* root = std::getenv("KV_TEST_CACHE");
    // KV_TEST_CACHE, if not empty, replaces the built-in cache root. Creation errors are ignored,
    // so the path comes back even if the folder could not be made.
    fs::path p = fs::path(root && *root ? root : KV_TEST_CACHE_DIR) / part;
    std::error_code ec;
    fs::create_directories(p, ec);
    return p.string();
}

// The pid suffix gives each process its own temporary name, so two programs building the same
// entry write separate files.
std::string CacheTemporaryName(const std::string& path) { return path + ".part" + std::to_string(getpid()); }

bool CachePublish(const std::string& temporary, const std::string& path) {
    return std::rename(temporary.c_str(), path.c_str()) == 0;
}

// The name carries a hash of recipe, so a changed recipe builds a new file instead of reusing the
// old one: name "grad" with extension "png" becomes "grad-<16 hex digits>.png". A readable file is
// returned without calling make. If make or the rename fails, the temporary file is removed and an
// empty string is returned.
std::string CachedFile(const std::string& part, const std::string& name, const std::string& recipe,
                       const std::string& extension, const std::function<bool(const std::string&)>& make) {
    char tag[32];
    // %016zx pads the hash to 16 hex digits; with the dash, dot and terminator that is 19 bytes,
    // which fits in 32.
    std::snprintf(tag, sizeof tag, "-%016zx.", std::hash<std::string>{}(recipe));
    const std::string path = CacheDir(part) + "/" + name + tag + extension;
    if (access(path.c_str(), R_OK) == 0) return path;
    const std::string temporary = CacheTemporaryName(path);
    if (!make(temporary) || !CachePublish(temporary, path)) {
        unlink(temporary.c_str());
        return {};
    }
    return path;
}

std::string ScreenshotDir() {
    fs::path p = fs::path(KV_BINARY_DIR) / "test-screenshots";
    // create_directories throws if the folder cannot be made.
    fs::create_directories(p);
    return p.string();
}

::testing::AssertionResult WaitFor(const std::string& what, const std::function<bool()>& ready,
                                   std::chrono::milliseconds limit, std::chrono::milliseconds poll,
                                   const std::function<void()>& pump) {
    // Each round runs pump, then checks ready, then the clock, so ready is checked at least once
    // even with a zero limit.
    const auto start = std::chrono::steady_clock::now();
    for (;;) {
        if (pump) pump();
        if (ready()) return ::testing::AssertionSuccess();
        const auto waited = std::chrono::steady_clock::now() - start;
        if (waited >= limit)
            return ::testing::AssertionFailure()
                   << "waited " << std::chrono::duration_cast<std::chrono::milliseconds>(waited).count()
                   << " ms for " << what;
        // A zero poll yields the thread instead of sleeping.
        if (poll.count() > 0)
            std::this_thread::sleep_for(poll);
        else
            std::this_thread::yield();
    }
}

::testing::AssertionResult WaitForFile(const std::string& path, std::chrono::milliseconds limit, uint64_t minBytes) {
    return WaitFor(
        "the file " + path,
        [&] {
            std::error_code ec;
            const auto size = fs::file_size(path, ec);
            // A missing file sets ec and counts as not ready; a file counts only once it holds at
            // least minBytes.
            return !ec && size >= minBytes;
        },
        limit);
}

std::string ShellWaitFor(const std::string& condition, const std::string& what, int seconds) {
    // Twenty polls a second until the deadline; `until` sees only the
    // condition's status.
    return "{ kv_end=$(( $(date +%s) + " + std::to_string(seconds) + " )); until " + condition +
           "; do if [ $(date +%s) -gt $kv_end ]; then echo " +
           ShellQuote("waited " + std::to_string(seconds) + " s for " + what) +
           " >&2; kv_end=; break; fi; sleep 0.05; done; [ -n \"$kv_end\" ]; }";
}

std::string ShellFindWindow(const std::string& var, const std::string& title, bool focus, int seconds) {
    // xdotool's --name takes a pattern, so the anchors make the title match the whole name;
    // ShellQuote keeps the pattern one word.
    std::string condition = var + "=$(xdotool search --name " + ShellQuote("^" + title + "$") +
                            " 2>/dev/null | head -1) && [ -n \"$" +
                            var + "\" ]";
    // Focus is part of the condition, so the loop keeps polling until windowfocus also succeeds.
    if (focus) condition += " && xdotool windowfocus --sync \"$" + var + "\" 2>/dev/null";
    return ShellWaitFor(condition, "a window named " + title, seconds);
}

std::wstring Unwrapped(const std::wstring& source, const std::vector<std::wstring>& lines) {
    std::wstring text;
    size_t at = 0;
    bool spelled = true;
    // Walks source alongside the lines. For source "ab cd" with lines "ab" and "cd": after "ab",
    // at is 2; the blank at 2 is copied back in, "cd" matches, and at ends at 5, the source's
    // size, so the result is "ab cd".
    for (size_t i = 0; i < lines.size() && spelled; ++i) {
        if (i > 0) {
            // Between two lines: blanks the wrap dropped, then the source's
            // own line feed, if the line ended there.
            while (at < source.size() && source[at] == L' ') text += source[at++];
            if (at < source.size() && source[at] == L'\n') text += source[at++];
        }
        // Once a line differs from the source at that point, the loop stops and the fallback below
        // is used.
        spelled = source.compare(at, lines[i].size(), lines[i]) == 0;
        text += lines[i];
        at += lines[i].size();
    }
    // The whole source must also be used up; text left over means the lines dropped some.
    if (spelled && at == source.size()) return text;
    std::wstring joined;
    for (const std::wstring& line : lines) joined += (joined.empty() ? L"" : L"\n") + line;
    ADD_FAILURE() << "the lines shown do not spell the text: shown\n"
                  << ::testing::PrintToString(joined) << "\nfor\n" << ::testing::PrintToString(source);
    return joined;
}

std::string ReadFileBytes(const std::string& path) {
    // A file that cannot be opened gives an empty string, because nothing is inserted from its
    // buffer.
    std::ifstream f(path, std::ios::binary);
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
}

bool WriteFileBytes(const std::string& path, const std::string& bytes) {
    std::ofstream f(path, std::ios::binary);
    f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // Reports whether the stream is still good after the write; an error on closing, in the
    // destructor, is not seen.
    return static_cast<bool>(f);
}

int64_t MinorFaults() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    // Counts the whole process's minor page faults so far; callers compare two readings.
    return usage.ru_minflt;
}

}  // namespace kvtest
