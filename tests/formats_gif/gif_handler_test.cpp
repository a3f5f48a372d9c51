// The GIF handler library, loaded as the library loads it, over real streams and bitmaps: the
// GIF test suite's frames against their expected renderings, GIFs written here with giflib for
// the cases the suite lacks, and round trips through the handler's own writer.
#include "handler_harness.h"
#include "image_testing.h"
#include "metadata_testing.h"
#include "testsupport.h"

#include <gif_lib.h>
#include <gtest/gtest.h>
#include <png.h>

#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace {

using pxltest::Bitmap;
using pxltest::Pixels;
using pxltest::Stream;

const pxltest::HandlerLib &Gif() { return pxltest::BuiltHandler("pxlgif.dll"); }

// The corpus sits outside the project and may be absent. SuiteFrameFiles then finds nothing, and
// the tests built on it report a skip instead of a failure.
std::filesystem::path SuiteDir() { return pxltest::CorpusDir("gif-suite/gifs"); }

// ---- Reference renderings (libpng) -----------------------------------------------------

struct Rgba {
    uint32_t width = 0, height = 0;
    std::vector<uint8_t> px;  // r, g, b, a; top-down
    // The row offset is widened to size_t before the multiplication, so a large picture does not
    // wrap at 32 bits. There is no bounds check: callers keep x and y inside the picture. At width
    // 6, pel (1, 1) starts at byte (1 * 6 + 1) * 4 = 28.
    const uint8_t *At(uint32_t x, uint32_t y) const { return &px[(size_t(y) * width + x) * 4]; }
};

// Uses libpng's simplified API in its required order: begin reads the header, the caller picks a
// format and sizes the buffer, finish decodes. A failure of either step gives nullopt, so a test
// can tell an unreadable reference from a wrong bitmap.
std::optional<Rgba> DecodePng(const std::filesystem::path &path) {
    const std::string bytes = pxltest::ReadFile(path);
    png_image image;
    // libpng wants the structure zeroed and its version set before the first call, and refuses it
    // otherwise.
    std::memset(&image, 0, sizeof image);
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_memory(&image, bytes.data(), bytes.size())) return std::nullopt;
    // Set between the two libpng calls: PNG_IMAGE_SIZE below depends on the format, and so do the
    // bytes that finish writes. Palette, grey and true-colour references thus end up as the same
    // four bytes a pel.
    image.format = PNG_FORMAT_RGBA;
    Rgba out;
    out.width = image.width;
    out.height = image.height;
    out.px.resize(PNG_IMAGE_SIZE(image));
    // A row stride of 0 means rows packed without padding, top row first, which is the layout
    // Rgba::At computes with. No background colour is given because the alpha channel is kept.
    if (!png_image_finish_read(&image, nullptr, out.px.data(), 0, nullptr)) {
        png_image_free(&image);
        return std::nullopt;
    }
    return out;
}

// The first pel that differs, as text ("" when all agree). Where the reference is transparent
// the bitmap must be too (or white, composited, when `overWhite`); colour under transparency
// is not compared.
std::string FirstDifference(const Pixels &px, uint32_t bits, const Rgba &ref, bool overWhite) {
    // Must come first: the loops run over the bitmap's size and index the reference with the same
    // x and y, so a smaller reference would be read past its end.
    if (px.width != ref.width || px.height != ref.height) return "size differs";
    for (uint32_t y = 0; y < px.height; ++y)
        for (uint32_t x = 0; x < px.width; ++x) {
            // The two sides order their bytes differently: the bitmap's pel is blue, green, red,
            // alpha and the reference's is red, green, blue, alpha. That is why p[2] is compared
            // with e[0] and p[0] with e[2] below.
            const uint8_t *p = px.At(x, y);
            const uint8_t *e = ref.At(x, y);
            std::string what;
            if (e[3] == 0 && overWhite) {
                if (p[0] != 255 || p[1] != 255 || p[2] != 255) what = "not white";
            } else if (e[3] == 0) {
                // Below 32 bits the bitmap cannot express transparency, so a transparent reference
                // pel counts as a difference there whatever colour the bitmap holds. This is how a
                // wrongly chosen 8-bit natural format is caught.
                if (bits != 32 || p[3] != 0) what = "not transparent";
            } else if (p[2] != e[0] || p[1] != e[1] || p[0] != e[2] || (bits == 32 && p[3] != 255)) {
                // Reached for a reference alpha other than 0, which is taken as opaque: the
                // colours must match exactly and a 32-bit pel must have alpha 255.
                what = "colour";
            }
            if (!what.empty())
                return what + " at (" + std::to_string(x) + "," + std::to_string(y) + "): got " +
                       std::to_string(p[2]) + "/" + std::to_string(p[1]) + "/" + std::to_string(p[0]) + "/" +
                       std::to_string(p[3]) + ", expected " + std::to_string(e[0]) + "/" + std::to_string(e[1]) +
                       "/" + std::to_string(e[2]) + "/" + std::to_string(e[3]);
        }
    return "";
}

// ---- GIFs written with giflib ------------------------------------------------------------

struct Frame {
    int left = 0, top = 0, width = 0, height = 0;
    std::vector<uint8_t> pels;             // width * height indices
    std::vector<GifColorType> localMap;    // empty: the global map
    // The index that is see-through; -1 is giflib's own value for no transparent colour, so it can
    // be handed to the control block as it is.
    int transparent = -1;
    // One of giflib's DISPOSE constants: what happens to this frame's area before the next frame
    // is drawn. It therefore shows in the frame after the one that carries it.
    int disposal = DISPOSAL_UNSPECIFIED;
    bool interlace = false;
    int delay = 10;  // hundredths of a second
};

// The tests fill this by position, as in {6, 6, kPrimaries, {frame}, {}}, so the order of the
// members matters. A member added before repeats would shift those lists; leaving repeats out
// gives -1, no loop extension.
struct GifDesc {
    int width = 0, height = 0;
    std::vector<GifColorType> globalMap;
    std::vector<Frame> frames;
    std::vector<std::string> comments;  // written before the first frame
    int repeats = -1;  // a NETSCAPE2.0 loop extension's count (0 for ever); -1 none
};

// giflib's output callback. UserData is the string given to EGifOpen, and the return value is the
// number of bytes taken: anything less than len would make giflib report a write error.
int AppendToString(GifFileType *gif, const GifByteType *buf, int len) {
    static_cast<std::string *>(gif->UserData)->append(reinterpret_cast<const char *>(buf), size_t(len));
    return len;
}

// Gives a map that the caller must free with GifFreeMapObject, or null for an empty list, which
// giflib reads as no map. GIF maps hold a power of two of entries, so shorter lists are filled up
// with black: 3 colours become 4, 5 become 8, and a single one becomes 2.
ColorMapObject *MakeMap(const std::vector<GifColorType> &colors) {
    if (colors.empty()) return nullptr;
    std::vector<GifColorType> padded(colors);
    size_t n = 2;
    while (n < padded.size()) n *= 2;
    padded.resize(n, GifColorType{0, 0, 0});
    return GifMakeMapObject(int(n), padded.data());
}

// Writes the blocks in file order: screen, loop extension, comments, then a control extension,
// descriptor and rows for each frame. After a failure ok stays false and the remaining giflib
// output calls are passed over, but the file is still closed. Failure is reported as an empty
// string, which callers check for.
std::string WriteGif(const GifDesc &desc) {
    std::string out;
    int err = 0;
    // giflib keeps the address of out and appends through it until the file is closed, so out must
    // not be returned or moved before EGifCloseFile.
    GifFileType *gif = EGifOpen(&out, AppendToString, &err);
    if (!gif) return {};
    // Extensions belong to the 89a version. The choice has to be made before the screen
    // descriptor, because that call writes the signature.
    EGifSetGifVersion(gif, true);
    ColorMapObject *global = MakeMap(desc.globalMap);
    // giflib makes its own copy of the map, which is why the original can be freed on the next
    // line although frames still depend on the global map.
    bool ok = EGifPutScreenDesc(gif, desc.width, desc.height, 8, 0, global) != GIF_ERROR;
    if (global) GifFreeMapObject(global);
    if (desc.repeats >= 0) {
        // The sub-block holds the id 1 and then the count with its low byte first, so repeats = 2
        // is written as 1, 2, 0.
        const GifByteType sub[3] = {1, GifByteType(desc.repeats & 0xFF), GifByteType(desc.repeats >> 8)};
        ok = ok && EGifPutExtensionLeader(gif, APPLICATION_EXT_FUNC_CODE) != GIF_ERROR &&
             EGifPutExtensionBlock(gif, 11, "NETSCAPE2.0") != GIF_ERROR && EGifPutExtensionBlock(gif, 3, sub) != GIF_ERROR &&
             EGifPutExtensionTrailer(gif) != GIF_ERROR;
    }
    // A comment longer than 255 bytes is split into sub-blocks by giflib; 600 characters become
    // 255 + 255 + 90.
    for (const std::string &c : desc.comments) ok = ok && EGifPutComment(gif, c.c_str()) != GIF_ERROR;
    for (const Frame &f : desc.frames) {
        // Filled in giflib's member order: disposal, wait for user input, delay, transparent
        // index.
        GraphicsControlBlock gcb{f.disposal, false, f.delay, f.transparent};
        GifByteType ext[4];
        EGifGCBToExtension(&gcb, ext);
        // A control extension applies to the image that follows it, so it goes before the
        // descriptor. It is written even for a frame with default values; a test that needs a
        // frame without one has to build its bytes by hand with RawImage.
        ok = ok && EGifPutExtension(gif, GRAPHICS_EXT_FUNC_CODE, 4, ext) != GIF_ERROR;
        ColorMapObject *local = MakeMap(f.localMap);
        if (!local && gif->Image.ColorMap) {
            // giflib drops the previous frame's local map without freeing it.
            GifFreeMapObject(gif->Image.ColorMap);
            // Cleared so that EGifCloseFile does not free the map a second time in case the
            // descriptor call below is passed over because ok is already false.
            gif->Image.ColorMap = nullptr;
        }
        ok = ok && EGifPutImageDesc(gif, f.left, f.top, f.width, f.height, f.interlace, local) != GIF_ERROR;
        if (local) GifFreeMapObject(local);
        // EGifPutLine takes a writable row and masks its indices in place, while the frame's pels
        // are const here, so each row is copied into this buffer first.
        std::vector<GifPixelType> line(size_t(f.width));
        auto put = [&](int y) {
            std::memcpy(line.data(), &f.pels[size_t(y) * f.width], line.size());
            ok = ok && EGifPutLine(gif, line.data(), f.width) != GIF_ERROR;
        };
        if (f.interlace) {
            // giflib's line writer only records the interlace flag; it codes rows in the order it
            // is given them, so the four passes are made here. For 11 rows the order is 0, 8, then
            // 4, then 2, 6, 10, then 1, 3, 5, 7, 9.
            const int start[4] = {0, 4, 2, 1}, step[4] = {8, 8, 4, 2};
            for (int pass = 0; pass < 4; ++pass)
                for (int y = start[pass]; y < f.height; y += step[pass]) put(y);
        } else {
            for (int y = 0; y < f.height; ++y) put(y);
        }
    }
    // The close stands on the left of && so that it runs after an earlier failure too; it writes
    // the trailer and releases giflib's memory.
    ok = EGifCloseFile(gif, &err) != GIF_ERROR && ok;
    return ok ? out : std::string();
}

Frame SolidFrame(int left, int top, int w, int h, uint8_t index) {
    Frame f;
    f.left = left, f.top = top, f.width = w, f.height = h;
    f.pels.assign(size_t(w) * h, index);
    return f;
}

// Tests name these colours by index: 0 black, 1 red, 2 green, 3 blue. Four entries are already a
// power of two, so MakeMap adds no padding and the map can be compared with a file's colour table
// as it stands.
const std::vector<GifColorType> kPrimaries = {{0, 0, 0}, {255, 0, 0}, {0, 255, 0}, {0, 0, 255}};

// Frames count from 0. The last argument is the wanted bit count: 0 for the natural format, 24 or
// 32 to force one; the parameter test below expects 16 to be refused.
APIRET LoadBytes(std::string_view bytes, Bitmap *bmp, USHORT frame = 0, USHORT loadParam2 = 0) {
    return Gif().LoadBytes(bytes, bmp, frame, loadParam2);
}

APIRET InfoBytes(std::string_view bytes, BITMAPINFOHEADER2 *info, USHORT frame = 0) {
    return Gif().InfoBytes(bytes, info, frame);
}

class GifEnv : public testing::Test {
protected:
    // A fatal failure here keeps gtest from running the test body, so the tests of this fixture
    // need not ask again whether the library loaded.
    void SetUp() override { ASSERT_EQ(Gif().loadError(), 0u) << pxltest::HandlerPath("pxlgif.dll"); }
};

// ---- Description and properties ---------------------------------------------------------

TEST_F(GifEnv, DescribesOneHandlerWithItsSignatureCapsAndSaveOptions) {
    std::vector<HandlerInfo> records;
    ASSERT_EQ(Gif().Describe(&records), 0u);
    ASSERT_EQ(records.size(), 1u);
    ASSERT_NO_FATAL_FAILURE(
        pxltest::ExpectRecord(records[0], "GIF", "GIF", "GIF8", "load,info,save,prop,palette,multi,alpha,multisave", "image/gif"));

    ULONG caps = 0;
    // These properties describe the handler and not a picture, so no stream is passed.
    ASSERT_EQ(Gif().Prop(0, 1, IFH_PROP_CAPS, &caps, sizeof caps), 0u);
    // Compared for equality, so a capability gained is a failure just like one lost. The word list
    // in the record above has to change together with this mask.
    EXPECT_EQ(caps, ULONG(IFH_CAP_LOAD | IFH_CAP_INFO | IFH_CAP_SAVE | IFH_CAP_PROP | IFH_CAP_PALETTE |
                          IFH_CAP_MULTI | IFH_CAP_ALPHA | IFH_CAP_MULTISAVE));
    char text[1024] = {};
    ASSERT_EQ(Gif().Prop(0, 1, IFH_PROP_SAVE_OPTIONS, text, sizeof text), 0u);
    EXPECT_NE(std::string(text).find("median-cut"), std::string::npos) << text;
    char tiny[8];
    // A buffer too small for the text must be refused, not filled with a shortened text.
    EXPECT_EQ(Gif().Prop(0, 1, IFH_PROP_SAVE_OPTIONS, tiny, sizeof tiny), APIRET(IFH_ERR_BAD_PARAM));
    // Stands for a property the handler does not know; the test needs another number if 99 is ever
    // given a meaning.
    EXPECT_EQ(Gif().Prop(0, 1, 99, text, sizeof text), APIRET(IFH_ERR_BAD_PARAM));
}

TEST_F(GifEnv, ExportsTheSixEntryPointsAndNothingElse) {
    if (!std::filesystem::exists("/usr/bin/nm")) GTEST_SKIP() << "nm (binutils) is not installed";
    std::set<std::string> names;
    // The names are compared as whole sets, so a helper that leaks into the export table fails the
    // test just as a missing entry point does.
    ASSERT_EQ(pxltest::ExportedNames(pxltest::HandlerPath("pxlgif.dll"), &names), 0);
    EXPECT_EQ(names, pxltest::HandlerEntryPoints());
}

TEST_F(GifEnv, CommentIsTheFirstCommentExtensionAndEmptyWithoutOne) {
    GifDesc desc{4, 4, kPrimaries, {SolidFrame(0, 0, 4, 4, 1)}, {}};
    const struct {
        std::vector<std::string> comments;
        std::string expected;
    } cases[] = {
        {{}, ""},
        {{"made here"}, "made here"},
        {{"first", "second"}, "first"},
        {{std::string(600, 'c')}, std::string(600, 'c')},  // several sub-blocks
    };
    for (const auto &c : cases) {
        // Only the comments change between cases. The 600-character one is stored as sub-blocks of
        // 255, 255 and 90 bytes, which the handler has to join without the length bytes showing up
        // in the text.
        desc.comments = c.comments;
        const std::string bytes = WriteGif(desc);
        ASSERT_FALSE(bytes.empty());
        Stream s = Stream::Memory(bytes);
        char text[1024] = {};
        ASSERT_EQ(Gif().Prop(s.get(), 1, IFH_PROP_COMMENT, text, sizeof text), 0u);
        EXPECT_EQ(std::string(text), c.expected);
        // Starts at a value other than the expected one, so a position query that fails and writes
        // nothing cannot pass for a stream put back at 0.
        ULONG pos = 1;
        GsiQueryPos(s.get(), &pos);
        EXPECT_EQ(pos, 0u);
    }
}

// ---- Conformance: every frame of the GIF test suite -------------------------------------

struct SuiteFrame {
    std::string gif;        // file in gifs/
    uint32_t frame = 0;
    // The rendering shows the whole screen after this frame was composited, not just the frame's
    // own rectangle.
    std::string expected;   // file in gifs/frames/
};

// The frames of every suite file: "NAME-N.png" for animations, "NAME.png" for still images.
std::map<std::string, std::vector<std::string>> SuiteFrameFiles() {
    std::map<std::string, std::vector<std::string>> out;
    const auto dir = SuiteDir();
    for (const std::string &gif : pxltest::SortedFiles(dir, ".gif")) {
        const std::string stem = std::filesystem::path(gif).stem().string();
        std::vector<std::string> frames;
        // A still image has no number in its rendering's name and becomes frame 0.
        if (std::filesystem::exists(dir / "frames" / (stem + ".png"))) frames.push_back(stem + ".png");
        // Counts up from 0 and ends at the first missing number, so the position in the list is
        // the frame index that the load test asks for. A gap in the numbering would hide the
        // renderings after it.
        for (int i = 0; std::filesystem::exists(dir / "frames" / (stem + "-" + std::to_string(i) + ".png")); ++i)
            frames.push_back(stem + "-" + std::to_string(i) + ".png");
        // A file without renderings is still entered, with an empty list, so that the frame count
        // test visits it.
        out[gif] = frames;
    }
    return out;
}

// Flattens the map into one entry a frame, so that gtest reports each frame as a test of its own.
// It runs while gtest registers the tests, before any fixture is set up.
std::vector<SuiteFrame> SuiteFrames() {
    std::vector<SuiteFrame> out;
    for (const auto &[gif, frames] : SuiteFrameFiles())
        for (size_t i = 0; i < frames.size(); ++i) out.push_back({gif, uint32_t(i), frames[i]});
    // Without the suite one blank entry stands in for the list. It becomes a test named "absent"
    // that reports itself as skipped, where an empty list would leave gtest nothing to run.
    if (out.empty()) out.push_back({});
    return out;
}

// gtest finds this by argument-dependent lookup and uses it in failure messages; without it the
// parameter would be printed as raw bytes.
void PrintTo(const SuiteFrame &f, std::ostream *os) { *os << f.gif << " frame " << f.frame; }

// gtest needs a distinct name for each parameter. The frame number keeps the frames of one file
// apart, and the blank entry has no file name to build from.
std::string FrameName(const testing::TestParamInfo<SuiteFrame> &info) {
    if (info.param.gif.empty()) return "absent";
    return pxltest::TestNameOf(info.param.gif) + "_" + std::to_string(info.param.frame);
}

class GifSuite : public testing::TestWithParam<SuiteFrame> {};

TEST_P(GifSuite, FrameEqualsItsExpectedRenderingInEveryBitCount) {
    // Has to come before the file is read: with the blank entry both paths below would name
    // directories.
    if (GetParam().gif.empty()) GTEST_SKIP() << "GIF test suite not found beside the project (../shared/corpora)";
    // This fixture does not derive from GifEnv, so it makes the check for a loaded library itself.
    ASSERT_EQ(Gif().loadError(), 0u);
    const std::string bytes = pxltest::ReadFile(SuiteDir() / GetParam().gif);
    const auto ref = DecodePng(SuiteDir() / "frames" / GetParam().expected);
    ASSERT_TRUE(ref) << GetParam().expected;
    bool anyTransparent = false;
    // Starts at byte 3 and steps by 4, so it looks at the alpha bytes alone.
    for (size_t i = 3; i < ref->px.size(); i += 4) anyTransparent = anyTransparent || ref->px[i] == 0;

    BITMAPINFOHEADER2 info;
    // Info takes no wanted bit count, so its answer is compared with the load in the natural
    // format only.
    ASSERT_EQ(InfoBytes(bytes, &info, USHORT(GetParam().frame)), 0u);
    for (USHORT want : {USHORT(0), USHORT(24), USHORT(32)}) {
        SCOPED_TRACE("loadParam2 " + std::to_string(want));
        Bitmap bmp;
        ASSERT_EQ(LoadBytes(bytes, &bmp, USHORT(GetParam().frame), want), 0u);
        const BITMAPINFOHEADER2 hdr = bmp.Header();
        if (want == 0) {
            // Info gives what the load gives; transparency that shows needs 32 bits.
            EXPECT_EQ(info.cx, hdr.cx);
            EXPECT_EQ(info.cy, hdr.cy);
            EXPECT_EQ(info.cBitCount, hdr.cBitCount);
            // Runs one way only: a reference with a transparent pel demands 32 bits, but a 32-bit
            // result without one is not an error here.
            if (anyTransparent) {
                EXPECT_EQ(hdr.cBitCount, 32u);
            }
            if (hdr.cBitCount == 8) {
                EXPECT_EQ(info.cclrUsed, pxltest::BitmapColors(bmp).size());
            }
        } else {
            EXPECT_EQ(hdr.cBitCount, want);
        }
        Pixels px;
        ASSERT_TRUE(pxltest::ReadPixels(bmp.get(), &px));
        // A forced 24-bit load has no alpha channel, so transparent pels are expected as white
        // there. The natural and the 32-bit load have to show them as transparent.
        EXPECT_EQ(FirstDifference(px, hdr.cBitCount, *ref, want == 24), "");
    }
}

INSTANTIATE_TEST_SUITE_P(Frames, GifSuite, testing::ValuesIn(SuiteFrames()), FrameName);

TEST_F(GifEnv, SuiteFilesReportTheirFrameCountAndRefuseFramesBeyondIt) {
    const auto files = SuiteFrameFiles();
    if (files.empty()) GTEST_SKIP() << "GIF test suite not found beside the project (../shared/corpora)";
    for (const auto &[gif, frames] : files) {
        SCOPED_TRACE(gif);
        const std::string bytes = pxltest::ReadFile(SuiteDir() / gif);
        Stream s = Stream::Memory(bytes);
        ULONG count = 0;
        ASSERT_EQ(Gif().Prop(s.get(), 1, IFH_PROP_IMAGE_COUNT, &count, sizeof count), 0u);
        EXPECT_EQ(count, frames.size());
        Bitmap bmp;
        // Frames run from 0 to count - 1, so count itself is the first index beyond the end. The
        // refusal must leave no bitmap behind.
        EXPECT_EQ(LoadBytes(bytes, &bmp, USHORT(count)), APIRET(IFH_ERR_BAD_PARAM));
        EXPECT_EQ(bmp.get(), 0u);
        BITMAPINFOHEADER2 info;
        EXPECT_EQ(InfoBytes(bytes, &info, USHORT(count)), APIRET(IFH_ERR_BAD_PARAM));
    }
}

// ---- Compositing and the natural format, on GIFs written here ----------------------------

TEST_F(GifEnv, NaturalFormatFollowsPalettesAndTransparencyThatCanShow) {
    Frame interlaced = SolidFrame(0, 0, 6, 11, 2);
    // The first pel of row y has index y % 4, so a misplaced row is noticed. In the file, row 8
    // comes second; a loader that kept file order would show its black mark in row 1, where red is
    // expected.
    for (int y = 0; y < 11; ++y) interlaced.pels[size_t(y) * 6] = uint8_t(y % 4);  // row marks
    interlaced.interlace = true;
    Frame holed = SolidFrame(0, 0, 6, 6, 1);
    holed.transparent = 0;
    // At a width of 6, index 7 is the pel (1, 1). The rest of the frame stays red, so a load has
    // both an opaque and a see-through pel to check.
    holed.pels[7] = 0;
    Frame local = SolidFrame(2, 2, 2, 2, 1);
    // Index 1 is red in the global map and (10, 20, 30) here, so a pel looked up in the wrong map
    // gives a visibly different colour.
    local.localMap = {{0, 0, 0}, {10, 20, 30}};
    Frame coverAll = SolidFrame(0, 0, 6, 6, 3);
    Frame cleared = SolidFrame(0, 0, 6, 6, 1);
    cleared.disposal = DISPOSE_BACKGROUND;
    // Paints green over (1, 1) to (2, 2). The case that uses it looks at the frame after this one,
    // where those pels must be back to the blue that was there before.
    Frame keepThenRestore = SolidFrame(1, 1, 2, 2, 2);
    keepThenRestore.disposal = DISPOSE_PREVIOUS;

    struct Pel {
        uint32_t x, y;
        uint8_t r, g, b, a;
    };
    const struct {
        const char *what;
        GifDesc desc;
        USHORT frame;
        // The natural depth: 8 while one palette serves and the visible screen is opaque, 24 when
        // a local palette joins an opaque screen, 32 as soon as transparency shows. A transparent
        // index alone does not force 32: over an opaque frame the hole shows that frame.
        uint32_t bits;
        std::vector<Pel> pels;
    } cases[] = {
        {"one opaque frame over the screen", {6, 6, kPrimaries, {SolidFrame(0, 0, 6, 6, 2)}, {}}, 0, 8,
         {{0, 0, 0, 255, 0, 255}, {5, 5, 0, 255, 0, 255}}},
        {"interlaced rows land in place", {6, 11, kPrimaries, {interlaced}, {}}, 0, 8,
         {{0, 0, 0, 0, 0, 255}, {0, 1, 255, 0, 0, 255}, {0, 6, 0, 255, 0, 255}, {0, 7, 0, 0, 255, 255},
          {0, 10, 0, 255, 0, 255}, {3, 3, 0, 255, 0, 255}}},
        {"a transparent hole shows", {6, 6, kPrimaries, {holed}, {}}, 0, 32,
         {{1, 1, 0, 0, 0, 0}, {0, 0, 255, 0, 0, 255}}},
        {"a frame short of the screen leaves it transparent", {6, 6, kPrimaries, {SolidFrame(0, 0, 6, 3, 1)}, {}},
         0, 32, {{0, 0, 255, 0, 0, 255}, {0, 5, 0, 0, 0, 0}}},
        {"a local palette over an opaque screen",
         {6, 6, kPrimaries, {SolidFrame(0, 0, 6, 6, 3), local}, {}}, 1, 24,
         {{2, 2, 10, 20, 30, 255}, {0, 0, 0, 0, 255, 255}}},
        {"a transparent frame over an opaque one keeps the palette",
         {6, 6, kPrimaries, {coverAll, holed}, {}}, 1, 8,
         {{1, 1, 0, 0, 255, 255}, {0, 0, 255, 0, 0, 255}}},
        {"disposal to background clears to transparent",
         {6, 6, kPrimaries, {cleared, SolidFrame(0, 0, 3, 3, 2)}, {}}, 1, 32,
         {{0, 0, 0, 255, 0, 255}, {4, 4, 0, 0, 0, 0}}},
        {"restore to previous brings the screen back",
         {6, 6, kPrimaries, {coverAll, keepThenRestore, SolidFrame(4, 4, 2, 2, 1)}, {}}, 2, 8,
         {{1, 1, 0, 0, 255, 255}, {4, 4, 255, 0, 0, 255}, {0, 0, 0, 0, 255, 255}}},
        {"a frame partly off the screen is clipped",
         {6, 6, kPrimaries, {coverAll, SolidFrame(4, 4, 5, 5, 1)}, {}}, 1, 8,
         {{5, 5, 255, 0, 0, 255}, {3, 3, 0, 0, 255, 255}}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string bytes = WriteGif(c.desc);
        ASSERT_FALSE(bytes.empty());
        BITMAPINFOHEADER2 info;
        ASSERT_EQ(InfoBytes(bytes, &info, c.frame), 0u);
        EXPECT_EQ(info.cBitCount, c.bits);
        Bitmap bmp;
        ASSERT_EQ(LoadBytes(bytes, &bmp, c.frame), 0u);
        EXPECT_EQ(bmp.Header().cBitCount, c.bits);
        Pixels px;
        ASSERT_TRUE(pxltest::ReadPixels(bmp.get(), &px));
        for (const Pel &p : c.pels) {
            // The engine's pel is blue, green, red, alpha, while Pel lists red first, hence the
            // crossed indices below.
            const uint8_t *got = px.At(p.x, p.y);
            EXPECT_EQ(got[2], p.r) << p.x << "," << p.y;
            EXPECT_EQ(got[1], p.g) << p.x << "," << p.y;
            EXPECT_EQ(got[0], p.b) << p.x << "," << p.y;
            // The alpha of the expected pels has a meaning at 32 bits only; in the 8- and 24-bit
            // cases the 255 in the table goes unused.
            if (c.bits == 32) {
                EXPECT_EQ(got[3], p.a) << p.x << "," << p.y;
            }
        }
    }
}

TEST_F(GifEnv, ColourTableIsTheGlobalMapElseTheFirstFramesAndMatchesAPaletteLoad) {
    Frame local = SolidFrame(0, 0, 4, 4, 1);
    // Three colours on purpose: WriteGif pads the map to four, so the expected table ends with a
    // black entry that the source list does not have.
    local.localMap = {{1, 2, 3}, {4, 5, 6}, {7, 8, 9}};
    const struct {
        const char *what;
        GifDesc desc;
        std::vector<GifColorType> expected;  // padded to the map's power of two
    } cases[] = {
        {"global", {4, 4, kPrimaries, {SolidFrame(0, 0, 4, 4, 1)}, {}}, kPrimaries},
        {"local only", {4, 4, {}, {local}, {}}, {{1, 2, 3}, {4, 5, 6}, {7, 8, 9}, {0, 0, 0}}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string bytes = WriteGif(c.desc);
        Stream s = Stream::Memory(bytes);
        std::vector<RGB2> table;
        ASSERT_EQ(Gif().ColorTable(s.get(), &table), 0u);
        ASSERT_EQ(table.size(), c.expected.size());
        for (size_t i = 0; i < table.size(); ++i) {
            EXPECT_EQ(table[i].bRed, c.expected[i].Red);
            EXPECT_EQ(table[i].bGreen, c.expected[i].Green);
            EXPECT_EQ(table[i].bBlue, c.expected[i].Blue);
        }
        Bitmap bmp;
        ASSERT_EQ(LoadBytes(bytes, &bmp), 0u);
        ASSERT_EQ(bmp.Header().cBitCount, 8u);
        const std::vector<RGB2> colors = pxltest::BitmapColors(bmp);
        ASSERT_EQ(colors.size(), table.size());
        // Three bytes are compared: blue, green and red. The fourth byte of an entry carries no
        // colour.
        for (size_t i = 0; i < table.size(); ++i) EXPECT_EQ(std::memcmp(&colors[i], &table[i], 3), 0) << i;
    }
}

// ---- Other formats, damage, oversized headers, parameters --------------------------------

TEST_F(GifEnv, DeclinesWhatIsNotGifAndLeavesTheStreamWhereItWas) {
    const struct {
        const char *what;
        // The byte strings above that contain zeros are built with an explicit length; from a
        // plain literal they would end at the first zero.
        std::string bytes;
    } cases[] = {
        {"PNG", std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16)},
        {"TIFF", std::string("II*\0\x08\0\0\0", 8)},
        {"empty", ""},
        {"short", "GIF"},
        {"other stamp", "GIF7 is not a thing"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_NO_FATAL_FAILURE(pxltest::ExpectDeclined(Gif(), std::string(10, 'g'), c.bytes, {.commentBuffer = 16}));
    }
}

TEST_F(GifEnv, TruncatedFilesGiveAHandlerCodeAndNoBitmap) {
    // 40 x 40 pels of noise, so that the compressed pels are most of the file.
    std::mt19937 rng(7);
    Frame noise = SolidFrame(0, 0, 40, 40, 0);
    // Four equally likely colours hold 2 bits a pel, so 1600 pels cannot shrink much below 400
    // bytes. That is what the length check after writing relies on.
    for (uint8_t &p : noise.pels) p = uint8_t(rng() % 4);
    const std::string whole = WriteGif({40, 40, kPrimaries, {noise}, {"a comment"}});
    ASSERT_GT(whole.size(), 400u);
    // The small cuts fall on known spots: 6 ends the signature, 13 the screen descriptor, 20 lies
    // inside the 12-byte map and 40 after the first two bytes of the control extension (13 + 12 +
    // 13 bytes of comment extension = 38). The last cut takes the trailer, the sub-block
    // terminator and one byte of pels.
    pxltest::ExpectCutsRefused(Gif(), whole,
                               {size_t(6), size_t(10), size_t(13), size_t(20), size_t(40), whole.size() / 3,
                                whole.size() / 2, whole.size() - 10, whole.size() - 3},
                               "", [](const std::string &part) {
                                   Stream s = Stream::Memory(part);
                                   ULONG count = 0;
                                   // Counting images walks the file without a load, so it needs
                                   // its own check: on a cut file it must answer with a handler
                                   // code, not with the count found so far.
                                   const APIRET countRc = Gif().Prop(s.get(), 1, IFH_PROP_IMAGE_COUNT, &count, sizeof count);
                                   EXPECT_TRUE(pxltest::IsHandlerCode(countRc)) << std::hex << countRc;
                               });
}

// ---- Hand-made GIFs: screens, image blocks and trailers as bytes ---------------------------

void PutLe16(std::string &out, int v) { out += char(v & 0xFF), out += char((v >> 8) & 0xFF); }

// "GIF89a", a logical screen of w x h with a 2-entry global map (black, white).
std::string RawScreen(int w, int h) {
    std::string out = "GIF89a";
    PutLe16(out, w);
    PutLe16(out, h);
    // The flag byte 0x80 announces a global map of 2 << 0 = 2 entries; the background index and
    // the aspect ratio are 0. With 6 bytes of signature, 4 of size, these 3 and 6 of map, the
    // screen part is 19 bytes long.
    out += std::string("\x80\0\0", 3);
    out += std::string("\0\0\0\xFF\xFF\xFF", 6);
    return out;
}

// An image block at (left, top) of w x h. `data` follows the LZW code size 2 (sub-blocks and
// their terminator; the default is a clear code and an end code, no pels); an empty `data`
// leaves out the code size too, as some writers do for an image of no pels.
std::string RawImage(int left, int top, int w, int h, const std::string &data = std::string("\x01\x2C\0", 3)) {
    std::string out = ",";
    PutLe16(out, left);
    PutLe16(out, top);
    PutLe16(out, w);
    PutLe16(out, h);
    // No local map, not interlaced: the image uses the global map of RawScreen.
    out += '\0';
    // Code size 2 makes 4 the clear code and 5 the end code, read as 3-bit codes from the low bits
    // up. The default data byte 0x2C is 00101100 in binary: 100 (clear), then 101 (end).
    return data.empty() ? out : out + '\x02' + data;
}

// One white pel (index 1): clear, 1, end in 3-bit codes, then the sub-block terminator.
const std::string kOneWhitePel("\x02\x4C\x01\0", 4);

TEST_F(GifEnv, ScreensBeyondTheCapGiveInformationButNoLoad) {
    for (const auto &size : {std::pair<int, int>{65535, 65535}, {30000, 9000}}) {
        SCOPED_TRACE(std::to_string(size.first) + "x" + std::to_string(size.second));
        // The image is a single pel, so the file stays tiny and it is the screen size alone that
        // must be refused. The smaller of the two sizes still asks for 30000 * 9000 = 270 million
        // pels.
        const std::string bytes = RawScreen(size.first, size.second) + RawImage(0, 0, 1, 1, kOneWhitePel) + ";";
        pxltest::ExpectTooLargeToLoad(Gif(), bytes, uint32_t(size.first), uint32_t(size.second), {0});
    }
}

// A file without any image block is corrupt data (whatever frame is asked for); image blocks of
// zero width or height are valid blocks that draw nothing, so the frame shows the screen as the
// frames before it left it.
TEST_F(GifEnv, FilesWithoutImagesAreCorruptAndEmptyImagesDrawNothing) {
    const std::string screen = RawScreen(3, 2);
    // A screen of 3 x 2 all white from one frame, written by giflib, and the same with a block
    // inserted before that frame.
    const std::string whole = WriteGif({3, 2, {{0, 0, 0}, {255, 255, 255}}, {SolidFrame(0, 0, 3, 2, 1)}, {}});
    ASSERT_FALSE(whole.empty());
    // Drops the trailer, the file's last byte, so that more image blocks can be appended before a
    // new one.
    const std::string withoutTrailer = whole.substr(0, whole.size() - 1);
    // Byte 19 is where the screen ends: 13 bytes of header and 6 of a two-colour map. The block
    // thus lands ahead of the giflib frame's control extension, which still applies to its own
    // frame.
    auto before = [&](const std::string &block) { return whole.substr(0, 19) + block + whole.substr(19); };
    const struct {
        const char *what;
        std::string bytes;
        USHORT frame;
        APIRET rc;
        int shows;  // -1 transparent, else the grey level of every pel
        // Left at 0 in the cases that expect an error, where no bitmap is looked at.
        uint32_t bits = 0;
    } cases[] = {
        {"screen and trailer", screen + ";", 0, IFH_ERR_CORRUPT, 0},
        {"screen and trailer, frame 1 asked", screen + ";", 1, IFH_ERR_CORRUPT, 0},
        {"screen, comment and trailer", screen + std::string("!\xFE\x02hi\0;", 7), 0, IFH_ERR_CORRUPT, 0},
        {"zero width", screen + RawImage(0, 0, 0, 2) + ";", 0, NO_ERROR, -1, 32},
        {"zero height", screen + RawImage(1, 1, 3, 0) + ";", 0, NO_ERROR, -1, 32},
        {"zero size, an empty code stream", screen + RawImage(0, 0, 0, 0, std::string(1, '\0')) + ";", 0, NO_ERROR, -1, 32},
        {"zero size, no image data", screen + RawImage(0, 0, 0, 0, "") + ";", 0, NO_ERROR, -1, 32},
        {"zero size after a frame", withoutTrailer + RawImage(0, 0, 0, 2) + ";", 1, NO_ERROR, 255, 8},
        {"zero size without data after a frame", withoutTrailer + RawImage(2, 1, 0, 0, "") + ";", 1, NO_ERROR, 255, 8},
        {"a frame after a zero size", before(RawImage(0, 0, 3, 0)), 1, NO_ERROR, 255, 8},
        {"a frame after a zero size without data", before(RawImage(0, 0, 3, 0, "")), 1, NO_ERROR, 255, 8},
        {"frame 2 of two", withoutTrailer + RawImage(0, 0, 0, 2) + ";", 2, IFH_ERR_BAD_PARAM, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        Bitmap bmp;
        const APIRET rc = LoadBytes(c.bytes, &bmp, c.frame);
        EXPECT_EQ(rc, c.rc) << std::hex << rc;
        BITMAPINFOHEADER2 info;
        EXPECT_EQ(InfoBytes(c.bytes, &info, c.frame), c.rc);
        // Also leaves the case when a load failed that should have worked; the checks further down
        // need a real bitmap.
        if (c.rc || rc) {
            EXPECT_EQ(bmp.get(), 0u);
            continue;
        }
        EXPECT_EQ(info.cx, 3u);
        EXPECT_EQ(info.cy, 2u);
        EXPECT_EQ(info.cBitCount, c.bits);
        ASSERT_EQ(bmp.Header().cBitCount, c.bits);
        Pixels px;
        ASSERT_TRUE(pxltest::ReadPixels(bmp.get(), &px));
        ASSERT_EQ(px.width, 3u);
        ASSERT_EQ(px.height, 2u);
        for (uint32_t y = 0; y < 2; ++y)
            for (uint32_t x = 0; x < 3; ++x) {
                const uint8_t *p = px.At(x, y);
                // A zero-size image on a fresh screen covers nothing, so the pels stay transparent
                // and the load takes 32 bits. After the white frame the same block leaves an
                // opaque screen, hence grey level 255 at 8 bits.
                if (c.shows < 0) {
                    EXPECT_EQ(p[3], 0) << x << "," << y;
                } else {
                    EXPECT_EQ(p[0], c.shows) << x << "," << y;
                    EXPECT_EQ(p[1], c.shows) << x << "," << y;
                    EXPECT_EQ(p[2], c.shows) << x << "," << y;
                }
            }
    }
}

TEST_F(GifEnv, ParametersOutsideTheirRangeAreRefused) {
    const std::string bytes = WriteGif({4, 4, kPrimaries, {SolidFrame(0, 0, 4, 4, 1)}, {}});
    Bitmap bmp;
    // 16 is a real bit count but not one that can be asked for; the accepted values are 0, 24 and
    // 32.
    EXPECT_EQ(LoadBytes(bytes, &bmp, 0, 16), APIRET(IFH_ERR_BAD_PARAM));
    EXPECT_EQ(LoadBytes(bytes, &bmp, 1), APIRET(IFH_ERR_BAD_PARAM));
    BITMAPINFOHEADER2 info{};
    // A header that claims to be only 8 bytes long has no room for the fields Info must fill in,
    // so the call is refused.
    info.cbFix = 8;
    Stream s = Stream::Memory(bytes);
    EXPECT_EQ(Gif().Info(s.get(), &info), APIRET(IFH_ERR_BAD_PARAM));
    EXPECT_EQ(Gif().Info(s.get(), nullptr), APIRET(IFH_ERR_NULL_POINTER));
    // The raw entry points are fetched so that a null parameter block can be passed.
    auto load = Gif().Entry<PFN_IfhLoadImage>("IfhLoadImage");
    auto save = Gif().Entry<PFN_IfhSaveImage>("IfhSaveImage");
    ASSERT_TRUE(load && save);
    EXPECT_EQ(load(nullptr), APIRET(IFH_ERR_NULL_POINTER));
    EXPECT_EQ(save(nullptr), APIRET(IFH_ERR_NULL_POINTER));

    // Two pels of 3 bytes are 6, padded to a row of 8, so two rows take the 16 bytes given here.
    Bitmap src = pxltest::MakeBitmap(2, 2, 24, std::vector<uint8_t>(16, 9));
    Stream out = Stream::Growable();
    // Save's third argument selects the mapping to a palette: 0 dithers, 1 takes the nearest
    // colour, and 2 is the first value outside the range.
    EXPECT_EQ(Gif().Save(out.get(), src.get(), 2), APIRET(IFH_ERR_BAD_PARAM));
    // The flag is one the WebP handler takes in the animation tests; the GIF handler has to refuse
    // it, not ignore it.
    EXPECT_EQ(Gif().Save(out.get(), src.get(), 0, IFH_SAVE_LOSSLESS), APIRET(IFH_ERR_BAD_PARAM));
    EXPECT_EQ(Gif().Save(out.get(), 12345), APIRET(IFH_ERR_BITMAP));
}

// Damaged copies of valid files (bytes changed at random, some cut short; a fixed seed, so a
// failure repeats): every call ends with success or a handler code, never a crash.
TEST_F(GifEnv, RandomlyDamagedFilesEndInSuccessOrAHandlerCode) {
    std::mt19937 rng(2024);
    // The four frames together use interlacing, a local map, transparency and two kinds of
    // disposal, so that damage can strike each of these paths of the loader.
    Frame interlaced = SolidFrame(0, 0, 30, 20, 1);
    for (size_t i = 0; i < interlaced.pels.size(); ++i) interlaced.pels[i] = uint8_t(i * 7 % 4);
    interlaced.interlace = true;
    Frame local = SolidFrame(5, 5, 10, 10, 2);
    local.localMap = {{9, 9, 9}, {1, 1, 1}, {200, 0, 0}};
    local.transparent = 1;
    local.disposal = DISPOSE_PREVIOUS;
    // Reaches from (20, 10) to 35 by 25, beyond the 30 by 20 screen, which brings clipping into
    // play before any damage is done.
    Frame cleared = SolidFrame(20, 10, 15, 15, 3);
    cleared.disposal = DISPOSE_BACKGROUND;
    const std::string seed = WriteGif({30, 20, kPrimaries, {interlaced, local, cleared, SolidFrame(0, 0, 4, 4, 0)}, {"x"}});
    ASSERT_FALSE(seed.empty());
    for (int round = 0; round < 400; ++round) {
        // The generator runs on from round to round, so round 57 can be reproduced only by running
        // the rounds before it too, not by starting there.
        const std::string bytes = pxltest::Damaged(seed, rng, 6);
        SCOPED_TRACE("round " + std::to_string(round));
        for (USHORT frame = 0; frame < 4; ++frame) {
            Bitmap bmp;
            const APIRET rc = LoadBytes(bytes, &bmp, frame, frame == 3 ? 24 : 0);
            // An unknown format is a proper answer as well, since the damage may hit the
            // signature.
            ASSERT_TRUE(rc == 0 || pxltest::IsHandlerCode(rc) || rc == PXL_ERR_UNKNOWN_FORMAT) << std::hex << rc;
            // Ties the two results together: success comes with a bitmap, and a failure leaves
            // none behind.
            ASSERT_EQ(rc == 0, bmp.get() != 0);
        }
        BITMAPINFOHEADER2 info;
        const APIRET infoRc = InfoBytes(bytes, &info, 2);
        ASSERT_TRUE(infoRc == 0 || pxltest::IsHandlerCode(infoRc) || infoRc == PXL_ERR_UNKNOWN_FORMAT) << std::hex << infoRc;
        Stream s = Stream::Memory(bytes);
        char text[256];
        const APIRET propRc = Gif().Prop(s.get(), 1, IFH_PROP_COMMENT, text, sizeof text);
        ASSERT_TRUE(propRc == 0 || pxltest::IsHandlerCode(propRc) || propRc == PXL_ERR_UNKNOWN_FORMAT) << std::hex << propRc;
    }
}

// The handler keeps no state between calls: loads on several threads at once give what one
// thread gives, failures included.
TEST_F(GifEnv, LoadsOnSeveralThreadsAtOnceGiveWhatOneThreadGives) {
    std::mt19937 rng(1);
    Frame noise = SolidFrame(0, 0, 64, 48, 0);
    for (uint8_t &p : noise.pels) p = uint8_t(rng() % 4);
    Frame local = SolidFrame(3, 3, 20, 20, 1);
    local.localMap = {{5, 6, 7}, {70, 80, 90}};
    local.transparent = 0;
    std::vector<std::string> files = {WriteGif({64, 48, kPrimaries, {noise, local}, {}}),
                                      WriteGif({64, 48, kPrimaries, {noise, SolidFrame(0, 0, 8, 8, 2)}, {}})};
    // Half of the first file breaks off inside its noise. Mixing it in means that failing loads
    // run beside good ones.
    files.push_back(files[0].substr(0, files[0].size() / 2));  // fails
    // Frame 1 is asked for, so each load composites two frames, one of them in the first file with
    // a local map and a transparent index.
    const int mismatches = pxltest::ThreadedLoadMismatches(
        files, [](const std::string &bytes, Bitmap *bmp) { return LoadBytes(bytes, bmp, 1); });
    EXPECT_EQ(mismatches, 0);
}

// ---- An image inside a larger stream ---------------------------------------------------

TEST_F(GifEnv, ImageAtOffset100LoadsAsOnItsOwn) {
    Frame f = SolidFrame(0, 0, 5, 3, 1);
    f.pels[4] = 3;
    const std::string gif = WriteGif({5, 3, kPrimaries, {f, SolidFrame(1, 1, 1, 1, 2)}, {"inside"}});
    // The bytes before the image are the signature's first letter and those behind it are zeros,
    // so a reader that starts at 0, searches on its own or runs past the trailer meets the wrong
    // data.
    const std::string bytes = std::string(100, 'G') + gif + std::string(300, '\0');
    Stream s = Stream::Memory(bytes);
    ASSERT_EQ(GsiSetPos(s.get(), 100, GSI_SEEK_BEGIN, nullptr), 0u);

    ULONG count = 0;
    // The position is set to 100 once, above. The calls that follow depend on each one putting the
    // stream back there.
    ASSERT_EQ(Gif().Prop(s.get(), 1, IFH_PROP_IMAGE_COUNT, &count, sizeof count), 0u);
    EXPECT_EQ(count, 2u);
    char text[32] = {};
    ASSERT_EQ(Gif().Prop(s.get(), 1, IFH_PROP_COMMENT, text, sizeof text), 0u);
    EXPECT_STREQ(text, "inside");
    BITMAPINFOHEADER2 info;
    ASSERT_NO_FATAL_FAILURE(pxltest::ExpectInfoInPlace(Gif(), s, 100, &info, 1));
    EXPECT_EQ(info.cx, 5u);

    Pixels a, b;
    ASSERT_NO_FATAL_FAILURE(pxltest::LoadInsideAndAlone(Gif(), s, gif, 1, &a, &b));
    EXPECT_EQ(a.bgra, b.bgra);
    // This pel shows only if the frame before the requested one was composited: frame 1 itself is
    // a single pel at (1, 1).
    EXPECT_EQ(a.At(4, 0)[0], 255);  // blue from the first frame
    EXPECT_EQ(a.At(1, 1)[1], 255);  // green from the second
}

// ---- Round trips through the handler's writer --------------------------------------------

// Where the first image descriptor of a GIF begins: after the screen, its map and extensions.
size_t DescriptorOffset(const std::string &gif) {
    // 6 bytes of signature and 7 of screen descriptor; the flag byte that tells the map's size is
    // at offset 10.
    size_t at = 13;
    const auto flags = uint8_t(gif[10]);
    // The low three bits n stand for 2 << n entries of 3 bytes each: n = 1 gives 3 << 2 = 12
    // bytes.
    if (flags & 0x80) at += 3u << ((flags & 7) + 1);
    while (at < gif.size() && gif[at] == '!') {
        // Skips the introducer and the label. Then come sub-blocks, each a length byte and its
        // data, up to a zero length that is stepped over last. For a control extension that adds
        // up to 2 + 5 + 1 = 8 bytes.
        at += 2;
        while (at < gif.size() && gif[at] != 0) at += 1 + uint8_t(gif[at]);
        ++at;
    }
    return at < gif.size() && gif[at] == ',' ? at : std::string::npos;
}

TEST_F(GifEnv, SavedBitmapsLoadBackWithTheSamePelsOrCloseForQuantisedOnes) {
    // Odd sizes, so that rows do not fill their bytes: 37 pels take 18.5 bytes at 4 bits and 4
    // bytes and 5 bits at 1 bit.
    const uint32_t w = 37, h = 23;
    std::mt19937 rng(11);
    auto rows = [&](uint32_t bits, auto pel) {
        // Rows start as zeros because the 1- and 4-bit cases OR their pels into shared bytes, and
        // the padding stays defined.
        const size_t stride = GpiRowBytes(w, bits);
        std::vector<uint8_t> out(stride * h, 0);
        for (uint32_t y = 0; y < h; ++y)
            for (uint32_t x = 0; x < w; ++x) pel(&out[y * stride], x, y);
        return out;
    };
    std::vector<RGB2> pal256;
    for (int i = 0; i < 256; ++i) pal256.push_back(RGB2{BYTE(i), BYTE(255 - i), BYTE(i * 7), 0});
    const std::vector<RGB2> pal16(pal256.begin(), pal256.begin() + 16);
    const std::vector<RGB2> pal2 = {{0, 0, 0, 0}, {255, 255, 255, 0}};
    // Five colours fit a GIF palette, so pictures made from them have to come back exactly
    // although the source is 24 or 32 bits deep.
    const std::vector<uint8_t> few[5] = {{10, 20, 30}, {200, 100, 0}, {0, 0, 255}, {90, 90, 90}, {1, 2, 3}};

    struct Case {
        const char *what;
        uint32_t bits;
        std::vector<uint8_t> rows;
        std::vector<RGB2> palette;
        USHORT saveParam1;
        ULONG saveParam2;
        double minPsnr;  // 0: exact
        uint32_t loadedBits;
    };
    const Case cases[] = {
        {"8-bit palette", 8, rows(8, [&](uint8_t *r, uint32_t x, uint32_t) { r[x] = uint8_t(rng()); }), pal256, 0, 0,
         0, 8},
        {"8-bit interlaced", 8, rows(8, [&](uint8_t *r, uint32_t x, uint32_t y) { r[x] = uint8_t(x * y); }), pal256,
         0, IFH_SAVE_INTERLACED, 0, 8},
        {"4-bit palette", 4,
         rows(4, [&](uint8_t *r, uint32_t x, uint32_t) { r[x / 2] |= uint8_t((rng() % 16) << ((x & 1) ? 0 : 4)); }),
         pal16, 0, 0, 0, 8},
        {"1-bit palette", 1,
         rows(1, [&](uint8_t *r, uint32_t x, uint32_t) { r[x / 8] |= uint8_t((rng() & 1) << (7 - x % 8)); }), pal2,
         0, 0, 0, 8},
        {"24-bit with few colours", 24,
         rows(24, [&](uint8_t *r, uint32_t x, uint32_t) { std::memcpy(r + 3 * x, few[rng() % 5].data(), 3); }), {}, 0,
         0, 0, 8},
        {"32-bit with few colours and binary alpha", 32,
         rows(32,
              [&](uint8_t *r, uint32_t x, uint32_t) {
                  std::memcpy(r + 4 * x, few[rng() % 5].data(), 3);
                  // About a third of the pels become transparent. Only 0 and 255 occur, the two
                  // alpha values a GIF can represent.
                  r[4 * x + 3] = (rng() % 3) ? 255 : 0;
              }),
         {}, 0, 0, 0, 32},
        {"24-bit gradient, dithered", 24,
         rows(24,
              [&](uint8_t *r, uint32_t x, uint32_t y) {
                  // Neither x * 7 nor y * 11 wraps at this size, so the 37 * 23 = 851 pels all
                  // differ in colour. That is more than a palette of 256 holds, so the save has to
                  // quantise and is judged by its error.
                  r[3 * x] = uint8_t(x * 7), r[3 * x + 1] = uint8_t(y * 11), r[3 * x + 2] = uint8_t((x + y) * 4);
              }),
         {}, 0, 0, 30.0, 8},
        {"24-bit gradient, nearest colour", 24,
         rows(24,
              [&](uint8_t *r, uint32_t x, uint32_t y) {
                  r[3 * x] = uint8_t(x * 7), r[3 * x + 1] = uint8_t(y * 11), r[3 * x + 2] = uint8_t((x + y) * 4);
              }),
         {}, 1, 0, 30.0, 8},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Bitmap src = pxltest::MakeBitmap(w, h, c.bits, c.rows, c.palette);
        ASSERT_TRUE(src);
        Stream out = Stream::Growable();
        ASSERT_EQ(Gif().Save(out.get(), src.get(), c.saveParam1, c.saveParam2), 0u);
        const std::string saved = out.Contents();
        ASSERT_EQ(saved.substr(0, 6), "GIF89a");
        // The image descriptor's interlace bit follows the flag.
        const size_t desc = DescriptorOffset(saved);
        ASSERT_LT(desc + 9, saved.size());
        // The descriptor is a separator, four 16-bit numbers and then the flags, which puts the
        // flag byte at offset 9; bit 0x40 marks interlacing.
        EXPECT_EQ((uint8_t(saved[desc + 9]) & 0x40) != 0, (c.saveParam2 & IFH_SAVE_INTERLACED) != 0);

        Bitmap back;
        ASSERT_EQ(LoadBytes(saved, &back), 0u);
        EXPECT_EQ(back.Header().cBitCount, c.loadedBits);
        Pixels a, b;
        ASSERT_TRUE(pxltest::ReadPixels(src.get(), &a));
        ASSERT_TRUE(pxltest::ReadPixels(back.get(), &b));
        ASSERT_EQ(a.bgra.size(), b.bgra.size());
        if (c.minPsnr > 0) {
            EXPECT_GT(pxltest::Psnr(a, b), c.minPsnr);
            continue;
        }
        for (uint32_t y = 0; y < h; ++y)
            for (uint32_t x = 0; x < w; ++x) {
                const uint8_t *p = a.At(x, y), *q = b.At(x, y);
                // GIF stores one index for transparent pels and not the colour that lay under
                // them, so nothing but the alpha is compared.
                if (c.bits == 32 && p[3] == 0) {
                    EXPECT_EQ(q[3], 0) << x << "," << y;
                    continue;
                }
                ASSERT_EQ(std::memcmp(p, q, 3), 0) << x << "," << y;
            }
    }
}

// A picture big enough for the quantiser to take several threads: the indices are those of
// one thread going row by row, so two saves give the same bytes and the error stays within
// the floor measured on it with the quantiser that mapped on one thread (dithered 27.50 dB at
// 24 bits and 27.59 dB at 32, nearest colour 30.55 and 30.74).
TEST_F(GifEnv, LargeQuantisedSavesAreRepeatableAndKeepTheirQuality) {
    const uint32_t w = 720, h = 480;
    std::mt19937 rng(5);
    for (const uint32_t bits : {24u, 32u}) {
        const size_t bpp = bits / 8, stride = GpiRowBytes(w, bits);
        std::vector<uint8_t> rows(stride * h);
        for (uint32_t y = 0; y < h; ++y)
            for (uint32_t x = 0; x < w; ++x) {
                uint8_t *p = &rows[y * stride + x * bpp];
                // Noise of -4 to 4, the same amount on the three channels. It spreads the picture
                // over far more than 256 colours, so the quantiser cannot fall back on an exact
                // palette.
                const int grain = int(rng() % 9) - 4;
                p[0] = uint8_t(std::clamp(int(x * 255 / w) + grain, 0, 255));
                p[1] = uint8_t(std::clamp(int(y * 255 / h) + grain, 0, 255));
                p[2] = uint8_t(std::clamp(int((x ^ y) & 0xFF) / 2 + 64 + grain, 0, 255));
                // Cuts transparent blocks of 40 by 40 pels along diagonals, about one block in
                // seven, so that the 32-bit case has both kinds of alpha across the picture.
                if (bpp == 4) p[3] = (x / 40 + y / 40) % 7 == 0 ? 0 : 255;
            }
        Bitmap src = pxltest::MakeBitmap(w, h, bits, rows, {});
        ASSERT_TRUE(src);
        Pixels a;
        ASSERT_TRUE(pxltest::ReadPixels(src.get(), &a));
        const struct {
            uint32_t bits;
            USHORT saveParam1;
            // Each floor lies up to 0.05 dB under the value measured for its case, for instance
            // 27.45 under 27.50, so a small loss of quality already fails.
            double minPsnr;
        } cases[] = {{24, 0, 27.45}, {24, 1, 30.5}, {32, 0, 27.55}, {32, 1, 30.7}};
        for (const auto &c : cases) {
            if (c.bits != bits) continue;
            SCOPED_TRACE(std::to_string(bits) + (c.saveParam1 ? " bits, nearest colour" : " bits, dithered"));
            std::string saved[2];
            for (std::string &s : saved) {
                Stream out = Stream::Growable();
                ASSERT_EQ(Gif().Save(out.get(), src.get(), c.saveParam1, 0), 0u);
                s = out.Contents();
            }
            // Compared inside EXPECT_TRUE, so that a failure prints the message and not two whole
            // files of binary data.
            EXPECT_TRUE(saved[0] == saved[1]) << "two saves of one picture differ";
            Bitmap back;
            ASSERT_EQ(LoadBytes(saved[0], &back), 0u);
            Pixels b;
            ASSERT_TRUE(pxltest::ReadPixels(back.get(), &b));
            ASSERT_EQ(a.bgra.size(), b.bgra.size());
            EXPECT_GT(pxltest::Psnr(a, b, bits == 32), c.minPsnr);
            if (bits == 32) {
                // Walks the alpha bytes: a source pel under half alpha must load as transparent
                // and the others must not. Here the source holds just 0 and 255.
                for (size_t i = 3; i < a.bgra.size(); i += 4)
                    ASSERT_EQ(a.bgra[i] < 128, b.bgra[i] == 0) << "pel " << i / 4;
            }
        }
    }
}

// ---- The image data: what giflib reads back, and giflib's own coding of the same indices ---

int ReadFromView(GifFileType *gif, GifByteType *buf, int len) {
    // giflib's input callback. It takes bytes off the front of the view, so the view itself is the
    // read position; at the end it returns fewer than asked, which giflib treats as a failed read.
    auto *rest = static_cast<std::string_view *>(gif->UserData);
    const size_t n = std::min(rest->size(), size_t(len));
    std::memcpy(buf, rest->data(), n);
    rest->remove_prefix(n);
    return int(n);
}

// Every image's indices as giflib decodes them, top-down (interlaced ones put in order);
// nullopt when giflib refuses the file.
std::optional<std::vector<std::vector<uint8_t>>> GiflibIndices(const std::string &bytes) {
    std::string_view rest(bytes);
    int err = 0;
    // giflib keeps the address of rest, so the view and the bytes behind it have to stay alive
    // until DGifCloseFile.
    GifFileType *gif = DGifOpen(&rest, ReadFromView, &err);
    if (!gif) return std::nullopt;
    std::optional<std::vector<std::vector<uint8_t>>> out;
    if (DGifSlurp(gif) == GIF_OK) {
        // Makes the result present before the images are added, so a file that decodes is told
        // apart from one giflib refuses.
        out.emplace();
        for (int i = 0; i < gif->ImageCount; ++i) {
            const SavedImage &im = gif->SavedImages[i];
            // Copies the indices, one byte a pel, since the close below frees giflib's own.
            out->emplace_back(im.RasterBits, im.RasterBits + size_t(im.ImageDesc.Width) * im.ImageDesc.Height);
        }
    }
    DGifCloseFile(gif, &err);
    return out;
}

// The global colour map of a GIF as its screen descriptor gives it.
std::vector<GifColorType> GlobalMap(const std::string &gif) {
    std::vector<GifColorType> map;
    if (gif.size() < 13 || !(uint8_t(gif[10]) & 0x80)) return map;
    // The same size rule as in DescriptorOffset, counted in entries: the low bits 7 give 2 << 7 =
    // 256.
    const size_t n = size_t(2) << (uint8_t(gif[10]) & 7);
    // Also ends where the file does: an entry is taken only if its third byte, at 13 + 3 * i + 2,
    // is still inside.
    for (size_t i = 0; i < n && 13 + 3 * i + 2 < gif.size(); ++i)
        map.push_back({uint8_t(gif[13 + 3 * i]), uint8_t(gif[14 + 3 * i]), uint8_t(gif[15 + 3 * i])});
    return map;
}

// The file from the first image descriptor on: the descriptor, the image data, the trailer.
std::string FromDescriptor(const std::string &gif) {
    // Leaves out the screen, the map and the extensions, so that two files can be compared by
    // their image data even if their comments or control blocks differ.
    const size_t at = DescriptorOffset(gif);
    return at == std::string::npos ? std::string() : gif.substr(at);
}

// giflib's coding (EGifPutLine) of `indices` as the one image of a file with `map`, from the
// image descriptor on.
std::string GiflibImageData(uint32_t w, uint32_t h, const std::vector<GifColorType> &map,
                            const std::vector<uint8_t> &indices, bool interlace) {
    // The frame covers the whole screen and has no local map, so giflib takes the code size from
    // the global map. The map passed in must therefore be as large as the one in the file compared
    // against, or the codes differ.
    Frame f = SolidFrame(0, 0, int(w), int(h), 0);
    f.pels = indices;
    f.interlace = interlace;
    return FromDescriptor(WriteGif({int(w), int(h), map, {f}, {}, -1}));
}

// Palette pictures whose indices are known: giflib decodes the handler's image data to them,
// our loader to the same pels, and the data is byte for byte what giflib's coder writes for
// them (the same codes, code widths and clear codes), across the table filling and clearing
// (noise), strings growing to the longest codes (one colour), the smallest code size (two
// colours), single rows and columns and interlacing.
TEST_F(GifEnv, ImageDataDecodesToTheSavedIndicesAndIsTheCodingGiflibWrites) {
    std::mt19937 rng(29);
    std::vector<RGB2> pal256;
    for (int i = 0; i < 256; ++i) pal256.push_back(RGB2{BYTE(i * 3), BYTE(255 - i), BYTE(i * 11), 0});
    const std::vector<RGB2> pal16(pal256.begin(), pal256.begin() + 16);
    const std::vector<RGB2> pal2 = {{0, 0, 0, 0}, {255, 255, 255, 0}};
    // The returned function holds a reference to the shared generator and draws a new value at
    // each call, so the cases have to run in this order to give the same pictures.
    const auto noise = [&](int colours) { return [&rng, colours](uint32_t, uint32_t) { return uint8_t(rng() % colours); }; };
    struct Case {
        const char *what;
        uint32_t w, h, bits;
        std::vector<RGB2> palette;
        std::function<uint8_t(uint32_t, uint32_t)> pel;
        ULONG flags;
    };
    // In the one-colour case each string is one pel longer than the last, so n strings cover n(n +
    // 1) / 2 pels. The 2.25 million pels take about 2120 strings, which carries the codes past
    // 2048 and so to 12 bits, the widest GIF allows.
    const Case cases[] = {
        {"noise of 256 colours", 700, 500, 8, pal256, noise(256), 0},
        {"noise of 256 colours, interlaced", 700, 500, 8, pal256, noise(256), IFH_SAVE_INTERLACED},
        {"one colour", 1500, 1500, 1, pal2, [](uint32_t, uint32_t) { return uint8_t(0); }, 0},
        {"noise of two colours", 300, 200, 1, pal2, noise(2), 0},
        {"noise of 16 colours at 4 bits, odd sizes", 257, 131, 4, pal16, noise(16), 0},
        {"a gradient of 256 colours", 512, 300, 8, pal256, [](uint32_t x, uint32_t y) { return uint8_t(x + y); }, 0},
        {"one column", 1, 3000, 8, pal256, noise(16), 0},
        {"one column, interlaced", 1, 3001, 8, pal256, noise(16), IFH_SAVE_INTERLACED},
        {"one row", 5000, 1, 8, pal256, noise(256), 0},
        {"one pel", 1, 1, 1, pal2, [](uint32_t, uint32_t) { return uint8_t(1); }, 0},
        {"interlaced, fewer rows than a pass's step", 9, 3, 4, pal16, noise(16), IFH_SAVE_INTERLACED},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<uint8_t> indices(size_t(c.w) * c.h);
        const size_t stride = GpiRowBytes(c.w, c.bits);
        std::vector<uint8_t> rows(stride * c.h, 0);
        for (uint32_t y = 0; y < c.h; ++y)
            for (uint32_t x = 0; x < c.w; ++x) {
                // Asked once a pel and kept: a second call to a noise function would give another
                // value, and the packed row would no longer match the expected indices.
                const uint8_t i = c.pel(x, y);
                indices[size_t(y) * c.w + x] = i;
                const uint32_t perByte = 8 / c.bits;
                // Packs from the high bits down. At 4 bits, x = 0 shifts by 8 - 4 = 4 and x = 1 by
                // 8 - 8 = 0; at 8 bits the shift is 0.
                rows[y * stride + x / perByte] |= uint8_t(i << (8 - c.bits * (x % perByte + 1)));
            }
        Bitmap src = pxltest::MakeBitmap(c.w, c.h, c.bits, rows, c.palette);
        ASSERT_TRUE(src);
        Stream out = Stream::Growable();
        ASSERT_EQ(Gif().Save(out.get(), src.get(), 0, c.flags), 0u);
        const std::string saved = out.Contents();

        const auto decoded = GiflibIndices(saved);
        ASSERT_TRUE(decoded) << "giflib refuses the file";
        ASSERT_EQ(decoded->size(), 1u);
        // Checks the file without our loader, so that a mistake shared by the handler's writer and
        // reader cannot cancel out.
        EXPECT_TRUE(decoded->front() == indices) << "giflib decodes other indices";

        Bitmap back;
        ASSERT_EQ(LoadBytes(saved, &back), 0u);
        Pixels a, b;
        ASSERT_TRUE(pxltest::ReadPixels(src.get(), &a));
        ASSERT_TRUE(pxltest::ReadPixels(back.get(), &b));
        EXPECT_TRUE(a.bgra == b.bgra) << "our loader gives other pels";

        // Uses the map found in the saved file, which gives giflib the same code size as the
        // handler had.
        const std::string reference =
            GiflibImageData(c.w, c.h, GlobalMap(saved), indices, (c.flags & IFH_SAVE_INTERLACED) != 0);
        ASSERT_FALSE(reference.empty());
        // The sizes are compared first because two numbers in a failure message say more than the
        // bare result of the byte comparison.
        EXPECT_EQ(FromDescriptor(saved).size(), reference.size());
        EXPECT_TRUE(FromDescriptor(saved) == reference) << "not giflib's coding of the same indices";
    }
}

// A true-colour picture large enough for the mapping to run on several threads with the
// coder beside it, taking rows as they are mapped: interlaced or not, dithered or not, the
// indices giflib decodes are the same, and the image data is giflib's coding of them.
TEST_F(GifEnv, QuantisedImagesCodedBesideTheMappingAreGiflibsCodingOfTheirIndices) {
    const uint32_t w = 720, h = 480;
    std::mt19937 rng(7);
    const size_t stride = GpiRowBytes(w, 24);
    std::vector<uint8_t> rows(stride * h);
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x) {
            uint8_t *p = &rows[y * stride + x * 3];
            // Noise of -8 to 8 makes the colours too many for an exact palette, so the mapping has
            // real work to do.
            const int grain = int(rng() % 17) - 8;
            p[0] = uint8_t(std::clamp(int(x * 255 / w) + grain, 0, 255));
            p[1] = uint8_t(std::clamp(int(y * 255 / h) + grain, 0, 255));
            p[2] = uint8_t(std::clamp(int((x * y) & 0xFF) + grain, 0, 255));
        }
    Bitmap src = pxltest::MakeBitmap(w, h, 24, rows, {});
    ASSERT_TRUE(src);
    for (const USHORT nearest : {USHORT(0), USHORT(1)}) {
        SCOPED_TRACE(nearest ? "nearest colour" : "dithered");
        std::vector<uint8_t> first;
        for (const ULONG flags : {ULONG(0), ULONG(IFH_SAVE_INTERLACED)}) {
            SCOPED_TRACE(flags ? "interlaced" : "progressive rows");
            Stream out = Stream::Growable();
            ASSERT_EQ(Gif().Save(out.get(), src.get(), nearest, flags), 0u);
            const std::string saved = out.Contents();
            const auto decoded = GiflibIndices(saved);
            ASSERT_TRUE(decoded) << "giflib refuses the file";
            ASSERT_EQ(decoded->size(), 1u);
            const std::vector<uint8_t> &indices = decoded->front();
            // Keeps the indices of the row-by-row save. The interlaced save must decode to the
            // same ones, so interlacing may change the order in which rows are coded but not the
            // order in which the dithering visits them.
            if (first.empty()) first = indices;
            else EXPECT_TRUE(indices == first) << "interlacing changed the indices";
            const std::string reference = GiflibImageData(w, h, GlobalMap(saved), indices, flags != 0);
            EXPECT_TRUE(FromDescriptor(saved) == reference) << "not giflib's coding of its indices";

            // Our loader agrees with giflib's indices looked up in the map.
            Bitmap back;
            ASSERT_EQ(LoadBytes(saved, &back), 0u);
            Pixels b;
            ASSERT_TRUE(pxltest::ReadPixels(back.get(), &b));
            const std::vector<GifColorType> map = GlobalMap(saved);
            ASSERT_EQ(b.bgra.size(), indices.size() * 4);
            for (size_t i = 0; i < indices.size(); ++i) {
                // at() throws for an index beyond the map, which fails the test instead of reading
                // past the map's end.
                const GifColorType &c = map.at(indices[i]);
                ASSERT_TRUE(b.bgra[4 * i] == c.Blue && b.bgra[4 * i + 1] == c.Green && b.bgra[4 * i + 2] == c.Red)
                    << "pel " << i;
            }
        }
    }
}

// Images of a sequence coded each with its own map (a local one when it differs from the
// first's, with its own code size): giflib decodes every image to its indices.
TEST_F(GifEnv, EveryImageOfASequenceDecodesToItsIndicesWithItsOwnCodeSize) {
    const uint32_t w = 97, h = 61;
    std::mt19937 rng(3);
    std::vector<RGB2> pal256;
    for (int i = 0; i < 256; ++i) pal256.push_back(RGB2{BYTE(i), BYTE(i * 5), BYTE(255 - i), 0});
    const std::vector<RGB2> pal16(pal256.begin(), pal256.begin() + 16);
    const std::vector<RGB2> pal2 = {{0, 0, 0, 0}, {255, 255, 255, 0}};
    const struct {
        uint32_t bits;
        // Refers to the palettes declared above, which have to outlive this table.
        const std::vector<RGB2> &palette;
        int colours;
    } frames[] = {{8, pal256, 256}, {1, pal2, 2}, {4, pal16, 16}, {8, pal256, 256}};
    std::vector<std::vector<uint8_t>> expected;
    Stream out = Stream::Growable();
    for (size_t n = 0; n < std::size(frames); ++n) {
        const auto &f = frames[n];
        std::vector<uint8_t> indices(size_t(w) * h);
        const size_t stride = GpiRowBytes(w, f.bits);
        std::vector<uint8_t> rows(stride * h, 0);
        const uint32_t perByte = 8 / f.bits;
        for (uint32_t y = 0; y < h; ++y)
            for (uint32_t x = 0; x < w; ++x) {
                const uint8_t i = uint8_t(rng() % f.colours);
                indices[size_t(y) * w + x] = i;
                // The same packing as in the coding test above: the leftmost pel goes to the
                // highest bits of its byte.
                rows[y * stride + x / perByte] |= uint8_t(i << (8 - f.bits * (x % perByte + 1)));
            }
        expected.push_back(indices);
        Bitmap bmp = pxltest::MakeBitmap(w, h, f.bits, rows, f.palette);
        ASSERT_TRUE(bmp);
        // All images go to one stream. The flag on all but the last tells the handler that more
        // will follow; the save without it completes the file, so the contents are read only after
        // the loop.
        ASSERT_EQ(Gif().Save(out.get(), bmp.get(), 0, n + 1 < std::size(frames) ? IFH_SAVE_MORE : 0), 0u) << n;
    }
    const auto decoded = GiflibIndices(out.Contents());
    ASSERT_TRUE(decoded) << "giflib refuses the file";
    ASSERT_EQ(decoded->size(), expected.size());
    // The palettes go from 256 colours to 2, 16 and back to 256, so a code size carried over from
    // the image before would spoil the decoding.
    for (size_t n = 0; n < expected.size(); ++n) EXPECT_TRUE((*decoded)[n] == expected[n]) << "image " << n;
}

// ---- Animations: timing, loop count and comment; saves of several images -------------------

// Three frames on an 8x6 screen: red with a transparent corner, a blue square disposed to the
// background, then a pattern of its own colour map; 0.1 s, 0.25 s, 0.04 s; `repeats` loops.
std::string ThreeFrameGif(int repeats) {
    Frame first = SolidFrame(0, 0, 8, 6, 1);
    for (int y = 0; y < 2; ++y)
        for (int x = 0; x < 3; ++x) first.pels[size_t(y) * 8 + x] = 0;
    // Index 0 is what the loop above put into the 3 by 2 corner, so just that corner is
    // see-through. Its delay is left at the default of 10 hundredths.
    first.transparent = 0;
    first.disposal = DISPOSE_DO_NOT;
    Frame square = SolidFrame(2, 1, 4, 3, 3);
    // Clears columns 2 to 5 of rows 1 to 3 once its time is over; the next frame covers the whole
    // screen, so the clearing leaves no trace in it.
    square.disposal = DISPOSE_BACKGROUND;
    square.delay = 25;
    Frame pattern = SolidFrame(0, 0, 8, 6, 0);
    for (size_t i = 0; i < pattern.pels.size(); ++i) pattern.pels[i] = uint8_t(i % 5);
    // Five colours are padded to eight in the file. The pels use i % 5, so the padding entries are
    // not referred to.
    pattern.localMap = {{255, 255, 255}, {255, 255, 0}, {0, 255, 255}, {128, 0, 128}, {10, 20, 30}};
    pattern.delay = 4;
    pattern.disposal = DISPOSE_PREVIOUS;
    return WriteGif({8, 6, kPrimaries, {first, square, pattern}, {"made with giflib"}, repeats});
}

// Uses EXPECT because gtest's ASSERT macros cannot stand in a function that returns a value.
Pixels FramePixels(const pxltest::HandlerLib &lib, const std::string &bytes, USHORT frame) {
    Bitmap bmp;
    EXPECT_EQ(lib.LoadBytes(bytes, &bmp, frame, 0), 0u) << "frame " << frame;
    Pixels px;
    EXPECT_TRUE(pxltest::ReadPixels(bmp.get(), &px));
    return px;
}

// Loads every frame of `gif` and saves it through `to` into one stream, IFH_SAVE_MORE on all
// but the last.
std::string SaveFrames(const pxltest::HandlerLib &to, const std::string &gif, USHORT count, ULONG flags = 0) {
    Stream out = Stream::Growable();
    for (USHORT i = 0; i < count; ++i) {
        Bitmap frame;
        // The bitmap holds the composited screen and carries the frame's delay, disposal, loop
        // count and comment. That is how the timing reaches the writer, with nothing passed beside
        // the bitmap.
        EXPECT_EQ(LoadBytes(gif, &frame, i), 0u);
        EXPECT_EQ(to.Save(out.get(), frame.get(), 0, flags | (i + 1 < count ? IFH_SAVE_MORE : 0)), 0u) << i;
    }
    return out.Contents();
}

TEST_F(GifEnv, FramesCarryTheirDelayDisposalAndTheLoopCount) {
    const struct {
        int repeats;
        // The file counts repeats after the first showing and the bitmap counts showings: 2
        // repeats are 3 loops. 0 stays 0, for ever, and a file without the extension plays once.
        ULONG loops;
    } loops[] = {{-1, 1}, {0, 0}, {2, 3}};
    for (const auto &l : loops) {
        SCOPED_TRACE("repeats " + std::to_string(l.repeats));
        const std::string bytes = ThreeFrameGif(l.repeats);
        const struct {
            // In milliseconds, where the file has hundredths of a second: 10, 25 and 4 become 100,
            // 250 and 40.
            ULONG delay;
            USHORT disposal;
        } want[] = {{100, GPI_DISPOSE_NONE}, {250, GPI_DISPOSE_BACKGROUND}, {40, GPI_DISPOSE_PREVIOUS}};
        for (USHORT i = 0; i < 3; ++i) {
            Bitmap bmp;
            ASSERT_EQ(LoadBytes(bytes, &bmp, i), 0u);
            const auto timing = pxltest::BitmapFrame(bmp.get());
            ASSERT_TRUE(timing) << i;
            EXPECT_EQ(timing->ulDelayMs, want[i].delay);
            EXPECT_EQ(timing->usDisposal, want[i].disposal);
            EXPECT_EQ(timing->ulLoopCount, l.loops);
            EXPECT_EQ(pxltest::BitmapMeta(bmp.get(), GPI_META_COMMENT), "made with giflib");
        }
        Stream s = Stream::Memory(bytes);
        const auto info = pxltest::FileInfoProp(Gif(), s.get());
        ASSERT_TRUE(info);
        EXPECT_EQ(info->ulImages, 3u);
        // The figure describes the global map; the third frame's larger local map does not raise
        // it.
        EXPECT_EQ(info->ulBitsPerSample, 2u) << "four colours";
        EXPECT_EQ(info->ulSamples, 1u);
        EXPECT_EQ(info->ulColorSpace, ULONG(IFH_CS_PALETTE));
        EXPECT_EQ(info->fAlpha, 1u);
        EXPECT_STREQ(info->szCompression, "lzw");
        EXPECT_EQ(pxltest::BlobProp(Gif(), s.get(), IFH_PROP_ICC), "");
        EXPECT_EQ(pxltest::OrientationProp(Gif(), s.get()), 1u);
        ULONG pos = 1;
        GsiQueryPos(s.get(), &pos);
        EXPECT_EQ(pos, 0u);
    }
    // A still picture without a control extension has no timing.
    Bitmap still;
    // Built by hand because WriteGif puts a control extension before each frame, and this check
    // needs a picture without one.
    ASSERT_EQ(LoadBytes(RawScreen(1, 1) + RawImage(0, 0, 1, 1, kOneWhitePel) + ";", &still), 0u);
    EXPECT_FALSE(pxltest::BitmapFrame(still.get()));
}

TEST_F(GifEnv, AnAnimationSavedFrameByFrameLoadsBackWithItsFramesAndTiming) {
    const std::string source = ThreeFrameGif(2);
    const std::string saved = SaveFrames(Gif(), source, 3);
    Stream s = Stream::Memory(saved);
    ULONG count = 0;
    ASSERT_EQ(Gif().Prop(s.get(), 1, IFH_PROP_IMAGE_COUNT, &count, sizeof count), 0u);
    ASSERT_EQ(count, 3u);
    for (USHORT i = 0; i < 3; ++i) {
        SCOPED_TRACE("frame " + std::to_string(i));
        EXPECT_EQ(FramePixels(Gif(), saved, i).bgra, FramePixels(Gif(), source, i).bgra);
        Bitmap a, b;
        ASSERT_EQ(LoadBytes(source, &a, i), 0u);
        ASSERT_EQ(LoadBytes(saved, &b, i), 0u);
        EXPECT_EQ(pxltest::BitmapFrame(b.get())->ulDelayMs, pxltest::BitmapFrame(a.get())->ulDelayMs);
        // Three showings again, so the writer has to turn the loop count back into 2 repeats; the
        // exiftool check below reads that number from the file.
        EXPECT_EQ(pxltest::BitmapFrame(b.get())->ulLoopCount, 3u);
        EXPECT_EQ(pxltest::BitmapMeta(b.get(), GPI_META_COMMENT), "made with giflib");
    }
    // ImageMagick reads the same frames, delays and loop extension.
    pxltest::TempDir dir;
    const auto file = dir / "anim.gif";
    pxltest::WriteFile(file, saved);
    if (pxltest::HaveTool("/usr/bin/identify")) {
        // %T is the delay in hundredths of a second. The size is 8x6 for the second image too,
        // although the source frame was a 4 by 3 square, since what was saved is the whole screen.
        EXPECT_EQ(pxltest::Identify("%T %wx%h,", file), "10 8x6,25 8x6,4 8x6,");
    }
    if (pxltest::HaveTool("/usr/bin/exiftool")) {
        EXPECT_EQ(pxltest::Exiftool({"-s3", "-AnimationIterations", "-FrameCount", "-Comment"}, file),
                  "2\n3\nmade with giflib\n");
    }

    // Frames of one colour map share the global one: they load back as palette bitmaps.
    const std::string shared = WriteGif({4, 4, kPrimaries, {SolidFrame(0, 0, 4, 4, 1), SolidFrame(0, 0, 4, 4, 2)}, {}});
    const std::string resaved = SaveFrames(Gif(), shared, 2);
    for (USHORT i = 0; i < 2; ++i) {
        Bitmap bmp;
        ASSERT_EQ(LoadBytes(resaved, &bmp, i), 0u);
        // A second frame with a local map would make this load 24 bits deep, so the depth shows
        // whether the map was shared.
        EXPECT_EQ(bmp.Header().cBitCount, 8u) << "one map for every frame";
        EXPECT_EQ(FramePixels(Gif(), resaved, i).bgra, FramePixels(Gif(), shared, i).bgra);
    }
    // Images without timing make an animation that loops for ever, with no delay.
    Bitmap plain = pxltest::MakeBitmap(2, 2, 24, std::vector<uint8_t>(16, 9));
    Stream out = Stream::Growable();
    ASSERT_EQ(Gif().Save(out.get(), plain.get(), 0, IFH_SAVE_MORE), 0u);
    // The save without the flag adds the second image and ends the sequence.
    ASSERT_EQ(Gif().Save(out.get(), plain.get()), 0u);
    Bitmap last;
    ASSERT_EQ(LoadBytes(out.Contents(), &last, 1), 0u);
    ASSERT_TRUE(pxltest::BitmapFrame(last.get()));
    EXPECT_EQ(pxltest::BitmapFrame(last.get())->ulLoopCount, 0u);
    EXPECT_EQ(pxltest::BitmapFrame(last.get())->ulDelayMs, 0u);
}

TEST_F(GifEnv, AnAnimatedGifBecomesAnAnimatedWebpWithTheSameFramesAndTiming) {
    const pxltest::HandlerLib &webp = pxltest::BuiltHandler("pxlwebp.dll");
    ASSERT_EQ(webp.loadError(), 0u);
    const std::string source = ThreeFrameGif(0);
    // Saved without loss so that the visible pels can be compared exactly.
    const std::string saved = SaveFrames(webp, source, 3, IFH_SAVE_LOSSLESS);
    Stream s = Stream::Memory(saved);
    ULONG count = 0;
    ASSERT_EQ(webp.Prop(s.get(), 1, IFH_PROP_IMAGE_COUNT, &count, sizeof count), 0u);
    ASSERT_EQ(count, 3u);
    for (USHORT i = 0; i < 3; ++i) {
        SCOPED_TRACE("frame " + std::to_string(i));
        Pixels a = FramePixels(Gif(), source, i), b = FramePixels(webp, saved, i);
        ASSERT_EQ(a.bgra.size(), b.bgra.size());
        // Transparent pels may differ in colour; what shows does not.
        for (size_t p = 0; p < a.bgra.size(); p += 4) {
            ASSERT_EQ(a.bgra[p + 3], b.bgra[p + 3]) << "pel " << p / 4;
            // The colour is compared where something shows; the alpha above has to agree for each
            // pel.
            if (a.bgra[p + 3]) ASSERT_EQ(std::memcmp(&a.bgra[p], &b.bgra[p], 3), 0) << "pel " << p / 4;
        }
        Bitmap bmp;
        ASSERT_EQ(webp.LoadBytes(saved, &bmp, i, 0), 0u);
        const ULONG delays[] = {100, 250, 40};
        EXPECT_EQ(pxltest::BitmapFrame(bmp.get())->ulDelayMs, delays[i]);
        EXPECT_EQ(pxltest::BitmapFrame(bmp.get())->ulLoopCount, 0u);
    }
    pxltest::TempDir dir;
    const auto file = dir / "anim.webp";
    pxltest::WriteFile(file, saved);
    if (pxltest::HaveTool("/usr/bin/identify")) EXPECT_EQ(pxltest::Identify("%T,", file), "10,25,4,");
}

// A loop extension that breaks its form is no loop count; a comment beyond the limit is cut to
// it. The picture loads either way.
TEST_F(GifEnv, DamagedLoopExtensionsAndOversizedCommentsLeaveThePictureLoading) {
    const std::string screen = RawScreen(1, 1), image = RawImage(0, 0, 1, 1, kOneWhitePel) + ";";
    // A delay of 10 hundredths. With it the bitmap carries timing in each case, so the loop count
    // can be read even where the loop extension is rejected.
    const std::string gce("!\xF9\x04\x00\x0A\x00\x00\x00", 8);  // 0.1 s, nothing transparent
    // Adds the terminating zero itself, so the cases give only the sub-blocks; an empty string
    // makes an extension that ends right after its name.
    auto app = [](const std::string &subBlocks) { return std::string("!\xFF\x0BNETSCAPE2.0", 14) + subBlocks + '\0'; };
    const struct {
        const char *what;
        std::string bytes;
        // 5 repeats give 6 showings. The malformed extensions give 1, the same as a file without
        // any.
        ULONG loops;
    } cases[] = {
        {"a loop count of 5 repeats", screen + app(std::string("\x03\x01\x05\x00", 4)) + gce + image, 6},
        {"no sub-block", screen + app("") + gce + image, 1},
        {"a sub-block too short", screen + app(std::string("\x02\x01\x05", 3)) + gce + image, 1},
        {"another sub-block id", screen + app(std::string("\x03\x02\x05\x00", 4)) + gce + image, 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        Bitmap bmp;
        ASSERT_EQ(LoadBytes(c.bytes, &bmp), 0u);
        const auto timing = pxltest::BitmapFrame(bmp.get());
        ASSERT_TRUE(timing);
        EXPECT_EQ(timing->ulLoopCount, c.loops);
        EXPECT_EQ(timing->ulDelayMs, 100u);
    }
    const std::string longest(70000, 'c');
    Bitmap bmp;
    ASSERT_EQ(LoadBytes(WriteGif({2, 2, kPrimaries, {SolidFrame(0, 0, 2, 2, 1)}, {longest}}), &bmp), 0u);
    // The comment is cut at 65535 characters and still handed over; being too long does not make
    // it disappear.
    EXPECT_EQ(pxltest::BitmapMeta(bmp.get(), GPI_META_COMMENT), longest.substr(0, 65535));
}

// Every animation of the GIF test suite, saved frame by frame as GIF and as lossless WebP,
// shows the same frames (what is visible of them) with the same delays.
TEST_F(GifEnv, SuiteAnimationsKeepTheirFramesThroughGifAndWebpSaves) {
    const auto files = SuiteFrameFiles();
    if (files.empty()) GTEST_SKIP() << "GIF test suite not found beside the project (../shared/corpora)";
    const pxltest::HandlerLib &webp = pxltest::BuiltHandler("pxlwebp.dll");
    int animations = 0;
    for (const auto &[gif, frames] : files) {
        // Still images have no timing or sequence to preserve.
        if (frames.size() < 2) continue;
        ++animations;
        SCOPED_TRACE(gif);
        const std::string source = pxltest::ReadFile(SuiteDir() / gif);
        const USHORT count = USHORT(frames.size());
        // The same checks run for both writers. WebP is asked for its lossless mode, since a lossy
        // one would change the colours compared below.
        for (const auto &[lib, flags] : {std::pair<const pxltest::HandlerLib *, ULONG>{&Gif(), 0},
                                         std::pair<const pxltest::HandlerLib *, ULONG>{&webp, IFH_SAVE_LOSSLESS}}) {
            SCOPED_TRACE(lib == &Gif() ? "as GIF" : "as WebP");
            const std::string saved = SaveFrames(*lib, source, count, flags);
            Stream s = Stream::Memory(saved);
            ULONG n = 0;
            ASSERT_EQ(lib->Prop(s.get(), 1, IFH_PROP_IMAGE_COUNT, &n, sizeof n), 0u);
            ASSERT_EQ(n, count);
            for (USHORT i = 0; i < count; ++i) {
                // The source is decoded by the GIF handler in both rounds, the saved file by the
                // library that wrote it.
                const Pixels a = FramePixels(Gif(), source, i), b = FramePixels(*lib, saved, i);
                ASSERT_EQ(a.bgra.size(), b.bgra.size());
                for (size_t p = 0; p < a.bgra.size(); p += 4) {
                    ASSERT_EQ(a.bgra[p + 3], b.bgra[p + 3]) << "frame " << i << " pel " << p / 4;
                    if (a.bgra[p + 3]) ASSERT_EQ(std::memcmp(&a.bgra[p], &b.bgra[p], 3), 0) << "frame " << i << " pel " << p / 4;
                }
                Bitmap x, y;
                ASSERT_EQ(LoadBytes(source, &x, i), 0u);
                ASSERT_EQ(lib->LoadBytes(saved, &y, i, 0), 0u);
                // Both must have timing before the lines below dereference it.
                ASSERT_TRUE(pxltest::BitmapFrame(x.get()) && pxltest::BitmapFrame(y.get()));
                EXPECT_EQ(pxltest::BitmapFrame(y.get())->ulDelayMs, pxltest::BitmapFrame(x.get())->ulDelayMs) << i;
                EXPECT_EQ(pxltest::BitmapFrame(y.get())->ulLoopCount, pxltest::BitmapFrame(x.get())->ulLoopCount) << i;
            }
        }
    }
    // Guards against a suite directory in which no animation is found, where the loop would check
    // nothing and still pass.
    EXPECT_GT(animations, 0);
}

TEST_F(GifEnv, CommentsAreWrittenUnlessStrippedAndSequencesEndCleanly) {
    // The byte counts include row padding: 4 pels of 3 bytes make 12, twice 12 is 24; 2 pels make
    // 6, padded to 8, twice 8 is 16.
    Bitmap a = pxltest::MakeBitmap(4, 2, 24, std::vector<uint8_t>(24, 40)), other = pxltest::MakeBitmap(2, 2, 24, std::vector<uint8_t>(16, 9));
    const std::string longComment(700, 'x');  // several sub-blocks
    ASSERT_TRUE(pxltest::SetBitmapMeta(a.get(), GPI_META_COMMENT, longComment));
    Stream out = Stream::Growable();
    ASSERT_EQ(Gif().Save(out.get(), a.get()), 0u);
    Stream in = Stream::Memory(out.Contents());
    char text[1024] = {};
    ASSERT_EQ(Gif().Prop(in.get(), 1, IFH_PROP_COMMENT, text, sizeof text), 0u);
    EXPECT_EQ(text, longComment);
    Stream stripped = Stream::Growable();
    // The same bitmap, comment still attached, is saved again, so the missing comment can only
    // come from the flag.
    ASSERT_EQ(Gif().Save(stripped.get(), a.get(), 0, IFH_SAVE_STRIP), 0u);
    Bitmap back;
    ASSERT_EQ(LoadBytes(stripped.Contents(), &back), 0u);
    EXPECT_EQ(pxltest::BitmapMeta(back.get(), GPI_META_COMMENT), "");

    // Abandoned: nothing more is written (no trailer), and the next save starts afresh.
    Stream s = Stream::Growable();
    ASSERT_EQ(Gif().Save(s.get(), a.get(), 0, IFH_SAVE_MORE), 0u);
    ASSERT_EQ(Gif().Save(s.get(), a.get(), 0, IFH_SAVE_MORE), 0u);
    // Taken after two images of an unfinished sequence, to show below that abandoning adds not a
    // single byte.
    const std::string before = s.Contents();
    // Abandoning takes no bitmap; 0 is passed for it.
    ASSERT_EQ(Gif().Save(s.get(), 0, 0, IFH_SAVE_ABANDON), 0u);
    EXPECT_EQ(s.Contents(), before);
    // Another size ends the sequence with a failure.
    Stream t = Stream::Growable();
    // The first image of a sequence sets its size, here 4 by 2, and the 2 by 2 picture that
    // follows does not fit it.
    ASSERT_EQ(Gif().Save(t.get(), a.get(), 0, IFH_SAVE_MORE), 0u);
    EXPECT_EQ(Gif().Save(t.get(), other.get(), 0, IFH_SAVE_MORE), APIRET(IFH_ERR_BAD_PARAM));
    Stream fresh = Stream::Growable();
    // A save to another stream works straight after the failure, so the failed sequence does not
    // hold up other work.
    ASSERT_EQ(Gif().Save(fresh.get(), other.get()), 0u);
    // The same stream accepts the size it has just refused, which shows that the failure ended the
    // old sequence and this call opens a new one.
    ASSERT_EQ(Gif().Save(t.get(), other.get(), 0, IFH_SAVE_MORE), 0u) << "a new sequence";
    ASSERT_EQ(Gif().Save(t.get(), other.get()), 0u);
    EXPECT_EQ(Gif().Save(t.get(), other.get(), 0, IFH_SAVE_RLE), APIRET(IFH_ERR_BAD_PARAM));
}

}  // namespace
