// Opening what cannot be opened: the main screen says which file and why
// (it cannot be read, is not a supported kind, or is damaged) in the chosen
// language, and the title never names a document that is not open.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "app/support/main_screen_fixture.h"
#include "media/codec_reason.h"
#include "platform/plat_messages.h"
#include "platform/plat_window.h"
#include "support/shown_text.h"
#include "toolkit/fg_msgbox.h"
#include "toolkit/support/file_select_answer.h"

namespace {

using namespace kvapptest;

const wchar_t* const kUnreadable = L"The file cannot be read";
const wchar_t* const kUnsupported = L"This kind of file is not supported";
const wchar_t* const kDamaged = L"The file is damaged";

// The reader's reason named by `key`, in the language shown ("" for none).
std::wstring ReasonText(const char* key, bool japanese) {
    size_t count = 0;
    const CodecReason* const* list = codec_reasons(&count);
    for (size_t i = 0; i < count; ++i)
        if (std::string(list[i]->key) == key) return japanese ? list[i]->japanese : list[i]->english;
    ADD_FAILURE() << "no reason named " << key;
    return L"";
}

// The message of a refused file: the kind of failure, the reason (with the
// value at fault after it, if any: `detail`, when given, is that value) and
// the file.
void ExpectRefusal(const std::vector<std::wstring>& messages, const wchar_t* why, const char* key,
                   const std::wstring& path, bool japanese = false, const char* detail = nullptr) {
    ASSERT_EQ(messages.size(), 1u);
    const std::wstring& m = messages[0];
    std::wstring head = std::wstring(why) + L"\n" + (key ? ReasonText(key, japanese) : L"");
    if (detail) head += (japanese ? L"（" : L" (") + W(detail) + (japanese ? L"）\n" : L")\n");
    EXPECT_EQ(m.substr(0, head.size()), head) << "message: " << PlatWideToUtf8(m.c_str());
    const std::wstring tail = L"\n" + path;
    ASSERT_GE(m.size(), tail.size());
    EXPECT_EQ(m.substr(m.size() - tail.size()), tail);
    if (!key) {
        EXPECT_EQ(m, std::wstring(why) + tail);
    }
}

class OpenFailureTest : public MainScreenTest {
protected:
    std::string Path(const std::string& name) const { return fx.dir().file(name); }
    std::string Make(const std::string& name, const std::string& command) {
        const std::string path = Path(name);
        const std::string cmd = command + " " + kvtest::ShellQuote(path);
        EXPECT_EQ(kvtest::RunCommand(cmd.c_str()), 0) << cmd;
        return path;
    }
    // A file of the given bytes.
    std::string Bytes(const std::string& name, const std::string& bytes) {
        const std::string path = Path(name);
        EXPECT_TRUE(kvtest::WriteFileBytes(path, bytes));
        return path;
    }
    // Opens a good still first, so that a failure is seen to close it.
    void OpenGoodStill() {
        screen->OpenFile(W(good_).c_str());
        ASSERT_TRUE(screen->sourceImage.buffer->pixels);
        ASSERT_STREQ(screen->titleText, L"korvane 1.11.0 - 4core  good.png");
    }
    void ExpectNoDocument() {
        EXPECT_EQ(screen->sourceImage.buffer->pixels, nullptr);
        EXPECT_STREQ(screen->documentPath, L"");
        EXPECT_STREQ(screen->titleText, L"korvane 1.11.0 - 4core");
        EXPECT_EQ(screen->movieFile, nullptr);
        EXPECT_EQ(screen->sceneBarShown, 0u);
    }
    void SetUp() override {
        MainScreenTest::SetUp();
        good_ = fx.Solid("good.png", 16, 12, 10, 20, 30);
    }
    std::string good_;
};

// A BMP with a negative height (rows stored top-down).
std::string TopDownBmp() {
    std::string b(54 + 4 * 4 * 3, '\0');
    auto le32 = [&](size_t at, uint32_t v) {
        for (int i = 0; i < 4; ++i) b[at + i] = static_cast<char>(v >> (8 * i));
    };
    b[0] = 'B';
    b[1] = 'M';
    le32(2, static_cast<uint32_t>(b.size()));
    le32(10, 54);
    le32(14, 40);
    le32(18, 4);
    le32(22, static_cast<uint32_t>(-4));
    b[26] = 1;
    b[28] = 24;
    return b;
}

// A DICOM file whose meta group names implicit VR little endian.
std::string ImplicitVrDicom() {
    std::string d(128, '\0');
    d += "DICM";
    const std::string uid = std::string("1.2.840.10008.1.2") + '\0';  // even length
    d += std::string("\x02\x00\x10\x00", 4) + "UI";
    d += static_cast<char>(uid.size());
    d += '\0';
    d += uid;
    // Implicit VR from here on: (0028,0010) rows, length 2, value 4.
    d += std::string("\x28\x00\x10\x00\x02\x00\x00\x00\x04\x00", 10);
    return d;
}

TEST_F(OpenFailureTest, EachFailureNamesTheFileAndWhy) {
    screen->SetLanguage(L"en");
    const std::string noFfmpeg = kvtest::MissingTools({"ffmpeg"});
    const bool haveFfmpeg = noFfmpeg.empty();
    std::filesystem::create_directories(Path("folder.png"));
    std::string truncated = kvtest::ReadFileBytes(good_);
    truncated.resize(truncated.size() / 2);
    // A JPEG whose scan is cut: it opens, and its picture fails to read.
    const std::string jpeg = Make("cut.jpg", "convert -size 64x48 plasma:fractal -quality 90");
    std::string cutJpeg = kvtest::ReadFileBytes(jpeg);
    cutJpeg.resize(cutJpeg.size() * 2 / 3);
    std::string os2 = TopDownBmp();
    os2[14] = 48;  // a header length OS/2 2.x allows and no writer uses
    os2.resize(14 + 48 + 48);
    struct Case {
        std::string path;
        const wchar_t* why;
        const char* reason;  // the reader's reason; null for none
        const char* detail = nullptr;
    };
    std::vector<Case> cases = {
        {Path("missing.png"), kUnreadable, "file.unreadable"},
        {Path("folder.png"), kUnreadable, "file.unreadable"},
        {fx.dir().path(), kUnreadable, "file.unreadable"},
        {Bytes("notes.png", "just some text, not a picture\n"), kUnsupported, "file.contents"},
        // A refused extension is named; an empty file says it is empty.
        {Bytes("notes.txt", "plain text\n"), kUnsupported, "file.extension", ".txt"},
        {Bytes("clip.mov", std::string("\0\0\0\x14" "ftypqt  ", 12)), kUnsupported, "file.extension", ".mov"},
        {Bytes("empty.png", ""), kDamaged, "file.empty"},
        {Bytes("empty.mp4", ""), kDamaged, "file.empty"},
        {Make("deflate.tif", "convert -size 8x8 xc:gray -compress zip"), kUnsupported, "tiff.compression"},
        {Make("jpeg.tif", "convert -size 8x8 xc:gray -compress jpeg"), kUnsupported, "tiff.compression"},
        {Make("tiled.tif", "convert -size 64x64 xc:gray -define tiff:tile-geometry=16x16"), kUnsupported,
         "tiff.tiled"},
        {Bytes("topdown.bmp", TopDownBmp()), kUnsupported, "bmp.top_down"},
        {Bytes("os2.bmp", os2), kUnsupported, "bmp.header_size", "a header of 48 bytes, as OS/2 2.x writes"},
        {Bytes("implicit.dcm", ImplicitVrDicom()), kUnsupported, "dicom.implicit_vr",
         "transfer syntax 1.2.840.10008.1.2"},
        {Bytes("truncated.png", truncated), kDamaged, "png.cut"},
        // A library's own message is labelled as the library's.
        {Bytes("cut.jpg", cutJpeg), kDamaged, "jpeg.cut", "libjpeg: Premature end of JPEG file"},
        // Kinds an image module reads: the module cannot say more than that
        // the file did not open.
        {Path("missing.ozt"), kUnreadable, "file.unreadable"},
        {Bytes("garbage.ozt", "not what the module writes"), kDamaged, nullptr},
    };
    if (haveFfmpeg) {
        const std::string source = "ffmpeg -v error -f lavfi -i testsrc=size=64x48:rate=10 -frames:v 8 ";
        cases.push_back(
            {Make("bframes.mp4", source + "-c:v libx264 -bf 2 -pix_fmt yuv420p -y"), kUnsupported, "mp4.b_frames"});
        // A recording cut in half: its media data box runs past the end.
        const std::string movie = kvtest::ReadFileBytes(Make("whole.mp4", source + "-c:v libx264 -bf 0 -y"));
        cases.push_back({Bytes("cut.mp4", movie.substr(0, movie.size() / 2)), kDamaged, "mp4.box_past_end"});
        cases.push_back({Make("png.avi", source + "-c:v png -y"), kUnsupported, "avi.codec"});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        OpenGoodStill();
        kvtest::ModalAnswers answers;
        screen->OpenFile(W(c.path).c_str());
        ExpectRefusal(answers.messages, c.why, c.reason, W(c.path), false, c.detail);
        ExpectNoDocument();
        EXPECT_EQ(screen->lastOpenPath, nullptr);
    }
    if (!haveFfmpeg) KV_ORACLE_MISSING("the movie cases were left out: " + noFfmpeg);
}

TEST_F(OpenFailureTest, JapaneseMessages) {
    screen->SetLanguage(L"jp");
    const std::string text = Bytes("text.jpg", "not a jpeg");
    std::string truncated = kvtest::ReadFileBytes(good_);
    truncated.resize(60);
    const std::string damaged = Bytes("damaged.png", truncated);
    kvtest::ModalAnswers answers;
    screen->OpenFile(W(Path("none.png")).c_str());
    screen->OpenFile(W(text).c_str());
    screen->OpenFile(W(damaged).c_str());
    ASSERT_EQ(answers.messages.size(), 3u);
    ExpectRefusal({answers.messages[0]}, L"ファイルを読み込めません", "file.unreadable", W(Path("none.png")), true);
    ExpectRefusal({answers.messages[1]}, L"対応していない種類のファイルです", "file.contents", W(text), true);
    ExpectRefusal({answers.messages[2]}, L"ファイルが壊れています", "png.cut", W(damaged), true);
    // Our own details are said in Japanese, the extension and a library's
    // message as they are, the library named.
    const std::string implicit = Bytes("implicit.dcm", ImplicitVrDicom());
    const std::string movie = Bytes("clip.mov", "moov");
    std::string crc = kvtest::ReadFileBytes(good_);
    crc[29] ^= 0x55;  // inside IHDR: its checksum fails
    const std::string broken = Bytes("crc.png", crc);
    const struct {
        std::string path;
        const wchar_t* why;
        const char* key;
        const char* detail;
    } cases[] = {
        {implicit, L"対応していない種類のファイルです", "dicom.implicit_vr", "転送構文 1.2.840.10008.1.2"},
        {Make("tiled.tif", "convert -size 64x64 xc:gray -define tiff:tile-geometry=16x16"),
         L"対応していない種類のファイルです", "tiff.tiled", "16 x 16 のタイル"},
        {movie, L"対応していない種類のファイルです", "file.extension", ".mov"},
        {Bytes("nothing.png", ""), L"ファイルが壊れています", "file.empty", nullptr},
        {broken, L"ファイルが壊れています", "png.crc", "libpng: IHDR: CRC error"},
    };
    for (const auto& c : cases) {
        kvtest::ModalAnswers more;
        screen->OpenFile(W(c.path).c_str());
        ExpectRefusal(more.messages, c.why, c.key, W(c.path), true, c.detail);
    }
}

// Two names (as on the command line) that do not open: the message names the
// first, and the title names no file over the empty picture.
TEST_F(OpenFailureTest, SequenceThatDoesNotOpen) {
    screen->SetLanguage(L"en");
    const std::string a = Bytes("t_001.png", "text");
    const std::string b = Bytes("t_002.png", "text");
    struct Case {
        std::string first, last;
        const wchar_t* why;
        const char* reason;
    } cases[] = {
        {a, b, kUnsupported, "file.contents"},
        {Path("gone_001.png"), Path("gone_005.png"), kUnreadable, "file.unreadable"},
        {good_, Path("other.png"), kUnsupported, "sequence.names"},  // no numbered run
        {Bytes("m_001.ozt", "garbage"), Path("m_004.ozt"), kDamaged, nullptr},  // an image module's kind
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.first);
        OpenGoodStill();
        kvtest::ModalAnswers answers;
        screen->OpenSequenceFiles(W(c.first).c_str(), W(c.last).c_str());
        ExpectRefusal(answers.messages, c.why, c.reason, W(c.first));
        ExpectNoDocument();
    }
    // A run whose frames open says nothing and names its first file.
    const std::vector<std::string> seq = fx.Sequence("ok", 3);
    kvtest::ModalAnswers answers;
    screen->OpenSequenceFiles(W(seq[0]).c_str(), W(seq[2]).c_str());
    EXPECT_TRUE(answers.messages.empty());
    EXPECT_STREQ(screen->titleText, L"korvane 1.11.0 - 4core  ok_001.png");
}

// A run chosen with its last file first opens whole, as chosen the other
// way round: the built-in kinds and an image module's.
TEST_F(OpenFailureTest, RunChosenLastFileFirstOpensWhole) {
    screen->SetLanguage(L"en");
    const std::vector<std::string> seq = fx.Sequence("cell", 3);
    std::vector<std::string> ozt;
    for (int k = 1; k <= 3; ++k) {
        std::string bytes("OZT\0LH\0\x18", 8);
        for (uint32_t v : {4u, 2u, 1u, 40u})
            for (int i = 0; i < 4; ++i) bytes += static_cast<char>(v >> (8 * i));
        bytes += std::string(4 * 2 * 3, static_cast<char>(40 * k));
        ozt.push_back(Bytes("m_00" + std::to_string(k) + ".ozt", bytes));
    }
    struct Case {
        std::string first, last;
        const wchar_t* title;
    } cases[] = {
        {seq[2], seq[0], L"korvane 1.11.0 - 4core  cell_001.png"},
        {seq[0], seq[2], L"korvane 1.11.0 - 4core  cell_001.png"},
        {ozt[2], ozt[0], L"korvane 1.11.0 - 4core  m_001.ozt"},
        {ozt[0], ozt[2], L"korvane 1.11.0 - 4core  m_001.ozt"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.first + " .. " + c.last);
        kvtest::ModalAnswers answers;
        screen->OpenSequenceFiles(W(c.first).c_str(), W(c.last).c_str());
        EXPECT_TRUE(answers.messages.empty());
        EXPECT_EQ(screen->sceneBar.sceneCount, 3u);
        EXPECT_EQ(screen->sceneBarShown, 1u);
        EXPECT_STREQ(screen->titleText, c.title);
        ASSERT_TRUE(screen->sourceImage.buffer && screen->sourceImage.buffer->pixels);
        // The first frame is the run's first file.
        EXPECT_EQ(screen->sourceImage.buffer->pixels[0], c.first.find("ozt") != std::string::npos ? 40 : 20);
    }
}

// Each message box of a refusal, checked and photographed as it opens,
// then answered.
struct BoxCheck {
    std::string name;  // of the screenshot
    int boxes = 0;
    int32_t areaWidth = 0, areaHeight = 0;
    std::wstring text;
};

void CheckBox(CFgScreen* modal, void* user) {
    auto* check = static_cast<BoxCheck*>(user);
    auto* box = dynamic_cast<CMsgboxScreen*>(modal);
    ASSERT_NE(box, nullptr);
    ++check->boxes;
    check->text = kvtest::ShownText(*box);
    const int32_t width = static_cast<int32_t>(box->width), height = static_cast<int32_t>(box->height);
    // The box fits the desktop, and every line its box with a margin.
    EXPECT_LE(width, check->areaWidth) << check->name;
    EXPECT_LE(height, check->areaHeight) << check->name;
    for (const FgTextLine& line : box->layout.lines) {
        EXPECT_GE(line.x, 8) << check->name;
        EXPECT_LE(line.x + line.width, width - 8) << check->name << ": " << PlatWideToUtf8(line.text.c_str());
        EXPECT_EQ(line.width, box->font.TextWidth(line.text.c_str())) << check->name;
    }
    const PlatFrame frame = kvtest::CaptureFrame(*box, *box);
    EXPECT_EQ(frame.width, width) << check->name;
    kvtest::SaveScreenshot(frame, check->name);
    const CFgUIButton& ok = box->buttons[0];
    PlatPostTestClick(box->window, ok.x + ok.width / 2, ok.y + ok.height / 2);
}

// The messages of refused files in both languages, with the longest
// reasons, the value at fault and a deep path: each box fits the desktop
// and shows the whole text. The screenshots are kept for a person to look
// at (open-failure-*.png).
TEST_F(OpenFailureTest, MessagesFitTheirBoxInBothLanguages) {
    BoxCheck check;
    ASSERT_TRUE(PlatGetUsableArea(nullptr, nullptr, &check.areaWidth, &check.areaHeight));
    std::string folder = fx.dir().path();
    for (const char* part : {"/measurements of the second series", "/high-speed camera recordings",
                             "/cells under the microscope, day fourteen"})
        folder += part;
    std::filesystem::create_directories(folder);
    const std::string deep = folder + "/stimulated cell, plate 7, well B.bmp";
    ASSERT_TRUE(kvtest::WriteFileBytes(deep, std::string("BM\x36\0\0\0\0\0\0\0\x36\0\0\0\x30\0\0\0", 18) +
                                                 std::string(60, '\0')));
    struct Case {
        const char* name;
        std::string path;
        const char* reason;
    };
    // An 8-bit bitmap of two colours whose last pixel names colour 9.
    std::string pastPalette = TopDownBmp().substr(0, 54) + std::string(8, '\x40') + std::string("\0\1\0\x09", 4);
    pastPalette[22] = 1;  // one row, bottom-up
    pastPalette[23] = pastPalette[24] = pastPalette[25] = 0;
    pastPalette[18] = 4;
    pastPalette[28] = 8;
    pastPalette[46] = 2;  // colours used
    pastPalette[10] = 54 + 8;
    const Case cases[] = {
        {"palette-index", Bytes("past palette.bmp", pastPalette), "bmp.palette_index"},
        {"os2-header", deep, "bmp.header_size"},
        {"dicom-implicit", Bytes("implicit.dcm", ImplicitVrDicom()), "dicom.implicit_vr"},
        {"top-down", Bytes("topdown.bmp", TopDownBmp()), "bmp.top_down"},
        {"tiled", Make("tiled.tif", "convert -size 64x64 xc:gray -define tiff:tile-geometry=16x16"), "tiff.tiled"},
        {"extension", Bytes("clip.mov", "moov"), "file.extension"},
        {"empty", Bytes("empty.png", ""), "file.empty"},
        {"library", Bytes("crc.png", [&] {
             std::string crc = kvtest::ReadFileBytes(good_);
             crc[29] ^= 0x55;
             return crc;
         }()), "png.crc"},
    };
    const FgModalStartHook previous = FgSetModalStartHook(CheckBox, &check);
    for (const char* language : {"en", "jp"}) {
        screen->SetLanguage(W(language).c_str());
        for (const Case& c : cases) {
            check.name = std::string("open-failure-") + language + "-" + c.name;
            const int before = check.boxes;
            screen->OpenFile(W(c.path).c_str());
            EXPECT_EQ(check.boxes, before + 1) << check.name;
            // Every character of the reason and the path is shown, wherever
            // the lines broke.
            EXPECT_NE(check.text.find(ReasonText(c.reason, std::string(language) == "jp")), std::wstring::npos)
                << check.name;
            EXPECT_NE(check.text.find(W(c.path)), std::wstring::npos) << check.name;
        }
    }
    FgSetModalStartHook(previous, nullptr);
}

}  // namespace
