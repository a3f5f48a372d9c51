// OS/2 icons and pointers through the bitmap handler library: every file of the corpus of
// icons and pointers against the renderings of an independent decoder, the hotspots its
// manifests list, hand-made monochrome pointers for each AND/XOR pair, and round trips of the
// icon and pointer saves.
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
fs::path Os2Dir() { return pxltest::CorpusDir("os2-icons-pointers"); }

ULONG Count(const std::string &bytes) {
    Stream s = Stream::Memory(bytes);
    ULONG n = 0;
    EXPECT_EQ(Bmp().Prop(s.get(), 1, IFH_PROP_IMAGE_COUNT, &n, sizeof n), 0u);
    return n;
}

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
            if (*rel.begin() == "reference-deark") continue;
            std::string ext = rel.extension().string();
            for (char &c : ext) c = char(std::tolower(static_cast<unsigned char>(c)));
            if (ext == ".ico" || ext == ".ptr" || ext == ".bmp") out.push_back(rel.string());
        }
    }
    std::sort(out.begin(), out.end());
    if (out.empty()) out.push_back({});
    return out;
}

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
    const std::vector<std::string> suffixes =
        array ? std::vector<std::string>{std::string(k) + ".000.png", std::string(k) + ".ptr.000.png"}
              : std::vector<std::string>{".000.png"};
    for (const std::string &suffix : suffixes) {
        fs::path p = Os2Dir() / "reference-deark" / file;
        p += suffix;
        if (fs::exists(p)) return p;
    }
    return {};
}

// Pels that differ from the rendering: transparency must agree, opaque pels' colours must,
// and the pels the rendering marks as the inverted screen (half-transparent) must be opaque
// black, as the handler documents.
int Differences(const Pixels &got, const bmptest::Rgba &ref, int *inverted) {
    if (got.width != ref.width || got.height != ref.height) return -1;
    int n = 0;
    for (uint32_t y = 0; y < got.height; ++y)
        for (uint32_t x = 0; x < got.width; ++x) {
            const uint8_t *g = got.At(x, y), *r = ref.At(x, y);
            if (r[3] == 0) {
                n += g[3] != 0;
            } else if (r[3] == 255) {
                n += g[3] != 255 || g[0] != r[2] || g[1] != r[1] || g[2] != r[0];
            } else {
                ++*inverted;
                n += g[3] != 255 || g[0] || g[1] || g[2];
            }
        }
    return n;
}

class Os2Corpus : public testing::TestWithParam<std::string> {};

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
    EXPECT_EQ(Bmp().LoadBytes(bytes, &beyond, USHORT(count), 0), IFH_ERR_BAD_PARAM);
}

INSTANTIATE_TEST_SUITE_P(Corpus, Os2Corpus, testing::ValuesIn(Os2Files()), Os2Name);

// The manifests' hotspots ("hot(X, Y)", from the bottom-left corner) of single pointers, as
// the property gives them from the top-left corner, and on each loaded pointer.
TEST(Os2Pointers, HotspotsAreTheManifestsFromTheTop) {
    if (Os2Dir().empty()) GTEST_SKIP() << "corpora not found beside the project";
    const std::regex line(R"(^([^\t#]+)\t\d+\t\w+\tsingle (PT|CP)/\S+ (\d+)x(\d+)x\d+ hot\((-?\d+), (-?\d+)\))");
    int checked = 0;
    for (const auto &e : fs::directory_iterator(Os2Dir())) {
        const fs::path manifest = e.path() / "MANIFEST.txt";
        if (!fs::exists(manifest)) continue;
        std::istringstream in(pxltest::ReadFile(manifest));
        for (std::string l; std::getline(in, l);) {
            std::smatch m;
            if (!std::regex_search(l, m, line)) continue;
            const std::string file = (e.path().filename() / m[1].str()).string();
            SCOPED_TRACE(file);
            const int height = std::stoi(m[4]) / 2, x = std::stoi(m[5]), y = std::stoi(m[6]);
            const std::string bytes = pxltest::ReadFile(Os2Dir() / file);
            Stream s = Stream::Memory(bytes);
            ULONG xy[2] = {99, 99};
            ASSERT_EQ(Bmp().Prop(s.get(), 1, IFH_PROP_HOTSPOT, xy, sizeof xy), 0u);
            EXPECT_EQ(xy[0], ULONG(std::max(x, 0)));
            EXPECT_EQ(xy[1], ULONG(std::max(height - 1 - y, 0)));
            Bitmap bmp;
            ASSERT_EQ(Bmp().LoadBytes(bytes, &bmp), 0u);
            ULONG blob[2] = {};
            ASSERT_EQ(GpiQueryBitmapMeta(bmp.get(), IFH_META_HOTSPOT, reinterpret_cast<PBYTE>(blob), sizeof blob), 8);
            EXPECT_EQ(blob[0], xy[0]);
            EXPECT_EQ(blob[1], xy[1]);
            ++checked;
        }
    }
    EXPECT_GE(checked, 10);
}

// ---- Hand-made pointers --------------------------------------------------------------------

void Le16(std::string &s, uint16_t v) { s += char(v & 0xFF), s += char(v >> 8); }
void Le32(std::string &s, uint32_t v) { for (int i = 0; i < 4; ++i) s += char((v >> (8 * i)) & 0xFF); }

// A 4x1 monochrome pointer with a 1.x header: its pels' AND bits 0,0,1,1 and XOR bits 0,1,0,1;
// hotspot (2, 0) from the bottom.
std::string TinyPointer() {
    std::string f = "PT";
    Le32(f, 26), Le16(f, 2), Le16(f, 0), Le32(f, 32);
    Le32(f, 12), Le16(f, 4), Le16(f, 2), Le16(f, 1), Le16(f, 1);
    f += std::string("\0\0\0\xFF\xFF\xFF", 6);
    f += std::string("\x50\0\0\0", 4);  // XOR row (stored first)
    f += std::string("\x30\0\0\0", 4);  // AND row
    return f;
}

TEST(Os2Pointers, EachAndXorPairHasItsDocumentedPel) {
    Pixels px;
    ASSERT_EQ(LoadPixels(TinyPointer(), 0, &px), 0u);
    ASSERT_EQ(px.width, 4u);
    ASSERT_EQ(px.height, 1u);
    const uint8_t want[4][4] = {{0, 0, 0, 255}, {255, 255, 255, 255}, {0, 0, 0, 0}, {0, 0, 0, 255}};
    for (uint32_t x = 0; x < 4; ++x)
        EXPECT_EQ(std::memcmp(px.At(x, 0), want[x], 4), 0) << x;
    Pixels flat;  // 24 bits: the screen shows white
    ASSERT_EQ(LoadPixels(TinyPointer(), 0, &flat, 24), 0u);
    EXPECT_EQ(flat.At(2, 0)[0], 255);
    EXPECT_EQ(flat.At(3, 0)[0], 0);
    Stream s = Stream::Memory(TinyPointer());
    ULONG xy[2] = {};
    ASSERT_EQ(Bmp().Prop(s.get(), 1, IFH_PROP_HOTSPOT, xy, sizeof xy), 0u);
    EXPECT_EQ(xy[0], 2u);
    EXPECT_EQ(xy[1], 0u);
    std::vector<RGB2> palette;
    ASSERT_EQ(Bmp().ColorTable(s.get(), &palette), 0u);
    EXPECT_TRUE(palette.empty());
}

TEST(Os2Pointers, BadPointersGetTheirCodes) {
    const std::string good = TinyPointer();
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
             Le32(f, 26), Le16(f, 0), Le16(f, 0), Le32(f, 58);
             Le32(f, 12), Le16(f, 4), Le16(f, 2), Le16(f, 1), Le16(f, 1);
             f += std::string("\0\0\0\xFF\xFF\xFF", 6);
             f += "CP";
             Le32(f, 26), Le16(f, 0), Le16(f, 0), Le32(f, 66);
             Le32(f, 12), Le16(f, 4), Le16(f, 2), Le16(f, 1), Le16(f, 24);
             return f + std::string(8 + 32, '\0');
         }(), IFH_ERR_CORRUPT},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        Bitmap bmp;
        const APIRET rc = Bmp().LoadBytes(c.bytes, &bmp);
        EXPECT_EQ(rc, c.rc);
        EXPECT_FALSE(bmp);
    }
    pxltest::ExpectCutsRefused(Bmp(), good, {2, 8, 14, 20, 26, 31, 33, 36}, "tiny pointer");
}

TEST(Os2Pointers, DamagedIconsGetHandlerCodesOrLoad) {
    if (Os2Dir().empty()) GTEST_SKIP() << "corpora not found beside the project";
    for (const char *file : {"fm2/dll/icons/finger.ptr", "fm2/dll/icons/lastitem.ico"}) {
        const std::string seed = pxltest::ReadFile(Os2Dir() / file);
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
    const uint32_t w = 21, h = 11;  // odd sizes: padded mask and colour rows
    std::vector<uint8_t> rows;
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x)
            rows.insert(rows.end(), {uint8_t(x * 11), uint8_t(y * 23), uint8_t(x + y), uint8_t((x + y) % 3 ? 255 : 0)});
    const Bitmap source = pxltest::MakeBitmap(w, h, 32, rows);
    const ULONG hotspot[2] = {5, 3};
    ASSERT_TRUE(GpiSetBitmapMeta(source.get(), IFH_META_HOTSPOT, reinterpret_cast<const BYTE *>(hotspot), 8));
    Pixels want;
    ASSERT_TRUE(pxltest::ReadPixels(source.get(), &want));
    for (const USHORT variant : {USHORT(IFH_BMP_OS2_ICON1), USHORT(IFH_BMP_OS2_ICON2), USHORT(IFH_BMP_OS2_POINTER1),
                                 USHORT(IFH_BMP_OS2_POINTER2)}) {
        SCOPED_TRACE(variant);
        Stream out = Stream::Growable("out.ptr");
        ASSERT_EQ(Bmp().Save(out.get(), source.get(), variant), 0u);
        const std::string file = out.Contents();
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
                differ += a[3] != b[3] || (b[3] && std::memcmp(a, b, 3) != 0);
            }
        EXPECT_EQ(differ, 0);
        Stream in = Stream::Memory(file);
        ULONG xy[2] = {99, 99};
        ASSERT_EQ(Bmp().Prop(in.get(), 1, IFH_PROP_HOTSPOT, xy, sizeof xy), 0u);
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
