// The outputs of the PTV filter: the vector field per grid cell derived
// from the tracks, the table window's two views (track coordinates, vectors)
// and the track file the tracks are saved to and loaded from.
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <functional>
#include <memory>
#include <new>
#include <string>

#include "filters/analysis/lf_ptv.h"
#include "filters/analysis/p2d_data.h"
#include "filters/core/filterctrl.h"
#include "filters/core/textconv.h"
#include "image/pool.h"
#include "media/codec.h"
#include "platform/atomic_save.h"
#include "platform/files.h"
#include "toolkit/fg_file_select.h"
#include "toolkit/fg_msgbox.h"

namespace {

// Text of a library call that returns malloc'd memory.
struct MallocText {
    // Takes ownership of p, which may be null; the destructor frees it with std::free.
    explicit MallocText(char* p) : text(p) {}
    ~MallocText() { std::free(text); }
    MallocText(const MallocText&) = delete;
    MallocText& operator=(const MallocText&) = delete;
    char* text;
};

// Shared by all pool workers: the filter to compute on, and a flag that any worker sets when its
// slice fails.
struct VectorJob {
    CLfPtv* filter;
    std::atomic<int32_t> failed{0};
};

// Pool callback for the frames first to first + count - 1; ComputeVectors passes an int32_t frame
// total, so the narrowing keeps the values.
void VectorKernel(void* arg, uint64_t first, uint64_t count) {
    auto* job = static_cast<VectorJob*>(arg);
    if (!job->filter->VectorFrames(static_cast<int32_t>(first), static_cast<int32_t>(count))) job->failed.store(1);
}

}  // namespace

// --- vector field ---

int32_t CLfPtv::SetupVectorGrid() {
    const uint64_t w = CImgFilter::width, h = CImgFilter::height;
    const uint64_t n = std::min<uint64_t>(CImgFilter::frames, INT32_MAX);
    // An empty image or no frames clears the grid and returns 0, which ComputeVectors reports as a
    // failure.
    if (w < 1 || h < 1 || w - 1 > INT32_MAX || h - 1 > INT32_MAX || n < 1) {
        flow.Clear();
        return 0;
    }
    return flow.SetupCentred(static_cast<int32_t>(w - 1), static_cast<int32_t>(h - 1), cellSize,
                             static_cast<int32_t>(n));
}

// Averages each moved particle's displacement from the previous frame into the grid cell of its
// current position, and writes one vector per cell for each frame of the slice.
int32_t CLfPtv::VectorFrames(int32_t first, int32_t count) {
    const int64_t cells = static_cast<int64_t>(flow.columns) * flow.rows;
    if (cells < 1) return 1;
    // Accumulators are local to the call, so concurrent slices never share them; a failed
    // allocation returns 0.
    std::unique_ptr<double[]> sumX(new (std::nothrow) double[static_cast<size_t>(cells)]);
    std::unique_ptr<double[]> sumY(new (std::nothrow) double[static_cast<size_t>(cells)]);
    std::unique_ptr<int64_t[]> counts(new (std::nothrow) int64_t[static_cast<size_t>(cells)]);
    if (!sumX || !sumY || !counts) return 0;
    try {
        CParticleFrameIndex previous;
        // end is also limited to the frames that both the store and the grid hold.
        const int32_t end = std::min(first + count, std::min(store.frameCount, flow.frames));
        // Frame 0 has no previous frame, so it is never written here.
        for (int32_t f = std::max(first, 1); f < end; ++f) {
            std::fill(sumX.get(), sumX.get() + cells, 0.0);
            std::fill(sumY.get(), sumY.get() + cells, 0.0);
            std::fill(counts.get(), counts.get() + cells, int64_t{0});
            const ParticleFrame& pf = store.frames[f];
            for (int32_t i = 0; i < pf.count; ++i) {
                const Particle& q = pf.records[i];
                if (q.id < 0) continue;
                const Particle* p = previous.Record(store, f - 1, q.id);
                // Only a particle found under the same id in the previous frame, and which moved,
                // is counted; leaving out still particles keeps them from pulling the cell mean
                // toward zero.
                if (!p || (p->x == q.x && p->y == q.y)) continue;
                if (!std::isfinite(q.x) || !std::isfinite(q.y) || !std::isfinite(p->x) || !std::isfinite(p->y))
                    continue;
                // The cell of the particle's whole pixel; a position left of
                // or above the grid is outside it.
                const double ix = std::trunc(q.x) - flow.originX, iy = std::trunc(q.y) - flow.originY;
                if (ix < 0 || iy < 0) continue;
                // Example: with step 16 and origin 8, a particle at x = 40.7 gives ix = 32 and
                // column 2.
                const double c = std::floor(ix / flow.step), r = std::floor(iy / flow.step);
                // A position past the last cell on either axis is also outside the grid.
                if (c >= flow.columns || r >= flow.rows) continue;
                const size_t k = static_cast<size_t>(r) * static_cast<size_t>(flow.columns) + static_cast<size_t>(c);
                sumX[k] += q.x - p->x;
                sumY[k] += q.y - p->y;
                ++counts[k];
            }
            for (int32_t r = 0; r < flow.rows; ++r) {
                for (int32_t c = 0; c < flow.columns; ++c) {
                    const size_t k = static_cast<size_t>(r) * static_cast<size_t>(flow.columns) + static_cast<size_t>(c);
                    FlowVector* v = flow.VectorAt(c, r, f);
                    // A cell with no moving particle gets a zero vector.
                    if (counts[k]) {
                        *v = {sumX[k] / static_cast<double>(counts[k]), sumY[k] / static_cast<double>(counts[k])};
                    } else {
                        *v = {0.0, 0.0};
                    }
                }
            }
            // Track vectors are never hidden as outliers: the frame counts as
            // validated with every flag clear.
            const size_t base = static_cast<size_t>(f) * static_cast<size_t>(cells);
            std::fill(flow.vectorFlags + base, flow.vectorFlags + base + static_cast<size_t>(cells), uint8_t{0});
            flow.frameFlags[f] = 1;
        }
    } catch (const std::bad_alloc&) {
        return 0;
    }
    return 1;
}

// Nothing happens while the filter is running; otherwise the grid is rebuilt, every frame is
// filled in parallel, and the picture and table are redrawn.
void CLfPtv::ComputeVectors() {
    if (Running()) return;
    if (!SetupVectorGrid()) {
        Message(L"失敗しました", L"failed", true);
        return;
    }
    RedrawPicture();
    VectorJob job{this};
    const int32_t frames = std::min(store.frameCount, flow.frames);
    // One frame or none has nothing to compute, since frame 0 is never filled; a pool that fails
    // to run also marks the job as failed.
    if (frames > 1 && !PoolParallelFor(VectorKernel, &job, static_cast<uint64_t>(frames))) job.failed.store(1);
    if (job.failed.load()) Message(L"失敗しました", L"failed", true);
    RedrawPicture();
    RepaintTable();
}

// --- table window ---

void CLfPtv::OpenTable(int32_t x, int32_t y, int32_t w, int32_t h, bool trackTitle) {
    table.SetLanguage(language.c_str());
    SizeTable();
    const bool jp = !table.english;
    // The track title is used when asked for, or whenever a tab other than the PTV tab is showing,
    // which matches the view that CellText draws.
    const bool track = trackTitle || tabs.current != kTabPtv;
    const wchar_t* title = track ? (jp ? L"追跡データ" : L"TRACK DATA") : (jp ? L"ベクトルデータ" : L"VECTOR DATA");
    table.Open(x, y, w, h, title, PanelShown() ? this : nullptr);
}

void CLfPtv::ShowTable() { OpenTable(-1, -1, 300, 300, false); }

// Sizes the table for the view that CellText draws, with one header column and two header rows; an
// empty store, or a vector view without vectors, gives a 0 x 0 table.
void CLfPtv::SizeTable() {
    uint64_t columns = 0;
    uint64_t rows = 0;
    const uint64_t ids = static_cast<uint64_t>(std::max(store.GetIdCount(), 0));
    const uint64_t frames = static_cast<uint64_t>(std::max(store.frameCount, 0));
    if (ids && frames) {
        if (tabs.current != kTabPtv) {
            // Example: 3 ids over 10 frames give 7 columns (the frame column plus X and Y per id)
            // and 12 rows (the id row, the X/Y row, then one row per frame).
            columns = 2 * ids + 1;
            rows = frames + 2;
        } else if (flow.vectors) {
            // Two columns for each grid cell, plus the frame column.
            columns = 2 * static_cast<uint64_t>(flow.columns) * static_cast<uint64_t>(flow.rows) + 1;
            rows = static_cast<uint64_t>(flow.frames) + 2;
        }
    }
    table.SizeWithHeaders(columns, rows);
    RepaintTable();
}

// Returns the text of column j, row i in a member buffer that the next call overwrites.
const wchar_t* CLfPtv::CellText(uint64_t j, uint64_t i, int32_t* flags) {
    if (tabs.current == kTabPtv) {
        // Vector view: speed and direction of each cell per frame.
        FlowTableView view = TableView();
        // The length in pixels is scaled.
        view.speed = [](const FlowVector& v, double scale, uint64_t T) {
            // Example: scale 0.5 and a vector (3, 4) give 2.5 per frame; with T = 2 this becomes
            // 1250, and T = 0 keeps the per-frame value.
            const double perFrame = scale * std::sqrt(v.dx * v.dx + v.dy * v.dy);
            return T ? perFrame * 1000.0 / static_cast<double>(T) : perFrame;
        };
        return FlowTableCellText(flow, view, j, i, flags, cellText_);
    }
    // Track view: x and y of each id per frame.
    const CCalibCopy::Values calib = calib_.Get();
    wchar_t* out = cellText_;
    out[0] = 0;
    // Odd columns hold X and even columns hold Y; column j belongs to id (j - 1) / 2, so columns 1
    // and 2 are id 0.
    const bool odd = (j % 2) == 1;
    const uint64_t ids = static_cast<uint64_t>(std::max(store.GetIdCount(), 0));
    if (j == 0) {
        if (i == 0) {
            // The corner cell shows the calibration unit, or pixel when no unit is set.
            std::swprintf(out, 65, L"%ls", calib.unit.empty() ? L"pixel" : calib.unit.c_str());
        } else if (i >= 2) {
            // Frame rows are labelled from 1, so row 2 shows frame 1.
            std::swprintf(out, 65, L"%lu", static_cast<unsigned long>(i - 1));
            if (flags) *flags = 1;
        }
        return out;
    }
    const uint64_t k = (j - 1) / 2;
    if (k >= ids) return out;
    if (i == 0) {
        // The id label is 1-based and written above the X column only.
        if (odd) std::swprintf(out, 65, L"%lu", static_cast<unsigned long>(k + 1));
        return out;
    }
    if (i == 1) {
        std::swprintf(out, 65, L"%ls", odd ? L"X" : L"Y");
        return out;
    }
    const uint64_t frame = i - 2;
    // Rows past the store's frames stay blank.
    if (frame >= static_cast<uint64_t>(std::max(store.frameCount, 0))) return out;
    const Particle* p = tableIndex_.Record(store, static_cast<int32_t>(frame), static_cast<int32_t>(k));
    if (!p) return out;
    double value;
    if (odd) {
        value = p->x;
    } else {
        // A negative axis flips y about the image height; example: height 480 and y = 100 give
        // 379.
        value = calib.axis < 0 ? static_cast<double>(CImgFilter::height) - 1.0 - p->y : p->y;
    }
    // Both coordinates are multiplied by the calibration scale and shown with one decimal.
    std::swprintf(out, 65, L"%.1lf", value * calib.scale);
    return out;
}

// --- track files ---

namespace {

// Asks for a track file: "temp.p2d" in the folder of the last selection.
bool AskTrackFile(CLfPtv* f, bool save, wchar_t* path) {
    const bool jp = f->Japanese();
    wchar_t start[kFgPathMax + 1];
    // wcsncpy leaves no terminator when the folder fills kFgPathMax characters, so the last slot
    // is set explicitly.
    std::wcsncpy(start, g_LastFileDir, kFgPathMax);
    start[kFgPathMax] = L'\0';
    // With no last folder, or when appending does not fit, only the bare file name is offered.
    if (!start[0] || !FgPathAppend(start, kFgPathMax + 1, L"temp.p2d")) std::wcscpy(start, L"temp.p2d");
    FgSelectFileOptions options;
    options.title = save ? (jp ? L"保存するファイル名を選択" : L"select file name to save")
                         : (jp ? L"ファイルを選択" : L"select file");
    options.startPath = start;
    options.extensions = L"p2d";
    path[0] = L'\0';
    // A cancelled dialog and an empty result both count as no selection.
    return FgSelectFile(path, kFgPathMax + 1, &options, f->PanelShown() ? f : nullptr) && path[0];
}

}  // namespace

int32_t CLfPtv::SaveTrackFile() {
    if (Running()) return 0;
    wchar_t path[kFgPathMax + 1];
    if (!AskTrackFile(this, true, path)) return 0;
    const bool jp = Japanese();
    // An existing file is overwritten only when the box returns 1.
    if (codec_file_exists(path) &&
        FgMessageBox(jp ? L"上書き保存しますか？" : L"Do you want to overwrite it?", jp ? L"確認" : L"confirmation", 2,
                     PanelShown() ? this : nullptr) != 1)
        return 0;
    return SaveTrackFileTo(path);
}

// Writes the store as a track file in native byte order, with one column per id and one row per
// frame.
int32_t CLfPtv::SaveTrackFileTo(const wchar_t* path) {
    // A null conversion result is reported as a memory shortage.
    MallocText target(path ? WideToUtf8(path) : nullptr);
    if (!target.text) {
        Message(L"メモリー不足です", L"poor memory", true);
        return 0;
    }
    const int32_t ids = std::max(store.GetIdCount(), 0);
    const int32_t frames = std::max(store.frameCount, 0);
    P2dHeader header{};
    header.magic = kP2dMagic;
    header.mark = kP2dMark;
    header.version = 1;
    header.columns = static_cast<uint32_t>(ids);
    header.rows = static_cast<uint32_t>(frames);
    P2dInfo info{};
    info.scale = ScaleCopy();
    info.yDirection = AxisCopy();
    {
        MallocText unit(WideToUtf8(UnitCopy().c_str()));
        // Cut at the last whole character, so that the unit reads back.
        P2dSetUnitText(&info, unit.text ? unit.text : "");
    }
    // Written beside the target and renamed over it only when complete: a
    // failed save leaves the old file as it was.
    AtomicSave save;
    FILE* file = save.BeginUtf8(target.text) ? std::fopen(save.TemporaryPathUtf8().c_str(), "wb") : nullptr;
    bool ok = file != nullptr;
    // One row buffer is reused for every frame, and it is allocated only when there are ids.
    std::unique_ptr<P2dPoint[]> row(ids > 0 ? new (std::nothrow) P2dPoint[static_cast<size_t>(ids)] : nullptr);
    if (ids > 0 && !row) ok = false;
    // With a null file, ok is already false, so no write is attempted.
    ok = ok && P2dWriteHeader(file, &header) && P2dWriteInfo(file, &info);
    CParticleFrameIndex index;
    // With no ids, only the header and the calibration block are written.
    for (int32_t f = 0; ok && f < frames && ids > 0; ++f) {
        for (int32_t id = 0; id < ids; ++id) {
            const Particle* p = index.Record(store, f, id);
            // An id that is missing or not valid in a frame is written as (-1, -1), which the
            // loader reads as no particle.
            row[static_cast<size_t>(id)] = p && p->valid ? P2dPoint{p->x, p->y} : P2dPoint{-1.0, -1.0};
        }
        ok = P2dWritePoints(file, static_cast<uint64_t>(ids), row.get()) != 0;
    }
    if (file) {
        ok = (std::fflush(file) == 0) && ok;
        ok = (std::fclose(file) == 0) && ok;
    }
    // Commit runs only when every write, the flush and the close all succeeded.
    ok = ok && save.Commit();
    if (!ok) {
        Message(L"セーブできませんでした", L"saving failed", true);
        return 0;
    }
    Message(L"セーブしました", L"saved", false);
    return 1;
}

int32_t CLfPtv::LoadTrackFile() {
    if (Running()) return 0;
    wchar_t path[kFgPathMax + 1];
    if (!AskTrackFile(this, false, path)) return 0;
    return LoadTrackFileFrom(path);
}

// Returns 1 on success, -1 for an unsupported version and 0 for any other failure, and clears
// store whenever the result is not 1.
int32_t PtvReadTrackFile(const wchar_t* path, CParticleData* store,
                         const std::function<void(const P2dInfo&)>& calibration) {
    store->Clear();
    MallocText ansi(path ? WideToAnsi(path) : nullptr);
    FILE* file = ansi.text ? std::fopen(ansi.text, "rb") : nullptr;
    if (!file) return 0;
    const auto finish = [&](int32_t result) {
        std::fclose(file);
        if (result != 1) store->Clear();
        return result;
    };
    P2dHeader header{};
    // Only a version failure is told apart, by returning -1.
    if (!P2dReadHeader(file, &header)) return finish(g_P2dLastError == kP2dVersion ? -1 : 0);
    // Larger counts could not be cast to the int32_t counts used below.
    if (header.columns > INT32_MAX || header.rows > INT32_MAX) return finish(0);
    // The counts come from the file: it must hold every point before any
    // memory is taken for them.
    struct stat st {};
    if (fstat(fileno(file), &st) != 0 || st.st_size < 0) return finish(0);
    if (!P2dCountsHeld(header, static_cast<uint64_t>(st.st_size))) return finish(0);
    P2dInfo info{};
    if (!P2dReadInfo(file, &info, header.mark)) return finish(0);
    // Only a usable calibration is handed on; the points load either way.
    if (calibration && std::isfinite(info.scale) && info.scale > 0.0 && (info.yDirection == 1 || info.yDirection == -1))
        calibration(info);
    // With no frames, the cleared store is already the result.
    if (header.rows == 0) return finish(1);
    const int32_t columns = static_cast<int32_t>(header.columns);
    const int32_t rows = static_cast<int32_t>(header.rows);
    // Without columns: no particle over those frames (their count bounded
    // by P2dCountsHeld).
    if (!store->SetFrames(rows)) return finish(0);
    if (columns == 0) return finish(1);
    std::unique_ptr<P2dPoint[]> row(new (std::nothrow) P2dPoint[static_cast<size_t>(columns)]);
    if (!row) return finish(0);
    for (int32_t f = 0; f < rows; ++f) {
        // Each frame is read as one row of columns records, swapped according to the header's
        // mark.
        if (!P2dReadPoints(file, static_cast<uint64_t>(columns), row.get(), header.mark)) return finish(0);
        for (int32_t c = 0; c < columns; ++c) {
            const P2dPoint& p = row[static_cast<size_t>(c)];
            // Not finite or negative: no particle.
            if (!P2dPointPresent(p)) continue;
            // The column index becomes the particle's id; a negative return from AddParticle fails
            // the load.
            if (store->AddParticle(f, Particle{c, 1, p.x, p.y}) < 0) return finish(0);
        }
    }
    store->idCount = 0;
    store->GetIdCount();
    return finish(1);
}

int32_t CLfPtv::LoadTrackFileFrom(const wchar_t* path) {
    // The calibration callback applies the calibration only when the filter is on and has a chain;
    // the unit is converted from UTF-8 to wide text and freed after use.
    const int32_t result = PtvReadTrackFile(path, &store, [this](const P2dInfo& info) {
        if (!FilterOn() || !Chain()) return;
        const std::string unitText = P2dUnitText(info);
        wchar_t* unit = Utf8ToWide(unitText.c_str());
        Chain()->ChangeCalibration(info.scale, info.yDirection, unit ? unit : L"");
        std::free(unit);
    });
    // A version failure shows both this message and the general loading message.
    if (result == -1) Message(L"未対応のバージョンです", L"unsupported version", true);
    if (result != 1) Message(L"ロードできませんでした", L"loading failed", true);
    // The panel, picture and table are refreshed whatever the result, because a failed load has
    // already cleared the store.
    RefillIdList();
    RepaintPanel();
    RedrawPicture();
    RebuildTableIfOpen();
    return result == 1 ? 1 : 0;
}
