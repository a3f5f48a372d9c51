// The PNG handler library, loaded as the library loads it, over real streams and bitmaps.
#include "handler_harness.h"
#include "image_testing.h"
#include "png_reference.h"
#include "testsupport.h"

#include <gtest/gtest.h>
#include <png.h>
#include <zlib.h>

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace {

using pxltest::Bitmap;
using pxltest::Pixels;
using pxltest::Stream;

// The PngEnv tests check loadError() in SetUp; the parameterized suite tests do so in their own
// bodies.
const pxltest::HandlerLib &Png() { return pxltest::BuiltHandler("pxlpng.dll"); }

std::filesystem::path SuiteDir() { return pxltest::CorpusDir("pngsuite"); }

std::string SuiteFile(const std::string &name) { return pxltest::ReadFile(SuiteDir() / name); }

// The files of the suite whose name starts (or does not start) with "x", sorted; one empty
// name when the suite is absent, so that the test says why it skips.
std::vector<std::string> SuiteFiles(bool corrupt) {
    std::vector<std::string> names;
    // One listing serves both groups: the comparison with `corrupt` picks the "x" names when it is
    // true and all the others when it is false, so each file lands in exactly one group.
    for (const std::string &n : pxltest::SortedFiles(SuiteDir(), ".png"))
        if ((n[0] == 'x') == corrupt) names.push_back(n);
    if (names.empty()) names.push_back("");
    return names;
}

// loadParam2 comes first here because most callers set only that one; the call below puts the two
// back into the library's order.
APIRET LoadBytes(std::string_view bytes, Bitmap *bmp, USHORT loadParam2 = 0, USHORT loadParam1 = 0) {
    return Png().LoadBytes(bytes, bmp, loadParam1, loadParam2);
}

// Compares the three colours and ignores the fourth byte of RGB2. The sizes must be compared
// first, since std::equal reads as many entries from `b` as `a` has.
bool SameColors(const std::vector<RGB2> &a, const std::vector<RGB2> &b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](const RGB2 &x, const RGB2 &y) {
               return x.bRed == y.bRed && x.bGreen == y.bGreen && x.bBlue == y.bBlue;
           });
}

// The first pel that differs from the reference, as text; "" when all agree. Alpha is compared
// only for 32-bit bitmaps (the others have none).
template <typename Expect>
std::string FirstDifference(const Pixels &px, bool withAlpha, Expect expect) {
    // The expected pel is computed on demand by the caller's function, so the same loop serves the
    // reference decode and the round trips of saved bitmaps.
    for (uint32_t y = 0; y < px.height; ++y)
        for (uint32_t x = 0; x < px.width; ++x) {
            const uint8_t *p = px.At(x, y);
            const pngref::Bgra e = expect(x, y);
            if (p[0] != e.b || p[1] != e.g || p[2] != e.r || (withAlpha && p[3] != e.a))
                return "pel (" + std::to_string(x) + "," + std::to_string(y) + ") is " +
                       std::to_string(p[2]) + "/" + std::to_string(p[1]) + "/" + std::to_string(p[0]) +
                       "/" + std::to_string(p[3]) + ", expected " + std::to_string(e.r) + "/" +
                       std::to_string(e.g) + "/" + std::to_string(e.b) + "/" + std::to_string(e.a);
        }
    return "";
}

// The natural bit count of a PNG: palette and grey without transparency stay indexed
// (2 bits widened to 4, 16-bit grey to 8), transparency of any kind gives 32, else 24.
uint32_t NaturalBits(const pngref::Image &img) {
    // Tested first, so a palette or grey image with transparency is 32 bits whatever its depth.
    if (img.hasAlpha()) return 32;
    if (img.colorType == PNG_COLOR_TYPE_PALETTE || img.colorType == PNG_COLOR_TYPE_GRAY)
        return img.depth == 2 ? 4 : img.depth == 16 ? 8 : uint32_t(img.depth);
    return 24;
}

using pngref::Chunk;
using pngref::Crc;
using pngref::PutBe32;

// A signature and an IHDR announcing the given size (8-bit, colour type `ct`), nothing more.
std::string HeaderOnly(uint32_t w, uint32_t h, int ct) {
    std::string ihdr;
    PutBe32(ihdr, w);
    PutBe32(ihdr, h);
    // An initializer list, not a literal, so that the zero bytes for compression, filter and
    // interlace are kept. With the two sizes this makes the 13 bytes of an IHDR.
    ihdr += std::string{char(8), char(ct), 0, 0, 0};
    return std::string("\x89PNG\r\n\x1a\n", 8) + Chunk("IHDR", ihdr);
}

class PngEnv : public testing::Test {
protected:
    // When this assertion fails, the test body is not run.
    void SetUp() override { ASSERT_EQ(Png().loadError(), 0u) << pxltest::HandlerPath("pxlpng.dll"); }
};

// ---- Description ------------------------------------------------------------------------

TEST_F(PngEnv, DescribesOneHandlerWithTheSignatureAndMachineReadableFlavors) {
    std::vector<HandlerInfo> records;
    ASSERT_EQ(Png().Describe(&records), 0u);
    ASSERT_EQ(records.size(), 1u);
    const HandlerInfo &r = records[0];
    EXPECT_STREQ(r.name, "PNG");
    EXPECT_STREQ(r.extensions, "PNG");
    ASSERT_EQ(r.signatureLength, 8u);
    EXPECT_EQ(std::memcmp(r.signature, "\x89PNG\r\n\x1a\n", 8), 0);
    // The flavors are searched for single fields, so further fields or another order of them do
    // not fail the test.
    const std::string flavors = r.flavors;
    EXPECT_NE(flavors.find("caps=load,info,save,prop,palette,alpha;"), std::string::npos) << flavors;
    EXPECT_NE(flavors.find("mime=image/png"), std::string::npos) << flavors;
    EXPECT_NE(flavors.find("desc="), std::string::npos) << flavors;
}

// ---- Conformance: every valid file of the suite -----------------------------------------

class PngSuiteValid : public testing::TestWithParam<std::string> {};

TEST_P(PngSuiteValid, LoadsLikeTheReferenceInEveryBitCount) {
    if (GetParam().empty()) GTEST_SKIP() << "PngSuite not found beside the project (../shared/corpora)";
    ASSERT_EQ(Png().loadError(), 0u);
    const std::string bytes = SuiteFile(GetParam());
    const auto ref = pngref::Decode(bytes);
    ASSERT_TRUE(ref) << "the reference decoder refuses " << GetParam();

    // `overWhite` is set only for the 24-bit load of an image with alpha. The natural load never
    // needs it, because NaturalBits gives 32 for such an image and the alpha is kept.
    struct Case {
        USHORT loadParam2;
        uint32_t bits;
        bool overWhite;
    };
    const Case cases[] = {
        {0, NaturalBits(*ref), false},
        {24, 24, ref->hasAlpha()},
        {32, 32, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE("loadParam2 " + std::to_string(c.loadParam2));
        Bitmap bmp;
        ASSERT_EQ(LoadBytes(bytes, &bmp, c.loadParam2), 0u);
        const BITMAPINFOHEADER2 hdr = bmp.Header();
        EXPECT_EQ(hdr.cx, ref->width);
        EXPECT_EQ(hdr.cy, ref->height);
        EXPECT_EQ(hdr.cBitCount, c.bits);
        Pixels px;
        ASSERT_TRUE(pxltest::ReadPixels(bmp.get(), &px));
        // Indexed bitmaps are compared by the colours they show, not by their indices, as
        // ReadPixels gives four bytes a pel at any bit count.
        EXPECT_EQ(FirstDifference(px, c.bits == 32, [&](uint32_t x, uint32_t y) {
                      const pngref::Bgra p = pngref::Pel(*ref, x, y);
                      return c.overWhite ? pngref::OverWhite(p) : p;
                  }),
                  "");
    }
}

TEST_P(PngSuiteValid, InfoAndColourTableAgreeWithTheLoadedBitmap) {
    if (GetParam().empty()) GTEST_SKIP() << "PngSuite not found beside the project (../shared/corpora)";
    ASSERT_EQ(Png().loadError(), 0u);
    const std::string bytes = SuiteFile(GetParam());
    // The loaded bitmap is the yardstick: information and colour table, each read from the same
    // bytes on its own, must describe exactly what a natural load produces.
    Bitmap bmp;
    ASSERT_EQ(LoadBytes(bytes, &bmp), 0u);
    const BITMAPINFOHEADER2 loaded = bmp.Header();

    BITMAPINFOHEADER2 info;
    ASSERT_EQ(Png().InfoBytes(bytes, &info), 0u);
    EXPECT_EQ(info.cx, loaded.cx);
    EXPECT_EQ(info.cy, loaded.cy);
    EXPECT_EQ(info.cBitCount, loaded.cBitCount);
    EXPECT_EQ(info.ulCompression, ULONG(BCA_UNCOMP));

    const std::vector<RGB2> colors = pxltest::BitmapColors(bmp);
    // Above 8 bits there is no colour table and the count must be 0. For indexed bitmaps it must
    // be the number of colours in the bitmap.
    EXPECT_EQ(info.cclrUsed, loaded.cBitCount <= 8 ? colors.size() : 0u);
    std::vector<RGB2> table;
    // A new stream, so the table is read from the start of the file.
    Stream s2 = Stream::Memory(bytes);
    ASSERT_EQ(Png().ColorTable(s2.get(), &table), 0u);
    EXPECT_TRUE(SameColors(table, colors)) << table.size() << " entries against " << colors.size();

    // A palette file's table is its PLTE.
    const auto ref = pngref::Decode(bytes);
    ASSERT_TRUE(ref);
    // With tRNS a palette image loads as 32 bits and has no table to compare with the PLTE.
    if (ref->colorType == PNG_COLOR_TYPE_PALETTE && !ref->hasTrns) {
        // PLTE holds three bytes an entry; the equal size also keeps the indexing below within
        // both arrays.
        ASSERT_EQ(table.size() * 3, ref->plte.size());
        for (size_t i = 0; i < table.size(); ++i) {
            EXPECT_EQ(table[i].bRed, ref->plte[3 * i]);
            EXPECT_EQ(table[i].bGreen, ref->plte[3 * i + 1]);
            EXPECT_EQ(table[i].bBlue, ref->plte[3 * i + 2]);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Files, PngSuiteValid, testing::ValuesIn(SuiteFiles(false)), pxltest::FileTestName);

class PngSuiteCorrupt : public testing::TestWithParam<std::string> {};

TEST_P(PngSuiteCorrupt, IsRefusedWithAHandlerCode) {
    if (GetParam().empty()) GTEST_SKIP() << "PngSuite not found beside the project (../shared/corpora)";
    ASSERT_EQ(Png().loadError(), 0u);
    const std::string bytes = SuiteFile(GetParam());
    Bitmap bmp;
    const APIRET load = LoadBytes(bytes, &bmp);
    EXPECT_TRUE(pxltest::IsHandlerCode(load)) << std::hex << load;
    // A refused load must leave no bitmap handle behind, even if the damage shows only after part
    // of the image was read.
    EXPECT_EQ(bmp.get(), 0u);
    BITMAPINFOHEADER2 info;
    const APIRET rc = Png().InfoBytes(bytes, &info);
    // Info reads only the header: damage further on may pass unseen there.
    EXPECT_TRUE(rc == 0 || pxltest::IsHandlerCode(rc)) << std::hex << rc;
}

INSTANTIATE_TEST_SUITE_P(Files, PngSuiteCorrupt, testing::ValuesIn(SuiteFiles(true)), pxltest::FileTestName);

// ---- Other formats, damaged and oversized files ----------------------------------------

TEST_F(PngEnv, DeclinesWhatIsNotPngAndLeavesTheStreamWhereItWas) {
    // The length is given because the bytes contain zeros; without it the string would end at the
    // first one.
    const std::string jpeg("\xFF\xD8\xFF\xE0\0\x10JFIF\0\1\1\0\0\1\0\1\0\0", 20);
    // The edge cases are the empty stream and the five-byte prefix: both agree with the PNG
    // signature as far as they go, and a short match must still be declined.
    const struct {
        const char *what;
        std::string bytes;
    } cases[] = {
        {"JPEG", jpeg},
        {"BMP", std::string("BM\x36\0\0\0\0\0\0\0\x36\0\0\0\x28\0\0\0", 18)},
        {"empty", ""},
        {"signature prefix", std::string("\x89PNG\r", 5)},
        {"text", "just some words, not an image at all"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // An ASSERT inside the helper returns only from the helper; this wrapper passes a fatal
        // failure on and ends the test.
        ASSERT_NO_FATAL_FAILURE(pxltest::ExpectDeclined(Png(), std::string(10, 'p'), c.bytes,
                                                        {.commentBuffer = 64, .positionAfterLoad = true}));
    }
}

TEST_F(PngEnv, TruncatedFilesGiveAHandlerCodeAndNoBitmap) {
    if (!pxltest::CorporaDir()) GTEST_SKIP() << "PngSuite not found beside the project";
    // The three files differ in kind: 8-bit RGB, interlaced 16-bit RGBA and a 2-bit palette.
    for (const char *name : {"basn2c08.png", "basi6a16.png", "basn3p02.png"}) {
        const std::string whole = SuiteFile(name);
        ASSERT_GT(whole.size(), 100u) << name;
        // The cuts fall after the signature (8), after the length and type of IHDR (16), after
        // IHDR (33) and after the header of the next chunk (41), then in the middle. IEND takes 12
        // bytes, so 13 off the end also removes the last CRC byte of the chunk before it, and 1
        // off the end damages only IEND.
        pxltest::ExpectCutsRefused(Png(), whole,
                                   {size_t(8), size_t(16), size_t(33), size_t(41), whole.size() / 2,
                                    whole.size() - 13, whole.size() - 1},
                                   name);
    }
}

// Info reads the chunks before the image data and no further.
TEST_F(PngEnv, InfoNeedsOnlyTheChunksBeforeTheImageData) {
    if (!pxltest::CorporaDir()) GTEST_SKIP() << "PngSuite not found beside the project";
    const std::string whole = SuiteFile("basn3p04.png");
    const size_t idat = whole.find("IDAT");
    ASSERT_NE(idat, std::string::npos);
    // `idat` points at the chunk type, after the length field, so 4 skips the type and 3 bytes of
    // data remain. The length field still announces the full chunk.
    const std::string head = whole.substr(0, idat + 4 + 3);  // three bytes into the image data
    BITMAPINFOHEADER2 info;
    ASSERT_EQ(Png().InfoBytes(head, &info), 0u);
    EXPECT_EQ(info.cx, 32u);
    EXPECT_EQ(info.cy, 32u);
    EXPECT_EQ(info.cBitCount, 4u);
    // A 4-bit bitmap could hold 16 colours; the count has to follow the file and not the bit
    // depth.
    EXPECT_EQ(info.cclrUsed, 15u);  // the PLTE entries
    // The same bytes that satisfy Info must fail a load as truncated, which shows that Info did
    // not need the rest.
    Bitmap bmp;
    EXPECT_EQ(LoadBytes(head, &bmp), APIRET(IFH_ERR_TRUNCATED));
}

// Bytes damaged past the signature: every load ends in success or a handler code, never in a
// crash, a decline or a bitmap left behind on failure (run under ASan to see memory faults).
TEST_F(PngEnv, DamagedBytesGiveSuccessOrAHandlerCode) {
    if (!pxltest::CorporaDir()) GTEST_SKIP() << "PngSuite not found beside the project";
    // A fixed seed makes each round repeatable, so the file name and round in the trace are enough
    // to find a failing input again.
    uint32_t seed = 2024;
    auto next = [&] { return seed = seed * 1664525u + 1013904223u; };
    for (const char *name : {"basn3p08.png", "basi4a16.png", "ctzn0g04.png", "s09i3p02.png"}) {
        const std::string whole = SuiteFile(name);
        for (int round = 0; round < 150; ++round) {
            std::string bytes = whole;
            const int flips = 1 + int(next() % 4);
            // Positions start at 8 to keep the signature whole; otherwise the handler could
            // rightly decline the file. Two draws may hit the same place, and a byte may be
            // replaced by its own value, so a round can leave the file intact, and success is
            // allowed.
            for (int i = 0; i < flips; ++i) bytes[8 + next() % (bytes.size() - 8)] = char(next() >> 24);
            SCOPED_TRACE(std::string(name) + " round " + std::to_string(round));
            Bitmap bmp;
            // Rounds 0, 3, 6 and so on ask for 24 bits, the others for the natural format, so both
            // ways of loading meet damaged data.
            const APIRET rc = LoadBytes(bytes, &bmp, USHORT(round % 3 == 0 ? 24 : 0));
            EXPECT_TRUE(rc == 0 || pxltest::IsHandlerCode(rc)) << std::hex << rc;
            // Success and a bitmap go together in both directions: no success without a handle, no
            // handle after an error.
            EXPECT_EQ(rc == 0, bmp.get() != 0u);
            char text[256];
            Stream s = Stream::Memory(bytes);
            // The comment is read from the same damaged bytes through its own stream, since it
            // looks at text chunks, also those after the image data.
            const APIRET prop = Png().Prop(s.get(), 1, IFH_PROP_COMMENT, text, sizeof text);
            EXPECT_TRUE(prop == 0 || pxltest::IsHandlerCode(prop)) << std::hex << prop;
        }
    }
}

// Information needs only the chunks before the image data, at any size IHDR can give; a load
// refuses a size beyond the limits before it reads further.
TEST_F(PngEnv, HeadersBeyondTheCapGiveInformationButNoLoad) {
    // The third size is chosen close to the limit: 65536 * 16385 * 4 is 4,295,229,440 bytes, which
    // is 4 GiB and 256 KiB, so a size kept in 32 bits would wrap to a small number.
    const struct {
        uint32_t w, h;
        int ct;
    } cases[] = {
        {100000, 100000, PNG_COLOR_TYPE_RGB_ALPHA},  // 40 GB of pels
        {0x7FFFFFFF, 1, PNG_COLOR_TYPE_GRAY},         // one row beyond libpng's row buffers
        {65536, 16385, PNG_COLOR_TYPE_RGB_ALPHA},     // just over 4 GiB
        {0x7FFFFFFF, 0x7FFFFFFF, PNG_COLOR_TYPE_PALETTE},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
        std::string bytes = HeaderOnly(c.w, c.h, c.ct);
        // PNG requires a PLTE before the image data of a palette image; six bytes are two entries.
        // Without it the file would be refused for the missing palette and not for its size.
        if (c.ct == PNG_COLOR_TYPE_PALETTE) bytes += Chunk("PLTE", std::string(6, '\x40'));
        // The image data is empty, so a handler that read on would meet a different error.
        bytes += Chunk("IDAT", "") + Chunk("IEND", "");
        pxltest::ExpectTooLargeToLoad(Png(), bytes, c.w, c.h, {0, 24});
    }
}

// ---- Memory of a load -------------------------------------------------------------------

// A chunk header and `data` with a length field of its own: the chunk may claim more bytes
// than follow it. The CRC covers the type and `data`.
std::string ChunkClaiming(const std::string &type, uint32_t length, const std::string &data) {
    std::string out;
    // The claimed length is written as given, whatever the size of `data`; only this field can
    // disagree with what follows.
    PutBe32(out, length);
    out += type + data;
    PutBe32(out, Crc(type + data));
    return out;
}

// `chunk` placed right after the IHDR of `png`.
std::string WithChunkAfterHeader(const std::string &png, const std::string &chunk) {
    // 33 is the end of IHDR: 8 bytes of signature, then 4 length, 4 type, 13 data and 4 CRC. `png`
    // must be at least that long, or substr throws.
    return png.substr(0, 33) + chunk + png.substr(33);
}

// Passed from the child to the parent as raw bytes, so it has to stay trivially copyable: no
// strings, no pointers.
struct ChildLoad {
    APIRET rc = 0;
    long growthKiB = 0;  // rise of the child's peak resident memory during the load
};

// Loads `bytes` in a child process, so that the load's memory can be read from the child's
// peak resident set alone: the rise of that peak from the fork to the end of the load.
std::optional<ChildLoad> LoadInChild(const std::string &bytes) {
    // The stream is made before the fork, so its memory is not counted as growth of the load.
    Stream s = Stream::Memory(bytes);
    const pxltest::ChildResult child = pxltest::RunInChild([&] {
        rusage before{}, after{};
        // The peak before the load is the baseline. Since a peak does not fall, memory that the
        // load takes and frees again still shows in the difference.
        getrusage(RUSAGE_SELF, &before);
        Bitmap bmp;
        ChildLoad r;
        r.rc = Png().Load(s.get(), bmp.out());
        getrusage(RUSAGE_SELF, &after);
        // Linux gives ru_maxrss in KiB, the unit of growthKiB.
        r.growthKiB = after.ru_maxrss - before.ru_maxrss;
        return std::string(reinterpret_cast<const char *>(&r), sizeof r);
    });
    ChildLoad r;
    // A child that crashed or returned anything but one whole struct gives nullopt, so the copy
    // below does not read too few bytes.
    if (child.status != 0 || child.out.size() != sizeof r) return std::nullopt;
    std::memcpy(&r, child.out.data(), sizeof r);
    return r;
}

// Chunks that claim more than the handler's chunk cap (8 MiB), or more than the stream holds,
// take no memory of their size: libpng would otherwise allocate (and clear) the whole claimed
// length for sCAL and pCAL before finding the data missing.
TEST_F(PngEnv, OversizedAncillaryChunksTakeNoMemoryOfTheirSize) {
    // The smallest image, so that nearly all growth seen in the child comes from handling the
    // chunk and not from the pels.
    const std::string png = pngref::Encode(1, 1, 8, PNG_COLOR_TYPE_GRAY, {7});
    ASSERT_FALSE(png.empty());
    const std::string sig("\x89PNG\r\n\x1a\n", 8);
    std::string ihdr;
    PutBe32(ihdr, 1);
    PutBe32(ihdr, 1);
    ihdr += std::string{char(8), char(0), 0, 0, 0};
    const std::string head = sig + Chunk("IHDR", ihdr);
    // A zero byte has to be a string of its own: written inside a literal, it would end the text
    // when the literal is turned into a std::string.
    const std::string nul(1, '\0');
    // Above the 8 MiB cap and really present. Here the claim is true, so the chunk must be passed
    // over and the image behind it still loads, unlike the false claims, which end as truncated.
    const std::string big(9u << 20, '1');  // 9 MiB, present in the stream
    const struct {
        const char *what;
        std::string bytes;
        APIRET rc;
    } cases[] = {
        // 49 bytes: signature, IHDR, and an sCAL that claims almost 2 GiB of which 8 bytes follow.
        {"49-byte sCAL claim", head + ChunkClaiming("sCAL", 0x7FFFFFF0u, "\x01" "1" + nul + "1" + nul + "zzz").substr(0, 16),
         IFH_ERR_TRUNCATED},
        {"pCAL claim", head + ChunkClaiming("pCAL", 0x7FFFFF00u, "cal" + nul), IFH_ERR_TRUNCATED},
        {"unknown ancillary claim", head + ChunkClaiming("quXx", 0x7FFFFF00u, "x"), IFH_ERR_TRUNCATED},
        {"sCAL of 9 MiB in the stream", WithChunkAfterHeader(png, Chunk("sCAL", "\x01" + big + nul + "1")), NO_ERROR},
        {"pCAL of 9 MiB in the stream", WithChunkAfterHeader(png, Chunk("pCAL", "cal" + nul + big)), NO_ERROR},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // This compares pointers, not text: it is true only for the first element. The size shows
        // that the cut worked: 33 bytes of head, 4 length, 4 type and 8 data make 49.
        if (c.what == cases[0].what) {
            ASSERT_EQ(c.bytes.size(), 49u);
        }
        const std::optional<ChildLoad> r = LoadInChild(c.bytes);
        ASSERT_TRUE(r) << "the child process failed";
        EXPECT_EQ(r->rc, c.rc) << std::hex << r->rc;
        // A 1x1 bitmap, libpng's structures and the 64 KiB read buffer: well under 4 MiB.
        EXPECT_LT(r->growthKiB, 4096) << "the load took " << r->growthKiB << " KiB";
    }
}

TEST_F(PngEnv, ParametersOutsideTheirRangeAreRefused) {
    if (!pxltest::CorporaDir()) GTEST_SKIP() << "PngSuite not found beside the project";
    const std::string bytes = SuiteFile("basn2c08.png");
    Bitmap bmp;
    // Each call breaks one rule and leaves the other arguments valid, so the code returned can be
    // traced to that argument.
    EXPECT_EQ(LoadBytes(bytes, &bmp, 16), APIRET(IFH_ERR_BAD_PARAM));  // 16 bits is no load format
    EXPECT_EQ(LoadBytes(bytes, &bmp, 0, 1), APIRET(IFH_ERR_BAD_PARAM)); // a PNG holds one image
    BITMAPINFOHEADER2 info{};
    // cbFix tells the handler how large the caller's structure is and must be set before the call;
    // here it is right, so the refusal below is due to the image index 1.
    info.cbFix = sizeof info;
    Stream s = Stream::Memory(bytes);
    EXPECT_EQ(Png().Info(s.get(), &info, 1), APIRET(IFH_ERR_BAD_PARAM));
    // Now only the size is wrong: 8 bytes cannot hold the header.
    info.cbFix = 8;
    EXPECT_EQ(Png().Info(s.get(), &info), APIRET(IFH_ERR_BAD_PARAM));
    EXPECT_EQ(Png().Info(s.get(), nullptr), APIRET(IFH_ERR_NULL_POINTER));

    // The entry point is fetched and called directly so that the parameter block itself can be
    // null.
    auto load = Png().Entry<PFN_IfhLoadImage>("IfhLoadImage");
    ASSERT_NE(load, nullptr);
    EXPECT_EQ(load(nullptr), APIRET(IFH_ERR_NULL_POINTER));
    auto save = Png().Entry<PFN_IfhSaveImage>("IfhSaveImage");
    ASSERT_NE(save, nullptr);
    EXPECT_EQ(save(nullptr), APIRET(IFH_ERR_NULL_POINTER));
}

// ---- An image inside a larger stream ---------------------------------------------------

TEST_F(PngEnv, ImageAtOffset100LoadsAndLeavesTheStreamJustPastIt) {
    if (!pxltest::CorporaDir()) GTEST_SKIP() << "PngSuite not found beside the project";
    const std::string png = SuiteFile("basi2c08.png");
    // The filler before the image repeats the first byte of the PNG signature, so reading from the
    // start of the stream does not fail on the very first byte. The 5000 bytes behind it give the
    // handler something to read too far into.
    const std::string bytes = std::string(100, '\x89') + png + std::string(5000, 'z');
    Stream s = Stream::Memory(bytes);
    ASSERT_EQ(GsiSetPos(s.get(), 100, GSI_SEEK_BEGIN, nullptr), 0u);

    BITMAPINFOHEADER2 info;
    // Information is asked for first and must leave the position at 100, because the load that
    // follows starts from there without another seek.
    ASSERT_NO_FATAL_FAILURE(pxltest::ExpectInfoInPlace(Png(), s, 100, &info));

    Bitmap bmp;
    ASSERT_EQ(Png().Load(s.get(), bmp.out()), 0u);
    ULONG pos = 0;
    GsiQueryPos(s.get(), &pos);
    // A buffered reader takes in bytes beyond IEND, so the handler has to move the stream back to
    // the end of the image for whoever reads on.
    EXPECT_EQ(pos, 100u + png.size());
    Pixels px;
    ASSERT_TRUE(pxltest::ReadPixels(bmp.get(), &px));
    const auto ref = pngref::Decode(png);
    ASSERT_TRUE(ref);
    EXPECT_EQ(px.width, info.cx);
    // The file is RGB without transparency and loads as 24 bits, so there is no alpha to compare.
    EXPECT_EQ(FirstDifference(px, false, [&](uint32_t x, uint32_t y) { return pngref::Pel(*ref, x, y); }), "");
}

// ---- Properties -----------------------------------------------------------------------

TEST_F(PngEnv, CapsSaveOptionsAndImageCount) {
    // The handler's own properties are asked for with stream 0, as they do not depend on a file.
    ULONG caps = 0;
    ASSERT_EQ(Png().Prop(0, 1, IFH_PROP_CAPS, &caps, sizeof caps), 0u);
    EXPECT_EQ(caps, ULONG(IFH_CAP_LOAD | IFH_CAP_INFO | IFH_CAP_SAVE | IFH_CAP_PROP | IFH_CAP_PALETTE |
                          IFH_CAP_ALPHA));
    char text[256] = {0};
    ASSERT_EQ(Png().Prop(0, 1, IFH_PROP_SAVE_OPTIONS, text, sizeof text), 0u);
    // Machine-readable: name:target:type:description, separated by ";".
    EXPECT_EQ(std::string(text),
              "level:p1:int=1-10:zlib level 1-9, 6 when not given, 10 stores the data uncompressed;"
              "interlace:p2:flag=0x0001:Adam7 interlacing");
    // Four bytes cannot hold the text; the call must fail and not cut it short.
    EXPECT_EQ(Png().Prop(0, 1, IFH_PROP_SAVE_OPTIONS, text, 4), APIRET(IFH_ERR_BAD_PARAM));
    EXPECT_EQ(Png().Prop(0, 1, 99, text, sizeof text), APIRET(IFH_ERR_BAD_PARAM));
    EXPECT_EQ(Png().Prop(0, 1, IFH_PROP_CAPS, nullptr, 4), APIRET(IFH_ERR_NULL_POINTER));

    const std::string png = pngref::Encode(2, 2, 8, PNG_COLOR_TYPE_GRAY, {1, 2, 3, 4});
    Stream s = Stream::Memory(png);
    ULONG count = 0;
    // The image count is asked for through a stream, and the single image agrees with the refusal
    // of loadParam1 1 elsewhere in this file.
    ASSERT_EQ(Png().Prop(s.get(), 1, IFH_PROP_IMAGE_COUNT, &count, sizeof count), 0u);
    EXPECT_EQ(count, 1u);
}

TEST_F(PngEnv, CommentIsTheFirstCommentTextElseTheFirstText) {
    using pngref::TextChunk;
    // The compression value also selects the chunk type: tEXt, zTXt, or iTXt plain and compressed.
    const int none = PNG_TEXT_COMPRESSION_NONE, z = PNG_TEXT_COMPRESSION_zTXt,
              itxt = PNG_ITXT_COMPRESSION_NONE, itxtZ = PNG_ITXT_COMPRESSION_zTXt;
    // Long text of one letter packs into a small chunk, so the size after unpacking is far larger
    // than the size in the file.
    const std::string longText(70000, 'w');
    // The last field of a text puts it after the image data when true. A "Comment" there must
    // still win over an earlier "Title", so the search cannot stop at the first text or at IDAT.
    const struct {
        const char *what;
        std::vector<TextChunk> texts;
        std::string expected;
    } cases[] = {
        {"no text", {}, ""},
        {"only a title", {{"Title", "A title", none, false}}, "A title"},
        {"comment after the image data", {{"Title", "A title", none, false}, {"Comment", "late note", none, true}},
         "late note"},
        {"compressed comment", {{"Author", "me", z, false}, {"Comment", "squeezed words", z, false}}, "squeezed words"},
        {"international comment", {{"Comment", "gr\xC3\xBC\xC3\x9F" "e", itxt, false}}, "gr\xC3\xBC\xC3\x9F" "e"},
        {"compressed international", {{"Comment", longText, itxtZ, true}}, longText},
        {"first of two comments", {{"Comment", "one", none, false}, {"Comment", "two", none, true}}, "one"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string png = pngref::Encode(3, 2, 8, PNG_COLOR_TYPE_GRAY, {1, 2, 3, 4, 5, 6}, c.texts);
        ASSERT_FALSE(png.empty());
        Stream s = Stream::Memory(png);
        // Filled with question marks so that a missing NUL shows: the text would run on into them.
        // In the case without text the handler must still write the NUL to give an empty string.
        std::vector<char> text(100000, '?');
        ASSERT_EQ(Png().Prop(s.get(), 1, IFH_PROP_COMMENT, text.data(), text.size()), 0u);
        EXPECT_EQ(std::string(text.data()), c.expected);
        // Starts at 1 so that a query that sets nothing does not pass for position 0.
        ULONG pos = 1;
        GsiQueryPos(s.get(), &pos);
        EXPECT_EQ(pos, 0u);
        // The text and its NUL must fit.
        if (!c.expected.empty()) {
            // The buffer is one byte short: "one" needs 4 bytes and is offered 3. A handler that
            // forgot the NUL in its size check would accept this.
            EXPECT_EQ(Png().Prop(s.get(), 1, IFH_PROP_COMMENT, text.data(), c.expected.size()),
                      APIRET(IFH_ERR_BAD_PARAM));
        }
    }
}

TEST_F(PngEnv, CommentWithADamagedCrcIsPassedOver) {
    std::string png = pngref::Encode(1, 1, 8, PNG_COLOR_TYPE_GRAY, {7},
                                     {{"Comment", "damaged", PNG_TEXT_COMPRESSION_NONE, false},
                                      {"Comment", "intact", PNG_TEXT_COMPRESSION_NONE, true}});
    // An uncompressed text stands in the file as written, so it can be found and changed in place.
    const size_t at = png.find("damaged");
    ASSERT_NE(at, std::string::npos);
    // One changed letter keeps the length, so the chunk borders stay valid and only the checksum
    // fails. The second comment is behind the image data, so passing over the first must not end
    // the search.
    png[at] = 'D';  // the CRC no longer matches
    Stream s = Stream::Memory(png);
    char text[64] = {0};
    ASSERT_EQ(Png().Prop(s.get(), 1, IFH_PROP_COMMENT, text, sizeof text), 0u);
    EXPECT_STREQ(text, "intact");
}

// ---- Saving -------------------------------------------------------------------------------

std::vector<uint8_t> Pattern(uint32_t w, uint32_t h, uint32_t bits) {
    // The rows are made at full stride, so padding bytes get random values too; a save that let
    // them into the picture would show up in the round trip.
    const size_t stride = GpiRowBytes(w, bits);
    std::vector<uint8_t> rows(stride * h);
    uint32_t seed = 12345;
    for (auto &b : rows) {
        seed = seed * 1103515245 + 12345;
        b = uint8_t(seed >> 16);
    }
    return rows;
}

std::vector<RGB2> Palette(size_t n, bool grey) {
    std::vector<RGB2> p(n);
    for (size_t i = 0; i < n; ++i) {
        // Spreads the ramp evenly over 0 to 255: with 16 entries, entry 5 is 5 * 255 / 15 = 85.
        // The test for n > 1 avoids dividing by zero with a single entry.
        const auto v = BYTE(n > 1 ? i * 255 / (n - 1) : 0);
        // The coloured entries wrap at 256: entry 40 is red 24, green 215, blue 216. Green alone
        // keeps up to 256 entries distinct, so a wrong index shows as a wrong colour.
        p[i] = grey ? RGB2{v, v, v, 0} : RGB2{BYTE(i * 7), BYTE(255 - i), BYTE(i * 31), 0};
    }
    return p;
}

TEST_F(PngEnv, SavedBitmapsLoadBackWithTheSamePels) {
    const struct {
        const char *what;
        uint32_t bits;
        size_t colors;
        bool grey;
        // Grey ramps must be saved as grey and other palettes as PLTE, so the same bit count
        // appears with two expected colour types.
        int pngColorType;  // what the file holds
    } formats[] = {
        {"1-bit palette", 1, 2, false, PNG_COLOR_TYPE_PALETTE},
        {"1-bit black and white", 1, 2, true, PNG_COLOR_TYPE_GRAY},
        {"4-bit palette of 9", 4, 9, false, PNG_COLOR_TYPE_PALETTE},
        {"4-bit grey ramp", 4, 16, true, PNG_COLOR_TYPE_GRAY},
        {"8-bit palette", 8, 256, false, PNG_COLOR_TYPE_PALETTE},
        {"8-bit grey ramp", 8, 256, true, PNG_COLOR_TYPE_GRAY},
        {"24-bit", 24, 0, false, PNG_COLOR_TYPE_RGB},
        {"32-bit", 32, 0, false, PNG_COLOR_TYPE_RGB_ALPHA},
    };
    const struct {
        USHORT level;
        ULONG flags;
    } options[] = {{0, 0}, {1, IFH_SAVE_INTERLACED}, {9, 0}, {IFH_PNG_STORE, IFH_SAVE_INTERLACED}};
    // At 37 pels the 1-bit and 4-bit rows end inside a byte, and neither side fits the 8 x 8
    // blocks of Adam7.
    const uint32_t w = 37, h = 23;
    for (const auto &f : formats) {
        const std::vector<RGB2> palette = Palette(f.colors, f.grey);
        std::vector<uint8_t> rows = Pattern(w, h, f.bits);
        // Both halves of a byte are reduced on their own: 0xAF holds 10 and 15, which become 1 and
        // 6, so 0x16. The other indexed formats have a colour for every possible index and need no
        // change.
        if (f.bits == 4 && f.colors == 9)  // indices within the palette
            for (auto &b : rows) b = uint8_t(((b >> 4) % 9) << 4 | ((b & 15) % 9));
        Bitmap original = pxltest::MakeBitmap(w, h, f.bits, rows, palette);
        ASSERT_TRUE(original) << f.what;
        Pixels want;
        // Read once before the saves, so each option is compared with the same pels.
        ASSERT_TRUE(pxltest::ReadPixels(original.get(), &want));
        for (const auto &o : options) {
            SCOPED_TRACE(std::string(f.what) + ", level " + std::to_string(o.level) + ", flags " +
                         std::to_string(o.flags));
            Stream out = Stream::Growable();
            ASSERT_EQ(Png().Save(out.get(), original.get(), o.level, o.flags), 0u);
            const std::string file = out.Contents();
            ASSERT_GT(file.size(), 33u);
            // The colour type follows the depth byte at 24; compression is at 26, filter at 27 and
            // interlace at 28, the last byte of the IHDR data.
            EXPECT_EQ(uint8_t(file[25]), f.pngColorType);                    // IHDR colour type
            EXPECT_EQ(uint8_t(file[28]), (o.flags & IFH_SAVE_INTERLACED) ? 1 : 0);  // interlace

            Bitmap back;
            ASSERT_EQ(LoadBytes(file, &back), 0u);
            EXPECT_EQ(back.Header().cBitCount, f.bits);
            if (f.bits <= 8) {
                // The number of entries counts as well: the palette of 9 must come back with 9
                // colours and not be filled up to 16.
                EXPECT_TRUE(SameColors(pxltest::BitmapColors(back), palette));
            }
            Pixels got;
            ASSERT_TRUE(pxltest::ReadPixels(back.get(), &got));
            EXPECT_EQ(FirstDifference(got, f.bits == 32, [&](uint32_t x, uint32_t y) {
                          const uint8_t *p = want.At(x, y);
                          // ReadPixels keeps blue, green, red, alpha, the order in which Bgra is
                          // filled here.
                          return pngref::Bgra{p[0], p[1], p[2], p[3]};
                      }),
                      "");
        }
    }
}

TEST_F(PngEnv, HigherLevelsCompressMoreAndStoreDoesNot) {
    const uint32_t w = 200, h = 100;
    // A row is 200 * 3 = 600 bytes, a multiple of 4, so the rows need no padding and can be filled
    // as one run.
    std::vector<uint8_t> rows(size_t(w) * 3 * h);
    // i / 3 is the pel, % 200 its column, and / 4 gives groups of four equal grey pels: i = 1215
    // is pel 405, column 5, value 1. Such regular data leaves the compressor much to gain.
    for (size_t i = 0; i < rows.size(); ++i) rows[i] = uint8_t((i / 3) % 200 / 4);
    Bitmap bmp = pxltest::MakeBitmap(w, h, 24, rows);
    ASSERT_TRUE(bmp);
    size_t sizes[3];
    const USHORT levels[3] = {IFH_PNG_STORE, 1, 9};
    for (int i = 0; i < 3; ++i) {
        Stream out = Stream::Growable();
        ASSERT_EQ(Png().Save(out.get(), bmp.get(), levels[i], 0), 0u);
        sizes[i] = out.Contents().size();
    }
    // Stored data is larger than the 60,000 bytes of pels, because filter bytes and chunk headers
    // come on top.
    EXPECT_GT(sizes[0], size_t(w) * 3 * h) << "stored data is not compressed";
    EXPECT_LT(sizes[1], sizes[0]);
    // Equality is allowed, since a higher level searches longer but need not find anything
    // shorter.
    EXPECT_LE(sizes[2], sizes[1]);
}

TEST_F(PngEnv, SaveRefusesBadLevelsAndHandlesThatAreNoBitmap) {
    Bitmap bmp = pxltest::MakeBitmap(4, 4, 24, std::vector<uint8_t>(64, 9));
    ASSERT_TRUE(bmp);
    Stream out = Stream::Growable();
    // 11 is the first value past the range 1 to 10 that the save options announce.
    EXPECT_EQ(Png().Save(out.get(), bmp.get(), 11, 0), APIRET(IFH_ERR_BAD_PARAM));
    EXPECT_EQ(Png().Save(out.get(), 0xDEAD, 0, 0), APIRET(IFH_ERR_BITMAP));
    // Checked after both calls: a refused save must not have written even the signature.
    EXPECT_TRUE(out.Contents().empty());
}

TEST_F(PngEnv, SaveToAStreamThatCannotBeWrittenIsAnIoError) {
    Bitmap bmp = pxltest::MakeBitmap(64, 64, 24, Pattern(64, 64, 24));
    ASSERT_TRUE(bmp);
    const std::string data(16, 'r');
    // The memory stream is only for reading, so the bitmap and the options are valid and the error
    // can come only from writing.
    Stream readOnly = Stream::Memory(data);
    EXPECT_EQ(Png().Save(readOnly.get(), bmp.get(), 0, 0), APIRET(IFH_ERR_IO));
}

}  // namespace
