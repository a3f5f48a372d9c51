// OS/2 icons and pointers through the bitmap handler library: every file of the corpus of
// icons and pointers against the renderings of an independent decoder, the hotspots its
// manifests list, hand-made monochrome pointers for each AND/XOR pair, round trips of the
// colour and monochrome icon and pointer saves (the corpus's monochrome masks bit for bit),
// arrays saved from several images, and the file information of icons and pointers.
#include "handler_harness.h"
#include "image_testing.h"
#include "reference_png.h"
#include "testsupport.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <map>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using pxltest::Bitmap;
using pxltest::Pixels;
using pxltest::Stream;

const pxltest::HandlerLib &Bmp() { return pxltest::BuiltHandler("pxlbmp.dll"); }
// The path is empty when the corpus is absent; tests that need it check for that and skip.
fs::path Os2Dir() { return pxltest::CorpusDir("os2-icons-pointers"); }

// A failed query is recorded as a test failure and the function still returns, normally with n
// left at 0, so callers go on to check the count against what they expect.
ULONG Count(const std::string &bytes) {
    Stream s = Stream::Memory(bytes);
    ULONG n = 0;
    EXPECT_EQ(Bmp().Prop(s.get(), 1, IFH_PROP_IMAGE_COUNT, &n, sizeof n), 0u);
    return n;
}

// Returns the handler's own code when the load fails, and 0xFFFFFFFF when the load succeeds but
// its pels cannot be read. The default of 32 bits keeps the transparency in the alpha byte; a
// caller passes 24 to get the picture without it.
APIRET LoadPixels(const std::string &bytes, USHORT index, Pixels *px, USHORT bits = 32) {
    Bitmap bmp;
    if (APIRET rc = Bmp().LoadBytes(bytes, &bmp, index, bits)) return rc;
    return pxltest::ReadPixels(bmp.get(), px) ? 0 : 0xFFFFFFFF;
}

// Every icon, pointer and bitmap file of the corpus (not the renderings, manifests, licences).
std::vector<std::string> Os2Files() {
    std::vector<std::string> out;
    const fs::path dir = Os2Dir();
    if (!dir.empty() && fs::is_directory(dir)) {
        for (const auto &e : fs::recursive_directory_iterator(dir)) {
            if (!e.is_regular_file()) continue;
            const fs::path rel = fs::relative(e.path(), dir);
            // The renderings lie in a tree of their own under the corpus directory, recognised by
            // the first component of the relative path.
            if (*rel.begin() == "reference-deark") continue;
            std::string ext = rel.extension().string();
            // std::tolower is undefined for negative values other than EOF, so a char is made
            // unsigned first. Lowering the case lets names such as A.ICO match.
            for (char &c : ext) c = char(std::tolower(static_cast<unsigned char>(c)));
            if (ext == ".ico" || ext == ".ptr" || ext == ".bmp") out.push_back(rel.string());
        }
    }
    // The order of a directory walk is unspecified. Sorting keeps the parameter list in the same
    // order from run to run.
    std::sort(out.begin(), out.end());
    // One empty name stands in for an absent corpus, so that the parameterised suite still has an
    // instance, which then reports itself as skipped.
    if (out.empty()) out.push_back({});
    return out;
}

// Test names may hold letters, digits and underscores, so the other characters are replaced:
// a/b.ico becomes a_b_ico. The results must stay unique, which two paths differing just in
// punctuation would break.
std::string Os2Name(const testing::TestParamInfo<std::string> &info) {
    std::string name = info.param.empty() ? "absent" : info.param;
    for (char &c : name)
        if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
    return name;
}

// The rendering of image `index`, or an empty path when there is none: NAME.000.png for a
// single image, NAME.K.000.png for entry K of an array (NAME.K.ptr.000.png for a pointer's).
fs::path Rendering(const std::string &file, ULONG index, bool array) {
    char k[16];
    std::snprintf(k, sizeof k, ".%03lu", static_cast<unsigned long>(index));
    // The candidates are tried in order and the first existing file wins. For image 7 of an array
    // they end in .007.000.png and .007.ptr.000.png.
    const std::vector<std::string> suffixes =
        array ? std::vector<std::string>{std::string(k) + ".000.png", std::string(k) + ".ptr.000.png"}
              : std::vector<std::string>{".000.png"};
    for (const std::string &suffix : suffixes) {
        fs::path p = Os2Dir() / "reference-deark" / file;
        // The += operator appends to the file name itself; the / operator would add a new path
        // component.
        p += suffix;
        if (fs::exists(p)) return p;
    }
    return {};
}

// Pels that differ from the rendering: transparency must agree, opaque pels' colours must,
// and the pels the rendering marks as the inverted screen (half-transparent) must be opaque
// black, as the handler documents.
int Differences(const Pixels &got, const bmptest::Rgba &ref, int *inverted) {
    // A size mismatch gives -1, which fails a comparison with 0 just as a count of wrong pels
    // does, and keeps the loop from reading outside the smaller picture.
    if (got.width != ref.width || got.height != ref.height) return -1;
    int n = 0;
    for (uint32_t y = 0; y < got.height; ++y)
        for (uint32_t x = 0; x < got.width; ++x) {
            const uint8_t *g = got.At(x, y), *r = ref.At(x, y);
            if (r[3] == 0) {
                // The colour under a transparent pel is ignored, since it does not show.
                n += g[3] != 0;
            } else if (r[3] == 255) {
                // The loaded pels are stored B, G, R, A and the rendering R, G, B, A, hence the
                // crossed indices 0 and 2. The whole condition adds at most one per pel.
                n += g[3] != 255 || g[0] != r[2] || g[1] != r[1] || g[2] != r[0];
            } else {
                ++*inverted;
                n += g[3] != 255 || g[0] || g[1] || g[2];
            }
        }
    return n;
}

// The parameter is a path relative to Os2Dir(), or empty when there is no corpus.
class Os2Corpus : public testing::TestWithParam<std::string> {};

// Loads the images of one file by index and checks that the sizes of the information query agree
// with the loaded pels. Where a rendering exists the pels are compared with it too. An image
// without a rendering still has to load, and at least one image of the file must have been
// compared.
TEST_P(Os2Corpus, EveryImageLoadsAsTheIndependentDecoderRendersIt) {
    const std::string &file = GetParam();
    if (file.empty()) GTEST_SKIP() << "corpora not found beside the project";
    const std::string bytes = pxltest::ReadFile(Os2Dir() / file);
    const bool array = bytes.compare(0, 2, "BA") == 0;
    const ULONG count = Count(bytes);
    ASSERT_GE(count, 1u);
    int compared = 0;
    for (ULONG i = 0; i < count; ++i) {
        SCOPED_TRACE("image " + std::to_string(i));
        Pixels px;
        ASSERT_EQ(LoadPixels(bytes, USHORT(i), &px), 0u);
        BITMAPINFOHEADER2 info;
        ASSERT_EQ(Bmp().InfoBytes(bytes, &info, USHORT(i)), 0u);
        EXPECT_EQ(info.cx, px.width);
        EXPECT_EQ(info.cy, px.height);
        const fs::path ref = Rendering(file, i, array);
        if (ref.empty()) continue;
        bmptest::Rgba r;
        ASSERT_TRUE(bmptest::DecodePng(ref, &r)) << ref;
        int inverted = 0;
        EXPECT_EQ(Differences(px, r, &inverted), 0) << ref;
        ++compared;
    }
    EXPECT_GE(compared, 1) << "no rendering of " << file;
    Bitmap beyond;
    // Indices start at 0, so the count itself is the first index past the end and must be refused.
    EXPECT_EQ(Bmp().LoadBytes(bytes, &beyond, USHORT(count), 0), IFH_ERR_BAD_PARAM);
}

// The file list is made before the test bodies run, so Os2Files() has to cope with an absent
// corpus by itself.
INSTANTIATE_TEST_SUITE_P(Corpus, Os2Corpus, testing::ValuesIn(Os2Files()), Os2Name);

// The manifests' hotspots ("hot(X, Y)", from the bottom-left corner) of single pointers, as
// the property gives them from the top-left corner, and on each loaded pointer.
TEST(Os2Pointers, HotspotsAreTheManifestsFromTheTop) {
    if (Os2Dir().empty()) GTEST_SKIP() << "corpora not found beside the project";
    // Group 1 is the file name, groups 3 and 4 are the stored width and height, and groups 5 and 6
    // the hotspot. The first group excludes #, so a line beginning with # does not match.
    const std::regex line(R"(^([^\t#]+)\t\d+\t\w+\tsingle (PT|CP)/\S+ (\d+)x(\d+)x\d+ hot\((-?\d+), (-?\d+)\))");
    int checked = 0;
    for (const auto &e : fs::directory_iterator(Os2Dir())) {
        const fs::path manifest = e.path() / "MANIFEST.txt";
        if (!fs::exists(manifest)) continue;
        std::istringstream in(pxltest::ReadFile(manifest));
        for (std::string l; std::getline(in, l);) {
            std::smatch m;
            if (!std::regex_search(l, m, line)) continue;
            // Manifest names count from the manifest's own directory, so that directory is put in
            // front to get a path below Os2Dir().
            const std::string file = (e.path().filename() / m[1].str()).string();
            SCOPED_TRACE(file);
            // The stored height covers the AND and the XOR mask, one above the other, so the
            // picture is half as high.
            const int height = std::stoi(m[4]) / 2, x = std::stoi(m[5]), y = std::stoi(m[6]);
            const std::string bytes = pxltest::ReadFile(Os2Dir() / file);
            Stream s = Stream::Memory(bytes);
            // The value 99 would show a slot that the query left unwritten, which a zero could
            // hide.
            ULONG xy[2] = {99, 99};
            ASSERT_EQ(Bmp().Prop(s.get(), 1, IFH_PROP_HOTSPOT, xy, sizeof xy), 0u);
            EXPECT_EQ(xy[0], ULONG(std::max(x, 0)));
            // Turns a row counted from the bottom into one counted from the top: in a picture 32
            // high, y = 0 becomes 31 and y = 31 becomes 0. A hotspot above the top row would come
            // out negative and is expected as 0, like a negative x.
            EXPECT_EQ(xy[1], ULONG(std::max(height - 1 - y, 0)));
            Bitmap bmp;
            ASSERT_EQ(Bmp().LoadBytes(bytes, &bmp), 0u);
            ULONG blob[2] = {};
            // The blob is two ULONGs, x then y, and the call returns its length of 8 bytes.
            ASSERT_EQ(GpiQueryBitmapMeta(bmp.get(), IFH_META_HOTSPOT, reinterpret_cast<PBYTE>(blob), sizeof blob), 8);
            EXPECT_EQ(blob[0], xy[0]);
            EXPECT_EQ(blob[1], xy[1]);
            ++checked;
        }
    }
    // Without this floor the test would pass unnoticed if the pattern stopped matching the
    // manifests.
    EXPECT_GE(checked, 10);
}

// ---- Hand-made pointers --------------------------------------------------------------------

void Le16(std::string &s, uint16_t v) { s += char(v & 0xFF), s += char(v >> 8); }
void Le32(std::string &s, uint32_t v) { for (int i = 0; i < 4; ++i) s += char((v >> (8 * i)) & 0xFF); }

// A 4x1 monochrome pointer with a 1.x header: its pels' AND bits 0,0,1,1 and XOR bits 0,1,0,1;
// hotspot (2, 0) from the bottom.
std::string TinyPointer() {
    // The parts add up to 40 bytes: a file header of 14, an info header of 12, two colour triples
    // making 6, and two mask rows of 4. The pel offset is therefore 14 + 12 + 6 = 32. The other
    // tests patch and cut this file at fixed positions, so its layout must not move.
    std::string f = "PT";
    Le32(f, 26), Le16(f, 2), Le16(f, 0), Le32(f, 32);
    // The height field is 2 for a picture one row high, because it counts both masks.
    Le32(f, 12), Le16(f, 4), Le16(f, 2), Le16(f, 1), Le16(f, 1);
    // The explicit lengths here and below keep the zero bytes; without them the string would end
    // at the first one.
    f += std::string("\0\0\0\xFF\xFF\xFF", 6);
    // The leftmost pel is the highest bit: 0x50 is 0101 0000, giving 0,1,0,1, and 0x30 below is
    // 0011 0000, giving 0,0,1,1.
    f += std::string("\x50\0\0\0", 4);  // XOR row (stored first)
    f += std::string("\x30\0\0\0", 4);  // AND row
    return f;
}

TEST(Os2Pointers, EachAndXorPairHasItsDocumentedPel) {
    Pixels px;
    ASSERT_EQ(LoadPixels(TinyPointer(), 0, &px), 0u);
    ASSERT_EQ(px.width, 4u);
    ASSERT_EQ(px.height, 1u);
    // One row per pel, in the order B, G, R, A. The (AND, XOR) pairs are (0,0) black, (0,1) white,
    // (1,0) the transparent screen and (1,1) the inverted screen, which loads as opaque black.
    const uint8_t want[4][4] = {{0, 0, 0, 255}, {255, 255, 255, 255}, {0, 0, 0, 0}, {0, 0, 0, 255}};
    for (uint32_t x = 0; x < 4; ++x)
        EXPECT_EQ(std::memcmp(px.At(x, 0), want[x], 4), 0) << x;
    Pixels flat;  // 24 bits: the screen shows white
    ASSERT_EQ(LoadPixels(TinyPointer(), 0, &flat, 24), 0u);
    EXPECT_EQ(flat.At(2, 0)[0], 255);
    // The inverted pel stays black at 24 bits as well, while the plain screen pel before it turns
    // white.
    EXPECT_EQ(flat.At(3, 0)[0], 0);
    Stream s = Stream::Memory(TinyPointer());
    ULONG xy[2] = {};
    ASSERT_EQ(Bmp().Prop(s.get(), 1, IFH_PROP_HOTSPOT, xy, sizeof xy), 0u);
    EXPECT_EQ(xy[0], 2u);
    // The file stores y = 0 from the bottom. With a height of 1 that is 1 - 1 - 0 = 0 from the top
    // too.
    EXPECT_EQ(xy[1], 0u);
    std::vector<RGB2> palette;
    ASSERT_EQ(Bmp().ColorTable(s.get(), &palette), 0u);
    // The file holds two colour triples, yet the query succeeds with an empty table. It is made on
    // the stream that has just answered the hotspot query.
    EXPECT_TRUE(palette.empty());
}

TEST(Os2Pointers, BadPointersGetTheirCodes) {
    const std::string good = TinyPointer();
    // Returns a copy with some bytes replaced by as many others, so the length stays 40 and the
    // changed field is the one thing that differs. In the cases below, 14 + 6 is the height field
    // of the info header, 14 + 10 its bit count, and 10 the pel offset in the file header.
    auto with = [&](size_t at, std::string bytes) {
        std::string b = good;
        b.replace(at, bytes.size(), bytes);
        return b;
    };
    const struct {
        const char *what;
        std::string bytes;
        APIRET rc;
    } cases[] = {
        {"a mask of 8 bits", with(14 + 10, std::string("\x08\0", 2)), IFH_ERR_CORRUPT},
        {"an odd mask height", with(14 + 6, std::string("\x03\0", 2)), IFH_ERR_CORRUPT},
        {"pels beyond the end", with(10, std::string("\xFF\0\0\0", 4)), IFH_ERR_TRUNCATED},
        {"mask rows cut", good.substr(0, good.size() - 2), IFH_ERR_TRUNCATED},
        {"a colour pointer without its colour headers", "CP" + good.substr(2), IFH_ERR_TRUNCATED},
        {"colour headers of another size", [] {
             // A colour pointer whose colour bitmap is 4x2 for a 4x1 mask.
             std::string f = "CP";
             // The mask's pels start after two sets of headers: 14 + 12 + 6 for the mask and 14 +
             // 12 for the colour bitmap make 58.
             Le32(f, 26), Le16(f, 0), Le16(f, 0), Le32(f, 58);
             Le32(f, 12), Le16(f, 4), Le16(f, 2), Le16(f, 1), Le16(f, 1);
             f += std::string("\0\0\0\xFF\xFF\xFF", 6);
             f += "CP";
             // The colour pels follow the 8 mask bytes, so they start at 58 + 8 = 66.
             Le32(f, 26), Le16(f, 0), Le16(f, 0), Le32(f, 66);
             Le32(f, 12), Le16(f, 4), Le16(f, 2), Le16(f, 1), Le16(f, 24);
             // A 4x2 colour bitmap of 24 bits needs two rows of 12 bytes, and 32 are present. The
             // file is long enough, which leaves the disagreement of the sizes as the reason for
             // refusal.
             return f + std::string(8 + 32, '\0');
         }(), IFH_ERR_CORRUPT},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        Bitmap bmp;
        const APIRET rc = Bmp().LoadBytes(c.bytes, &bmp);
        EXPECT_EQ(rc, c.rc);
        // A refused load must leave the bitmap empty, besides returning the right code.
        EXPECT_FALSE(bmp);
    }
    // The listed positions are all below the full 40 bytes and fall in the file header, the info
    // header, the colour table and both mask rows.
    pxltest::ExpectCutsRefused(Bmp(), good, {2, 8, 14, 20, 26, 31, 33, 36}, "tiny pointer");
}

// Damages two real files in 300 ways each and asks for the images 0 and 1. Any outcome is accepted
// as long as the code is success, unknown format or one of the handler's own, and a bitmap exists
// exactly when the code is 0.
TEST(Os2Pointers, DamagedIconsGetHandlerCodesOrLoad) {
    if (Os2Dir().empty()) GTEST_SKIP() << "corpora not found beside the project";
    for (const char *file : {"fm2/dll/icons/finger.ptr", "fm2/dll/icons/lastitem.ico"}) {
        const std::string seed = pxltest::ReadFile(Os2Dir() / file);
        // The fixed seed, set anew for each file, makes the damage repeatable, so a failure can be
        // run again.
        std::mt19937 rng(7);
        for (int i = 0; i < 300; ++i) {
            const std::string bad = pxltest::Damaged(seed, rng, 6);
            for (USHORT index = 0; index < 2; ++index) {
                Bitmap bmp;
                const APIRET rc = Bmp().LoadBytes(bad, &bmp, index, 0);
                EXPECT_TRUE(rc == 0 || rc == PXL_ERR_UNKNOWN_FORMAT || pxltest::IsHandlerCode(rc)) << rc;
                EXPECT_EQ(rc == 0, bool(bmp));
            }
        }
    }
}

// ---- Saving --------------------------------------------------------------------------------

TEST(Os2Save, IconsAndPointersRoundTripWithTheirMaskAndHotspot) {
    // A mask row of 21 bits fills 4 bytes, and a 24-bit colour row of 63 bytes is padded to 64. A
    // wrong row length would shift the rows and show up as differing pels.
    const uint32_t w = 21, h = 11;  // odd sizes: padded mask and colour rows
    std::vector<uint8_t> rows;
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x)
            rows.insert(rows.end(), {uint8_t(x * 11), uint8_t(y * 23), uint8_t(x + y), uint8_t((x + y) % 3 ? 255 : 0)});
    const Bitmap source = pxltest::MakeBitmap(w, h, 32, rows);
    const ULONG hotspot[2] = {5, 3};
    // The hotspot travels as metadata of the bitmap, 8 bytes for x and y from the top-left corner.
    // The save has to pick it up from there.
    ASSERT_TRUE(GpiSetBitmapMeta(source.get(), IFH_META_HOTSPOT, reinterpret_cast<const BYTE *>(hotspot), 8));
    Pixels want;
    ASSERT_TRUE(pxltest::ReadPixels(source.get(), &want));
    for (const USHORT variant : {USHORT(IFH_BMP_OS2_ICON1), USHORT(IFH_BMP_OS2_ICON2), USHORT(IFH_BMP_OS2_POINTER1),
                                 USHORT(IFH_BMP_OS2_POINTER2)}) {
        SCOPED_TRACE(variant);
        Stream out = Stream::Growable("out.ptr");
        ASSERT_EQ(Bmp().Save(out.get(), source.get(), variant), 0u);
        const std::string file = out.Contents();
        // This relies on the pointer choices having higher numbers than the icon choices.
        const bool pointer = variant >= IFH_BMP_OS2_POINTER1;
        EXPECT_EQ(file.substr(0, 2), pointer ? "CP" : "CI");
        Pixels got;
        ASSERT_EQ(LoadPixels(file, 0, &got), 0u);
        ASSERT_EQ(got.width, w);
        ASSERT_EQ(got.height, h);
        int differ = 0;
        for (uint32_t y = 0; y < h; ++y)
            for (uint32_t x = 0; x < w; ++x) {
                const uint8_t *a = got.At(x, y), *b = want.At(x, y);
                // Alpha must agree for each pel, but colours are compared just where the source is
                // visible, since a transparent pel need not keep its colour.
                differ += a[3] != b[3] || (b[3] && std::memcmp(a, b, 3) != 0);
            }
        EXPECT_EQ(differ, 0);
        Stream in = Stream::Memory(file);
        ULONG xy[2] = {99, 99};
        ASSERT_EQ(Bmp().Prop(in.get(), 1, IFH_PROP_HOTSPOT, xy, sizeof xy), 0u);
        // Icons are expected to answer (0, 0) although the source bitmap has a hotspot; pointers
        // must return it.
        EXPECT_EQ(xy[0], pointer ? 5u : 0u);
        EXPECT_EQ(xy[1], pointer ? 3u : 0u);
    }
    // A 24-bit bitmap is opaque everywhere.
    const Bitmap flat = pxltest::MakeBitmap(3, 2, 24, std::vector<uint8_t>(18, 0x40));
    Stream out = Stream::Growable("flat.ico");
    ASSERT_EQ(Bmp().Save(out.get(), flat.get(), IFH_BMP_OS2_ICON1), 0u);
    Pixels got;
    ASSERT_EQ(LoadPixels(out.Contents(), 0, &got), 0u);
    for (size_t i = 0; i < got.bgra.size(); i += 4) EXPECT_EQ(got.bgra[i + 3], 255);
}

}  // namespace

// ---- Monochrome saves, arrays, file information ------------------------------------------------

namespace {

// The order matters: tests tell pointers from icons by comparing with kMonoPointer1, so both
// pointer values must stay above both icon values. 13 serves elsewhere as a header choice that
// does not exist.
constexpr USHORT kMonoIcon1 = 9, kMonoIcon2 = 10, kMonoPointer1 = 11, kMonoPointer2 = 12;

// The cast to uint8_t stops a byte of 0x80 or more from being sign-extended into the higher bits.
// at() throws on a read past the end, which fails the test.
uint32_t Le16At(const std::string &b, size_t at) { return uint8_t(b.at(at)) | uint32_t(uint8_t(b.at(at + 1))) << 8; }
uint32_t Le32At(const std::string &b, size_t at) { return Le16At(b, at) | Le16At(b, at + 2) << 16; }

// Where each image's own file header is: 0 for a bare file, else after each array header of
// the chain (offsets from the file's start).
std::vector<size_t> ImageStarts(const std::string &b) {
    // Follows the chain of array headers by the offset stored 6 bytes into each, until one holds
    // 0. The returned positions are in chain order, and the tests use the place in this list as
    // the image index for the handler.
    if (b.compare(0, 2, "BA") != 0) return {0};
    std::vector<size_t> out;
    for (size_t pos = 0;;) {
        EXPECT_EQ(b.compare(pos, 2, "BA"), 0) << pos;
        // An array header is 14 bytes long and the image's own file header comes right after it.
        out.push_back(pos + 14);
        const size_t next = Le32At(b, pos + 6);
        if (next == 0) break;
        EXPECT_GT(next, pos);
        // EXPECT_GT records a failure but does not stop the loop. This break does, for an offset
        // that goes backwards or stands still and for a chain that grows too long, so a damaged
        // file cannot keep it running.
        if (next <= pos || out.size() > 4096) break;
        pos = next;
    }
    return out;
}

// A monochrome icon or pointer as its file stores it: the AND and XOR bit of each pel, from
// the top row.
struct MonoMasks {
    std::string type;
    uint32_t width = 0, height = 0;
    // True for the 12-byte info header, false for a longer one.
    bool core = false;
    // Both are stored row by row from the top, so pel (x, y) is at y * width + x.
    std::vector<uint8_t> andBits, xorBits;  // one a pel
};

// Decodes the masks straight from the bytes without the handler, so that what the handler writes
// can be judged independently. It returns false for types other than IC and PT, having set just
// the type, and callers use that to pass over colour images.
bool ReadMono(const std::string &b, size_t start, MonoMasks *m) {
    m->type = b.substr(start, 2);
    if (m->type != "IC" && m->type != "PT") return false;
    // The pel offset counts from the start of the whole file, also inside an array, so start is
    // not added to it when the rows are read.
    const uint32_t offBits = Le32At(b, start + 10), cbFix = Le32At(b, start + 14);
    m->core = cbFix == 12;
    // In a 12-byte header width and height are 16-bit fields at offsets 4 and 6; in a longer one
    // they are 32-bit fields at 4 and 8. The header itself begins at start + 14.
    m->width = m->core ? Le16At(b, start + 18) : Le32At(b, start + 18);
    m->height = (m->core ? Le16At(b, start + 20) : Le32At(b, start + 22)) / 2;
    // Mask rows are padded to 32 bits: a width of 21 takes 4 bytes, a width of 33 takes 8.
    const size_t stride = (m->width + 31) / 32 * 4;
    m->andBits.clear(), m->xorBits.clear();
    for (uint32_t y = 0; y < m->height; ++y) {
        // For a picture 32 high, the top row y = 0 has its XOR bits in stored row 31 and its AND
        // bits in stored row 32 + 31 = 63.
        const size_t row = m->height - 1 - y;  // rows bottom-up, the XOR half first
        for (uint32_t x = 0; x < m->width; ++x) {
            const auto bit = [&](size_t r) { return uint8_t(uint8_t(b.at(offBits + stride * r + x / 8)) >> (7 - x % 8) & 1); };
            m->xorBits.push_back(bit(row));
            m->andBits.push_back(bit(m->height + row));
        }
    }
    return true;
}

// Picks the save choice that writes the same type and header family as the image came with, so the
// result can be compared with the source field by field.
USHORT MonoChoice(const MonoMasks &m) {
    return m.type == "PT" ? (m.core ? kMonoPointer1 : kMonoPointer2) : (m.core ? kMonoIcon1 : kMonoIcon2);
}

// Pels whose AND or XOR bits differ.
int MaskDifferences(const MonoMasks &a, const MonoMasks &b) {
    // Masks of different sizes give -1, which also protects the loop, as it indexes both sets by
    // the length of the first.
    if (a.width != b.width || a.height != b.height) return -1;
    int n = 0;
    for (size_t i = 0; i < a.andBits.size(); ++i) n += a.andBits[i] != b.andBits[i] || a.xorBits[i] != b.xorBits[i];
    return n;
}

// Packs the hotspot into one number, x in the upper 16 bits and y in the lower, so two can be
// compared at once: (20, 6) becomes 20 * 65536 + 6 = 1310726. The query's result is not checked,
// and xy starts at zero to stand for a bitmap without a hotspot.
ULONG HotspotOf(const std::string &bytes, USHORT index) {
    Bitmap bmp;
    EXPECT_EQ(Bmp().LoadBytes(bytes, &bmp, index, 32), 0u);
    ULONG xy[2] = {0, 0};
    if (bmp) GpiQueryBitmapMeta(bmp.get(), IFH_META_HOTSPOT, reinterpret_cast<PBYTE>(xy), sizeof xy);
    return xy[0] << 16 | xy[1];
}

// Saves every bitmap into one stream, each but the last with IFH_SAVE_MORE.
APIRET SaveAll(HGSI stream, const std::vector<HBITMAP> &images, USHORT variant, ULONG flags = 0) {
    // Stops at the first refused image and returns its code, so later images are not sent. A list
    // of one goes out without IFH_SAVE_MORE and is thus an ordinary single save. The handles stay
    // the caller's and must be valid for the whole sequence.
    for (size_t i = 0; i < images.size(); ++i) {
        const ULONG more = i + 1 < images.size() ? ULONG{IFH_SAVE_MORE} : 0;
        if (APIRET rc = Bmp().Save(stream, images[i], variant, flags | more)) return rc;
    }
    return NO_ERROR;
}

}  // namespace

// Every monochrome icon and pointer of the corpus, loaded and saved monochrome with headers of
// its family, comes back with the AND and XOR bits of its file (the inverted screen among
// them) and its hotspot; arrays of them saved as one sequence come back entry by entry.
TEST(Os2MonoSave, CorpusIconsComeBackWithTheirMasks) {
    // Each monochrome image is first saved and checked alone. Those sharing the header choice of
    // the file's first monochrome image are also kept in three parallel vectors, and when there
    // are at least two they are saved again as one array and checked entry by entry.
    if (Os2Dir().empty()) GTEST_SKIP() << "corpora not found beside the project";
    int images = 0, inverted = 0, arrays = 0, rendered = 0;
    for (const std::string &name : Os2Files()) {
        SCOPED_TRACE(name);
        const std::string bytes = pxltest::ReadFile(Os2Dir() / name);
        const std::vector<size_t> starts = ImageStarts(bytes);
        std::vector<Bitmap> loaded;
        std::vector<MonoMasks> masks;
        std::vector<ULONG> indices;  // of the file's images
        for (size_t i = 0; i < starts.size(); ++i) {
            MonoMasks m;
            // Colour images are passed over, but i still counts them, so it remains the index the
            // handler knows the image by.
            if (!ReadMono(bytes, starts[i], &m)) continue;
            SCOPED_TRACE("image " + std::to_string(i));
            Bitmap bmp;
            ASSERT_EQ(Bmp().LoadBytes(bytes, &bmp, USHORT(i), 32), 0u);
            Stream out = Stream::Growable("again.ptr");
            ASSERT_EQ(Bmp().Save(out.get(), bmp.get(), MonoChoice(m)), 0u);
            const std::string again = out.Contents();
            MonoMasks back;
            ASSERT_TRUE(ReadMono(again, 0, &back));
            EXPECT_EQ(back.type, m.type);
            EXPECT_EQ(back.core, m.core);
            EXPECT_EQ(MaskDifferences(back, m), 0);
            // Hotspots are compared for pointers alone, because a saved icon does not carry one.
            if (m.type == "PT") {
                EXPECT_EQ(HotspotOf(again, 0), HotspotOf(bytes, USHORT(i)));
            }
            // Counts pels with both bits set, the inverted screen. The check after the loop makes
            // sure that the corpus really exercised this case.
            for (size_t p = 0; p < m.andBits.size(); ++p) inverted += m.andBits[p] && m.xorBits[p];
            ++images;
            // One array has one header choice, so an image of another family has had its single
            // round trip above but does not join the array.
            if (masks.empty() || MonoChoice(masks[0]) == MonoChoice(m)) {
                masks.push_back(m);
                indices.push_back(ULONG(i));
                // The bitmap is moved last, after its final use here. The vector keeps it alive
                // until the array has been saved.
                loaded.push_back(std::move(bmp));
            }
        }
        // A single image would be saved as a bare file and not as an array.
        if (masks.size() < 2) continue;
        // The array's monochrome images of one family (most arrays hold colour forms too), as
        // an array again.
        std::vector<HBITMAP> handles;
        // These handles are borrowed from loaded, which must outlive the save below.
        for (const Bitmap &b : loaded) handles.push_back(b.get());
        Stream out = Stream::Growable("again.ico");
        ASSERT_EQ(SaveAll(out.get(), handles, MonoChoice(masks[0])), 0u);
        const std::string again = out.Contents();
        const std::vector<size_t> againStarts = ImageStarts(again);
        ASSERT_EQ(againStarts.size(), masks.size());
        EXPECT_EQ(Count(again), masks.size());
        for (size_t i = 0; i < masks.size(); ++i) {
            MonoMasks back;
            ASSERT_TRUE(ReadMono(again, againStarts[i], &back));
            EXPECT_EQ(MaskDifferences(back, masks[i]), 0) << "entry " << i;
            // And it loads as the independent decoder renders the corpus file's entry.
            const fs::path ref = Rendering(name, indices[i], true);
            // The rendering belongs to the original file and is found by the original index, while
            // the new array is loaded by its own. If the monochrome images were 1 and 3 of the
            // source, entries 0 and 1 of the new array are compared with renderings 1 and 3.
            if (ref.empty()) continue;
            bmptest::Rgba r;
            ASSERT_TRUE(bmptest::DecodePng(ref, &r)) << ref;
            Pixels px;
            ASSERT_EQ(LoadPixels(again, USHORT(i), &px), 0u);
            int inv = 0;
            EXPECT_EQ(Differences(px, r, &inv), 0) << ref;
            ++rendered;
        }
        ++arrays;
    }
    // These floors guard against a run that passes because the corpus was incomplete or images
    // were passed over.
    EXPECT_GE(images, 50);
    EXPECT_GT(inverted, 0) << "no inverted pel in the corpus's monochrome images";
    EXPECT_GE(arrays, 10);
    EXPECT_GE(rendered, 20);
}

// The colour icons and pointers of every array of the corpus, loaded and saved again as one
// array (2.x headers), load as the independent decoder renders the corpus file's entries.
TEST(Os2ArraySave, CorpusColourArraysAgainAsTheDecoderRendersThem) {
    if (Os2Dir().empty()) GTEST_SKIP() << "corpora not found beside the project";
    int arrays = 0, rendered = 0;
    for (const std::string &name : Os2Files()) {
        const std::string bytes = pxltest::ReadFile(Os2Dir() / name);
        if (bytes.compare(0, 2, "BA") != 0) continue;
        SCOPED_TRACE(name);
        const std::vector<size_t> starts = ImageStarts(bytes);
        // Icons and pointers need different header choices, so each type of a file makes an array
        // of its own. A file holding at least two of both therefore adds two to the count of
        // arrays.
        for (const char *type : {"CI", "CP"}) {
            std::vector<Bitmap> loaded;
            std::vector<ULONG> indices;
            for (size_t i = 0; i < starts.size(); ++i) {
                if (bytes.compare(starts[i], 2, type) != 0) continue;
                Bitmap bmp;
                ASSERT_EQ(Bmp().LoadBytes(bytes, &bmp, USHORT(i), 32), 0u) << i;
                loaded.push_back(std::move(bmp));
                indices.push_back(ULONG(i));
            }
            if (loaded.size() < 2) continue;
            std::vector<HBITMAP> handles;
            for (const Bitmap &b : loaded) handles.push_back(b.get());
            // Converting one side to std::string compares the characters; two plain char pointers
            // would be compared by address.
            const USHORT variant = type == std::string("CI") ? IFH_BMP_OS2_ICON2 : IFH_BMP_OS2_POINTER2;
            Stream out = Stream::Growable("again.ico");
            ASSERT_EQ(SaveAll(out.get(), handles, variant), 0u);
            const std::string again = out.Contents();
            ASSERT_EQ(Count(again), loaded.size());
            for (size_t i = 0; i < loaded.size(); ++i) {
                // As in the monochrome test, renderings go by the index in the source file and
                // loads by the index in the new array.
                const fs::path ref = Rendering(name, indices[i], true);
                if (ref.empty()) continue;
                bmptest::Rgba r;
                ASSERT_TRUE(bmptest::DecodePng(ref, &r)) << ref;
                Pixels px;
                ASSERT_EQ(LoadPixels(again, USHORT(i), &px), 0u);
                int inverted = 0;
                EXPECT_EQ(Differences(px, r, &inverted), 0) << ref;
                if (type == std::string("CP")) {
                    EXPECT_EQ(HotspotOf(again, USHORT(i)), HotspotOf(bytes, USHORT(indices[i])));
                }
                ++rendered;
            }
            ++arrays;
        }
    }
    EXPECT_GE(arrays, 50);
    EXPECT_GE(rendered, 100);
}

// A bitmap that did not come from a monochrome file: alpha below half is the screen, the rest
// black or white by luminance; a 1-bit bitmap's colours likewise, every pel opaque.
TEST(Os2MonoSave, PelsBecomeTheScreenBlackOrWhite) {
    const struct {
        // The pairs straddle both thresholds: alpha 127 becomes the screen while 128 stays
        // visible, and grey 127 becomes black while 128 becomes white. Full green counts as
        // bright; full blue and full red do not. The order is B, G, R, A.
        uint8_t bgra[4];
        // The screen is AND 1 with XOR 0, black is 0 and 0, white is 0 and 1. A pair of ones
        // cannot come from thresholding, so it is not among these.
        uint8_t andBit, xorBit;
    } pels[] = {
        {{10, 20, 30, 0}, 1, 0},      {{255, 255, 255, 127}, 1, 0}, {{0, 0, 0, 128}, 0, 0},
        {{200, 200, 200, 255}, 0, 1}, {{127, 127, 127, 255}, 0, 0}, {{128, 128, 128, 255}, 0, 1},
        {{255, 0, 0, 255}, 0, 0},     {{0, 255, 0, 255}, 0, 1},     {{0, 0, 255, 200}, 0, 0},
    };
    std::vector<uint8_t> row;
    for (const auto &p : pels) row.insert(row.end(), p.bgra, p.bgra + 4);
    const Bitmap source = pxltest::MakeBitmap(std::size(pels), 1, 32, row);
    for (const USHORT variant : {kMonoIcon1, kMonoIcon2, kMonoPointer1, kMonoPointer2}) {
        SCOPED_TRACE(variant);
        Stream out = Stream::Growable();
        ASSERT_EQ(Bmp().Save(out.get(), source.get(), variant), 0u);
        MonoMasks m;
        ASSERT_TRUE(ReadMono(out.Contents(), 0, &m));
        EXPECT_EQ(m.type, variant >= kMonoPointer1 ? "PT" : "IC");
        // The two choices ending in 1 write the 12-byte header, the others a longer one.
        EXPECT_EQ(m.core, variant == kMonoIcon1 || variant == kMonoPointer1);
        ASSERT_EQ(m.width, std::size(pels));
        for (size_t i = 0; i < std::size(pels); ++i) {
            EXPECT_EQ(m.andBits[i], pels[i].andBit) << i;
            EXPECT_EQ(m.xorBits[i], pels[i].xorBit) << i;
        }
    }
    // 1 bit: index 0 white, 1 black.
    const Bitmap mono = pxltest::MakeBitmap(4, 1, 1, {0x60, 0, 0, 0}, {{255, 255, 255, 0}, {0, 0, 0, 0}});
    Stream out = Stream::Growable();
    ASSERT_EQ(Bmp().Save(out.get(), mono.get(), kMonoIcon2), 0u);
    MonoMasks m;
    ASSERT_TRUE(ReadMono(out.Contents(), 0, &m));
    EXPECT_EQ(m.andBits, std::vector<uint8_t>({0, 0, 0, 0}));
    // The pel byte 0x60 is 0110 in its upper half, so the indices are 0,1,1,0. With index 0 white
    // and 1 black, the XOR bits are 1,0,0,1; taking the index bits unchanged would give the
    // opposite.
    EXPECT_EQ(m.xorBits, std::vector<uint8_t>({1, 0, 0, 1}));
}

// The masks a load keeps speak only for pels the bitmap still shows as they load: an edited pel
// is thresholded, the untouched inverted pel keeps its bits.
TEST(Os2MonoSave, EditedPelsAreThresholdedTheRestKeepTheirMasks) {
    Bitmap loaded;
    ASSERT_EQ(Bmp().LoadBytes(TinyPointer(), &loaded, 0, 32), 0u);
    Pixels px;
    ASSERT_TRUE(pxltest::ReadPixels(loaded.get(), &px));
    // Asking with no buffer returns the length of the blob, which sizes the buffer for the second
    // call.
    const LONG n = GpiQueryBitmapMeta(loaded.get(), "os2-masks", nullptr, 0);
    ASSERT_GT(n, 0);
    std::vector<BYTE> kept(static_cast<size_t>(n));
    ASSERT_EQ(GpiQueryBitmapMeta(loaded.get(), "os2-masks", kept.data(), ULONG(n)), n);
    const struct {
        const char *what;
        // Index of the pel to change, counted along the single row.
        int pel;  // -1 none
        uint8_t bgra[4];
        std::vector<uint8_t> andBits, xorBits;
    } cases[] = {
        {"as loaded", -1, {}, {0, 0, 1, 1}, {0, 1, 0, 1}},
        {"the inverted pel made white", 3, {255, 255, 255, 255}, {0, 0, 1, 0}, {0, 1, 0, 1}},
        {"the white pel made black", 1, {0, 0, 0, 255}, {0, 0, 1, 1}, {0, 0, 0, 1}},
        {"the screen pel made opaque black", 2, {0, 0, 0, 255}, {0, 0, 0, 1}, {0, 1, 0, 1}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // The cases begin from the pels as loaded, so an edit does not carry over into the next
        // case.
        Pixels edited = px;
        if (c.pel >= 0) std::memcpy(&edited.bgra[size_t(c.pel) * 4], c.bgra, 4);
        const Bitmap bmp = pxltest::MakeBitmap(4, 1, 32, edited.bgra);
        // The new bitmap has no masks of its own. Attaching the unedited ones gives a bitmap whose
        // pels may disagree with its masks, as after an edit in a program.
        ASSERT_TRUE(GpiSetBitmapMeta(bmp.get(), "os2-masks", kept.data(), ULONG(n)));
        Stream out = Stream::Growable();
        ASSERT_EQ(Bmp().Save(out.get(), bmp.get(), kMonoPointer1), 0u);
        MonoMasks m;
        ASSERT_TRUE(ReadMono(out.Contents(), 0, &m));
        // An untouched pel 3 tells the two paths apart: it loads as opaque black, so thresholding
        // would give (0,0), and the expected (1,1) can come just from the kept masks. Made white,
        // it must turn into (0,1) while the other three keep their bits.
        EXPECT_EQ(m.andBits, c.andBits);
        EXPECT_EQ(m.xorBits, c.xorBits);
    }
}

// Several images into one stream: a bitmap array of the first call's header choice, its chain
// of headers in order, each entry with its own pels and hotspot.
TEST(Os2ArraySave, EveryHeaderChoiceMakesAnArrayOfItsEntries) {
    enum Kind { kBitmap, kColour, kMono };
    const struct {
        USHORT variant;
        ULONG flags;
        Kind kind;
        const char *type;
    } cases[] = {
        {IFH_BMP_WIN3, 0, kBitmap, "BM"},          {IFH_BMP_OS2V1, 0, kBitmap, "BM"},
        {IFH_BMP_OS2V2, 0, kBitmap, "BM"},         {IFH_BMP_WIN3, IFH_SAVE_RLE, kBitmap, "BM"},
        {IFH_BMP_OS2_ICON1, 0, kColour, "CI"},     {IFH_BMP_OS2_ICON2, 0, kColour, "CI"},
        {IFH_BMP_OS2_POINTER1, 0, kColour, "CP"},  {IFH_BMP_OS2_POINTER2, 0, kColour, "CP"},
        {kMonoIcon1, 0, kMono, "IC"},              {kMonoIcon2, 0, kMono, "IC"},
        {kMonoPointer1, 0, kMono, "PT"},           {kMonoPointer2, 0, kMono, "PT"},
    };
    // Three different sizes show whether entries are mixed up. The widths 5 and 33 also need
    // padding, and a mask row of 33 bits takes 8 bytes where 5 and 16 bits take 4.
    const uint32_t sizes[3][2] = {{5, 3}, {16, 16}, {33, 7}};
    const ULONG hotspots[3][2] = {{4, 1}, {0, 0}, {20, 6}};  // the second without a blob
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.variant) + " " + c.type + (c.flags ? " rle" : ""));
        std::vector<Bitmap> images;
        std::vector<Pixels> want;
        for (int i = 0; i < 3; ++i) {
            const uint32_t w = sizes[i][0], h = sizes[i][1];
            std::vector<RGB2> palette;
            // RLE needs a palette bitmap, so it gets 8 bits. Plain bitmaps get 24, and icons and
            // pointers 32, to have an alpha byte for their mask.
            const uint32_t bits = c.flags ? 8 : c.kind == kBitmap ? 24 : 32;
            if (c.flags)
                for (int p = 0; p < 256; ++p) palette.push_back({uint8_t(p), uint8_t(255 - p), uint8_t(p * 3), 0});
            std::vector<uint8_t> rows;
            for (uint32_t y = 0; y < h; ++y) {
                const size_t rowStart = rows.size();
                for (uint32_t x = 0; x < w; ++x) {
                    const unsigned k = (x * 3 + y * 5 + i) % 3;
                    if (c.flags) {
                        // Four neighbouring pels share a value, which gives the run-length coder
                        // runs to pack, and adding i makes the three pictures differ.
                        rows.push_back(uint8_t(x / 4 + i));
                    } else if (c.kind == kBitmap) {
                        rows.insert(rows.end(), {uint8_t(x * 20), uint8_t(y * 30), uint8_t(i * 80)});
                    } else if (c.kind == kColour) {
                        rows.insert(rows.end(), {uint8_t(x * 20), uint8_t(y * 30), uint8_t(i * 80), uint8_t(k ? 255 : 0)});
                    } else {
                        const uint8_t v = k == 1 ? 255 : 0;
                        // Monochrome sources use just transparent, black and white pels, so that
                        // thresholding loses nothing and the loaded entry can equal the source.
                        rows.insert(rows.end(), {v, v, v, uint8_t(k ? 255 : 0)});
                    }
                }
                // MakeBitmap is given rows at the bitmap's own row length: 5 pels of 24 bits are
                // 15 bytes and get one more.
                rows.resize(rowStart + GpiRowBytes(w, bits), 0);  // rows padded as the bitmap's
            }
            images.push_back(pxltest::MakeBitmap(w, h, bits, rows, palette));
            // The middle image goes without a hotspot, to show that it does not inherit that of
            // the image before it.
            if (i != 1) {
                ASSERT_TRUE(GpiSetBitmapMeta(images.back().get(), IFH_META_HOTSPOT,
                                             reinterpret_cast<const BYTE *>(hotspots[i]), 8));
            }
            Pixels px;
            ASSERT_TRUE(pxltest::ReadPixels(images.back().get(), &px));
            // Sources without an alpha channel come back opaque when loaded at 32 bits, so the
            // expected alpha is set to 255.
            if (bits != 32)
                for (size_t j = 3; j < px.bgra.size(); j += 4) px.bgra[j] = 255;
            want.push_back(px);
        }
        Stream out = Stream::Growable("array.bmp");
        ASSERT_EQ(SaveAll(out.get(), {images[0].get(), images[1].get(), images[2].get()}, c.variant, c.flags), 0u);
        const std::string file = out.Contents();
        const std::vector<size_t> starts = ImageStarts(file);
        ASSERT_EQ(starts.size(), 3u);
        EXPECT_EQ(Count(file), 3u);
        const bool pointer = c.type == std::string("CP") || c.type == std::string("PT");
        for (size_t i = 0; i < 3; ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(file.substr(starts[i], 2), c.type);
            Pixels got;
            ASSERT_EQ(LoadPixels(file, USHORT(i), &got), 0u);
            ASSERT_EQ(got.width, want[i].width);
            ASSERT_EQ(got.height, want[i].height);
            int differ = 0;
            for (size_t j = 0; j < got.bgra.size(); j += 4) {
                const uint8_t *a = &got.bgra[j], *b = &want[i].bgra[j];
                differ += a[3] != b[3] || (b[3] && std::memcmp(a, b, 3) != 0);
            }
            EXPECT_EQ(differ, 0);
            if (pointer) {
                // The image without a hotspot must give (0, 0).
                const ULONG x = i == 1 ? 0 : hotspots[i][0], y = i == 1 ? 0 : hotspots[i][1];
                EXPECT_EQ(HotspotOf(file, USHORT(i)), x << 16 | y);
            }
        }
    }
}

// A sequence refused part way, or abandoned, writes nothing; the stream's next save starts
// afresh.
TEST(Os2ArraySave, RefusedAndAbandonedSequencesWriteNothing) {
    const Bitmap ok = pxltest::MakeBitmap(4, 2, 32, std::vector<uint8_t>(32, 0xFF));
    // A width of 70000 does not fit a 16-bit field, whose largest value is 65535. This makes the
    // bitmap valid in itself but impossible to describe with a 1.x header.
    const Bitmap wide = pxltest::MakeBitmap(70000, 1, 24, std::vector<uint8_t>(70000 * 3 + 4, 0x40));
    ASSERT_TRUE(wide);
    const struct {
        const char *what;
        std::vector<HBITMAP> images;
        USHORT variant;
        APIRET rc;
        // Stands last with a default so that cases without flags can leave it out.
        ULONG flags = 0;
    } cases[] = {
        {"a 1.x pointer wider than its 16-bit sizes", {ok.get(), wide.get(), ok.get()}, IFH_BMP_OS2_POINTER1, IFH_ERR_TOO_LARGE},
        {"a 1.x bitmap wider than its 16-bit sizes", {ok.get(), ok.get(), wide.get()}, IFH_BMP_OS2V1, IFH_ERR_TOO_LARGE},
        {"no bitmap", {ok.get(), 0}, kMonoIcon1, IFH_ERR_BITMAP},
        {"an unknown header", {ok.get(), ok.get()}, 13, IFH_ERR_BAD_PARAM},
        {"RLE of a 32-bit bitmap", {ok.get(), ok.get()}, IFH_BMP_WIN3, IFH_ERR_BAD_PARAM, IFH_SAVE_RLE},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        Stream out = Stream::Growable();
        // The bad image comes second in some cases and last in others, so refusal is tried both
        // within a sequence and at its closing call.
        EXPECT_EQ(SaveAll(out.get(), c.images, c.variant, c.flags), c.rc);
        // Entries accepted before the refusal must not reach the stream either.
        EXPECT_TRUE(out.Contents().empty());
        // The same stream is used again without IFH_SAVE_MORE. A result starting with IC and not
        // BA shows that nothing of the refused sequence was left over.
        ASSERT_EQ(Bmp().Save(out.get(), ok.get(), kMonoIcon1), 0u);
        EXPECT_EQ(out.Contents().substr(0, 2), "IC");  // one icon, no array
    }
    Stream out = Stream::Growable();
    ASSERT_EQ(Bmp().Save(out.get(), ok.get(), IFH_BMP_OS2_ICON2, IFH_SAVE_MORE), 0u);
    ASSERT_EQ(Bmp().Save(out.get(), ok.get(), IFH_BMP_OS2_ICON2, IFH_SAVE_MORE), 0u);
    // Abandoning takes no bitmap and no header choice, just the stream whose pending images are to
    // be dropped.
    ASSERT_EQ(Bmp().Save(out.get(), 0, 0, IFH_SAVE_ABANDON), 0u);
    EXPECT_TRUE(out.Contents().empty());
    ASSERT_EQ(Bmp().Save(out.get(), ok.get(), IFH_BMP_WIN3), 0u);
    EXPECT_EQ(out.Contents().substr(0, 2), "BM");
    // An array holds at most 4096 entries.
    const Bitmap dot = pxltest::MakeBitmap(1, 1, 32, {0, 0, 0, 255});
    Stream many = Stream::Growable();
    APIRET rc = 0;
    int saved = 0;
    // The counter rises after the failing call as well: calls 1 to 4096 succeed, call 4097 is
    // refused, and saved ends at 4097. A lower number would mean that an earlier call failed.
    for (; saved < 4097 && rc == 0; ++saved) rc = Bmp().Save(many.get(), dot.get(), kMonoIcon1, IFH_SAVE_MORE);
    EXPECT_EQ(rc, IFH_ERR_TOO_LARGE);
    EXPECT_EQ(saved, 4097);
    // None of these calls closed the sequence, and the refusal discards it, so the stream stays
    // empty.
    EXPECT_TRUE(many.Contents().empty());
}

// IFH_PROP_FILE_INFO of icons and pointers: what the first image stores, and the images of the
// file; bitmaps do not answer it.
TEST(Os2FileInfo, IconsAndPointersSayWhatTheyStore) {
    const Bitmap pic = pxltest::MakeBitmap(4, 2, 32, std::vector<uint8_t>(32, 0x80));
    auto saved = [&](USHORT variant, int images) {
        Stream out = Stream::Growable();
        // The same handle is repeated for each entry; the number of images matters here, not their
        // content.
        std::vector<HBITMAP> all(size_t(images), pic.get());
        EXPECT_EQ(SaveAll(out.get(), all, variant), 0u);
        return out.Contents();
    };
    const struct {
        const char *what;
        std::string bytes;
        // The colour results are three samples of 8 bits each, a 24-bit colour bitmap, although
        // the source has 32 bits. The transparency is reported apart from the samples, by fAlpha.
        ULONG bits, samples, space, images;
    } cases[] = {
        {"a monochrome pointer", TinyPointer(), 1, 1, IFH_CS_GREY, 1},
        {"a colour icon", saved(IFH_BMP_OS2_ICON2, 1), 8, 3, IFH_CS_RGB, 1},
        {"an array of three monochrome icons", saved(kMonoIcon1, 3), 1, 1, IFH_CS_GREY, 3},
        {"an array of two colour pointers", saved(IFH_BMP_OS2_POINTER1, 2), 8, 3, IFH_CS_RGB, 2},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        Stream s = Stream::Memory(c.bytes);
        IFHFILEINFO info{};
        // The caller states the size of the structure before the call, and it must still be the
        // same afterwards.
        info.cbFix = sizeof info;
        ASSERT_EQ(Bmp().Prop(s.get(), 1, IFH_PROP_FILE_INFO, &info, sizeof info), 0u);
        EXPECT_EQ(info.cbFix, sizeof info);
        EXPECT_EQ(info.ulBitsPerSample, c.bits);
        EXPECT_EQ(info.ulSamples, c.samples);
        EXPECT_EQ(info.ulColorSpace, c.space);
        EXPECT_EQ(info.ulSampleFormat, ULONG(IFH_SAMPLE_UINT));
        EXPECT_EQ(info.fAlpha, 1u);
        EXPECT_EQ(info.ulImages, c.images);
        EXPECT_STREQ(info.szCompression, "none");
    }
    // The corpus is needed for this part alone, so the test leaves it out when there is none and
    // carries on with the rest.
    if (!Os2Dir().empty()) {
        // A colour icon of the corpus with a 4-bit colour bitmap.
        Stream s = Stream::Memory(pxltest::ReadFile(Os2Dir() / "fm2/dll/icons/app.ico"));
        IFHFILEINFO info{};
        info.cbFix = sizeof info;
        ASSERT_EQ(Bmp().Prop(s.get(), 1, IFH_PROP_FILE_INFO, &info, sizeof info), 0u);
        EXPECT_EQ(info.ulColorSpace, ULONG(IFH_CS_PALETTE));
        // A palette image has one sample per pel, the index, where an RGB one has three.
        EXPECT_EQ(info.ulSamples, 1u);
        EXPECT_EQ(info.ulImages, 4u);
    }
    Stream plain = Stream::Growable();
    ASSERT_EQ(Bmp().Save(plain.get(), pic.get(), IFH_BMP_WIN3), 0u);
    Stream s = Stream::Memory(plain.Contents());
    IFHFILEINFO info{};
    info.cbFix = sizeof info;
    // An ordinary bitmap file is valid input, yet this property is refused for it with a parameter
    // error.
    EXPECT_EQ(Bmp().Prop(s.get(), 1, IFH_PROP_FILE_INFO, &info, sizeof info), ULONG(IFH_ERR_BAD_PARAM));
}
