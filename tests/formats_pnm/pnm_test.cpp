// pxlpnm.dll: every Netpbm file of the corpora against the PNG it was made from, the natural
// formats, deep loads, headers built here (comments, several images, damage of every kind),
// the properties, and saves read back.
#include "handler_harness.h"
#include "testsupport.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>

namespace {

using pxltest::Bitmap;
using pxltest::BuiltHandler;
using pxltest::Stream;

const pxltest::HandlerLib &Pnm() { return BuiltHandler("pxlpnm.dll"); }
const pxltest::HandlerLib &Png() { return BuiltHandler("pxlpng.dll"); }

// An empty string stands for a corpus folder that was not found. The tests check for it and skip
// themselves, or fall back to bytes written in the test, so a machine without the corpora still
// gets a clean run.
std::string Corpus(const std::string &name) {
    const auto dir = pxltest::CorpusDir("pnm/generated");
    return dir.empty() ? std::string() : pxltest::ReadFile(dir / name);
}
std::string PngSuite(const std::string &name) {
    const auto dir = pxltest::CorpusDir("pngsuite");
    return dir.empty() ? std::string() : pxltest::ReadFile(dir / name);
}

// The stored samples of a bitmap converted to `bits` (32: 8-bit BGRA, 64: 16-bit BGRA) by the
// engine, rows from the top.
std::vector<uint16_t> SamplesAt(const Bitmap &bmp, uint32_t bits) {
    const BITMAPINFOHEADER2 h = bmp.Header();
    BITMAPINFOHEADER2 want{};
    want.cbFix = sizeof want;
    want.cx = h.cx;
    want.cy = h.cy;
    want.cPlanes = 1;
    want.cBitCount = static_cast<USHORT>(bits);
    // Letting the engine convert both pictures to one depth means bitmaps of unlike formats, say a
    // palette one and a 24-bit one, can be compared sample by sample.
    Bitmap copy(PxlCopyBitmap(bmp.get(), &want, PXL_COPY_CONVERT));
    std::vector<uint16_t> out;
    PBYTE data = nullptr;
    ULONG size = 0;
    // A failed conversion gives an empty vector, which MaxDifference reports as a huge difference,
    // so the failure can't pass for a match there.
    if (!copy || !GpiQueryBitmapPointer(copy.get(), &data, &size)) return out;
    const size_t stride = GpiRowBytes(h.cx, bits);
    for (uint32_t y = 0; y < h.cy; ++y) {
        // The bitmap's rows are stored bottom up: with cy = 2, y = 0 reads from data + stride and
        // y = 1 from data. The stride comes from GpiRowBytes, not from cx * bytes, so that row
        // padding is stepped over.
        const uint8_t *row = data + (h.cy - 1 - y) * stride;
        // Four samples a pel, in the order blue, green, red, alpha. At 64 bits each is two bytes
        // with the low one first, so 0x34 0x12 gives 0x1234.
        for (uint32_t i = 0; i < h.cx * 4; ++i) out.push_back(bits == 64 ? row[2 * i] | row[2 * i + 1] << 8 : row[i]);
    }
    return out;
}

int MaxDifference(const std::vector<uint16_t> &a, const std::vector<uint16_t> &b) {
    // 1 << 20 is above the largest difference two 16-bit samples can have (65535), so pictures of
    // unlike size fail at any tolerance in the table. Two empty vectors count as a failure too, or
    // two failed conversions would look like a perfect match.
    if (a.size() != b.size() || a.empty()) return 1 << 20;
    int worst = 0;
    for (size_t i = 0; i < a.size(); ++i) worst = std::max(worst, std::abs(int(a[i]) - int(b[i])));
    return worst;
}

struct CorpusCase {
    const char *pnm;
    const char *png;        // the PNG it was made from
    uint32_t naturalBits;   // what a load gives unasked
    uint32_t compareBits;   // 32 or 64: the depth both are compared at
    // Half a step of the smaller maxval is the most that rounding can lose. Maxval 15 puts its
    // levels 17 apart in 8-bit units, so the error reaches 8.5 and 9 is allowed; maxval 4095 puts
    // them about 16 apart in 16-bit units, so about 8.
    int tolerance;          // in the compared samples' units
};

class PnmCorpus : public ::testing::TestWithParam<CorpusCase> {};

// Three looks at one file: a load with no depth asked, the header information, which must announce
// that same depth and width without a load, and a load at the compare depth, set against the PNG
// handler's load of the source picture.
TEST_P(PnmCorpus, LoadsAsItsPngSource) {
    const CorpusCase &c = GetParam();
    const std::string pnm = Corpus(c.pnm), png = PngSuite(c.png);
    if (pnm.empty() || png.empty()) GTEST_SKIP() << "the corpora are not here";
    Bitmap natural, ours, reference;
    ASSERT_EQ(Pnm().LoadBytes(pnm, &natural), NO_ERROR);
    EXPECT_EQ(natural.Header().cBitCount, c.naturalBits);
    BITMAPINFOHEADER2 info;
    ASSERT_EQ(Pnm().InfoBytes(pnm, &info), NO_ERROR);
    EXPECT_EQ(info.cBitCount, c.naturalBits);
    EXPECT_EQ(info.cx, natural.Header().cx);
    // The arguments after the bitmap are the image index and the depth wanted. Asking both
    // handlers for the same depth leaves the widening of samples to them, so the comparison also
    // covers how maxval is scaled.
    ASSERT_EQ(Pnm().LoadBytes(pnm, &ours, 0, static_cast<USHORT>(c.compareBits)), NO_ERROR);
    EXPECT_EQ(ours.Header().cBitCount, c.compareBits);
    ASSERT_EQ(Png().LoadBytes(png, &reference, 0, static_cast<USHORT>(c.compareBits)), NO_ERROR);
    EXPECT_LE(MaxDifference(SamplesAt(ours, c.compareBits), SamplesAt(reference, c.compareBits)), c.tolerance);
}

// The file's encoding varies while the PNG often stays the same, so a failure in just one row
// points at that encoding. Files with 16-bit or float samples have a natural depth of 8, 24 or 32
// bits, and only the 64-bit comparison shows whether the low bytes survive.
INSTANTIATE_TEST_SUITE_P(
    Generated, PnmCorpus,
    ::testing::Values(
        CorpusCase{"p1-basn0g01.pbm", "basn0g01.png", 1, 32, 0},
        CorpusCase{"p4-basn0g01.pbm", "basn0g01.png", 1, 32, 0},
        CorpusCase{"p2-basn0g08.pgm", "basn0g08.png", 8, 32, 0},
        CorpusCase{"p5-basn0g08.pgm", "basn0g08.png", 8, 32, 0},
        CorpusCase{"p5-maxval1-basn0g01.pgm", "basn0g01.png", 8, 32, 0},
        CorpusCase{"p3-basn2c08.ppm", "basn2c08.png", 24, 32, 0},
        CorpusCase{"p6-basn2c08.ppm", "basn2c08.png", 24, 32, 0},
        CorpusCase{"p6-basn3p08.ppm", "basn3p08.png", 24, 32, 0},
        // pamdepth rounds to the smaller maxval: one step of it.
        CorpusCase{"p6-maxval15-basn2c08.ppm", "basn2c08.png", 24, 32, 9},
        CorpusCase{"p6-maxval1000-basn2c08.ppm", "basn2c08.png", 24, 32, 1},
        CorpusCase{"p5-maxval4095-basn0g16.pgm", "basn0g16.png", 8, 64, 9},
        // 16-bit samples come through whole at 64 bits.
        CorpusCase{"p2-16bit-basn0g16.pgm", "basn0g16.png", 8, 64, 0},
        CorpusCase{"p5-16bit-basn0g16.pgm", "basn0g16.png", 8, 64, 0},
        CorpusCase{"p3-16bit-basn2c16.ppm", "basn2c16.png", 24, 64, 0},
        CorpusCase{"p6-16bit-basn2c16.ppm", "basn2c16.png", 24, 64, 0},
        CorpusCase{"pam-blackandwhite-basn0g01.pam", "basn0g01.png", 1, 32, 0},
        CorpusCase{"pam-grayscale-basn0g08.pam", "basn0g08.png", 8, 32, 0},
        CorpusCase{"pam-rgb-basn2c08.pam", "basn2c08.png", 24, 32, 0},
        CorpusCase{"pam-grayscale_alpha-basn4a08.pam", "basn4a08.png", 32, 32, 0},
        CorpusCase{"pam-rgb_alpha-basn6a08.pam", "basn6a08.png", 32, 32, 0},
        CorpusCase{"pam-grayscale_alpha-16bit-basn4a16.pam", "basn4a16.png", 32, 64, 0},
        CorpusCase{"pam-rgb_alpha-16bit-basn6a16.pam", "basn6a16.png", 32, 64, 0},
        CorpusCase{"pfm-color-le-basn2c16.pfm", "basn2c16.png", 24, 64, 0},
        CorpusCase{"pfm-color-be-basn2c16.pfm", "basn2c16.png", 24, 64, 0},
        CorpusCase{"pfm-gray-le-basn0g16.pfm", "basn0g16.png", 8, 64, 0}),
    [](const ::testing::TestParamInfo<CorpusCase> &p) {
        // GoogleTest takes only letters, digits and underscores in a parameter's name, and the
        // names must differ. "p1-basn0g01.pbm" becomes "p1_basn0g01_pbm"; keeping the extension
        // and the prefix keeps the rows apart.
        std::string name = p.param.pnm;
        for (char &ch : name)
            if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
        return name;
    });

TEST(Pnm, SeveralImagesInOneStreamAreIndexedAndCounted) {
    const std::string both = Corpus("p6-multi-image-basn2c08-then-basn3p08.ppm");
    if (both.empty()) GTEST_SKIP() << "the corpora are not here";
    Stream s = Stream::Memory(both);
    ULONG count = 0;
    // The count is asked of the stream before anything is loaded, so the handler has to find the
    // end of the first image by itself to see the second.
    ASSERT_EQ(Pnm().Prop(s.get(), 1, IFH_PROP_IMAGE_COUNT, &count, sizeof count), NO_ERROR);
    EXPECT_EQ(count, 2u);
    for (USHORT i = 0; i < 2; ++i) {
        Bitmap ours, reference;
        ASSERT_EQ(Pnm().LoadBytes(both, &ours, i), NO_ERROR) << i;
        ASSERT_EQ(Png().LoadBytes(PngSuite(i ? "basn3p08.png" : "basn2c08.png"), &reference, 0, 32), NO_ERROR);
        EXPECT_EQ(MaxDifference(SamplesAt(ours, 32), SamplesAt(reference, 32)), 0) << i;
    }
    Bitmap past;
    // Indexes start at 0, so with two images index 2 is the first one past the end. It is the
    // caller's mistake, hence a parameter error and not a code for a damaged file.
    EXPECT_EQ(Pnm().LoadBytes(both, &past, 2), IFH_ERR_BAD_PARAM);
    // A load leaves the stream after its image: the next load reads the second one.
    Stream seq = Stream::Memory(both);
    Bitmap first, second;
    ASSERT_EQ(Pnm().Load(seq.get(), first.out()), NO_ERROR);
    ULONG pos = 0;
    GsiQueryPos(seq.get(), &pos);
    // Both images have the same header length and the same size, so the first one ends exactly
    // half way through the file. A handler that read ahead and did not seek back would leave the
    // position further on.
    EXPECT_EQ(pos, both.size() / 2);
    ASSERT_EQ(Pnm().Load(seq.get(), second.out()), NO_ERROR);
    // Only a difference is asked for here, which shows that the second load did not start again at
    // the first image; the loop above has already compared each image with its source.
    EXPECT_NE(SamplesAt(first, 32), SamplesAt(second, 32));
}

TEST(Pnm, DeepSamplesAreExactAndNarrowedAsTheEngineRounds) {
    // A 2x1 graymap with maxval 65535: 0x1234 and 0xFEDC.
    const std::string pgm = std::string("P5\n2 1\n65535\n") + "\x12\x34\xFE\xDC";
    Bitmap deep, natural;
    // At 48 bits a pel is three 16-bit samples, six bytes, so the second pel begins at data[6].
    // The file has the high byte first and the bitmap the low byte first, so the checks below also
    // prove the swap.
    ASSERT_EQ(Pnm().LoadBytes(pgm, &deep, 0, 48), NO_ERROR);
    ASSERT_EQ(deep.Header().cBitCount, 48);
    PBYTE data = nullptr;
    ULONG size = 0;
    ASSERT_TRUE(GpiQueryBitmapPointer(deep.get(), &data, &size));
    EXPECT_EQ(data[0] | data[1] << 8, 0x1234);
    EXPECT_EQ(data[6] | data[7] << 8, 0xFEDC);
    ASSERT_EQ(Pnm().LoadBytes(pgm, &natural), NO_ERROR);
    ASSERT_EQ(natural.Header().cBitCount, 8);
    ASSERT_TRUE(GpiQueryBitmapPointer(natural.get(), &data, &size));
    // Adding half the divisor rounds to the nearest level: 0x1234 is 4660 and gives 18, 0xFEDC is
    // 65244 and gives 254.
    EXPECT_EQ(data[0], (0x1234 * 255 + 32767) / 65535);
    EXPECT_EQ(data[1], (0xFEDC * 255 + 32767) / 65535);
    // maxval 1000: 500 is half way, 1000 is full.
    Bitmap scaled;
    // The two samples are 0x01F4 = 500 and 0x03E8 = 1000. A maxval above 255 takes two bytes a
    // sample even though it is far from 65535.
    ASSERT_EQ(Pnm().LoadBytes(std::string("P5\n2 1\n1000\n") + std::string("\x01\xF4\x03\xE8", 4), &scaled, 0, 48),
              NO_ERROR);
    ASSERT_TRUE(GpiQueryBitmapPointer(scaled.get(), &data, &size));
    // (500 * 65535 + 500) / 1000 is 32768: the exact half, 32767.5, is rounded up. Full scale must
    // come out as exactly 65535.
    EXPECT_EQ(data[0] | data[1] << 8, (500 * 65535 + 500) / 1000);
    EXPECT_EQ(data[6] | data[7] << 8, 65535);
}

TEST(Pnm, AlphaIsCompositedOverWhiteAtTwentyFourBits) {
    // One grey pel (0) with alpha 0: white at 24 bits, transparent black at 32.
    const std::string pam = "P7\nWIDTH 1\nHEIGHT 1\nDEPTH 2\nMAXVAL 255\nTUPLTYPE GRAYSCALE_ALPHA\nENDHDR\n" +
                            std::string("\0\0", 2);
    // The pel's two zero bytes are added with an explicit length, since a plain C string would end
    // at the first of them and leave the file without samples.
    Bitmap b24, b32;
    ASSERT_EQ(Pnm().LoadBytes(pam, &b24, 0, 24), NO_ERROR);
    ASSERT_EQ(Pnm().LoadBytes(pam, &b32), NO_ERROR);
    // With alpha 0 nothing of the grey is left and the white behind it shows. The last 255 is the
    // opaque alpha given to a bitmap that has none.
    EXPECT_EQ(SamplesAt(b24, 32), (std::vector<uint16_t>{255, 255, 255, 255}));
    EXPECT_EQ(SamplesAt(b32, 32), (std::vector<uint16_t>{0, 0, 0, 0}));
}

TEST(Pnm, CommentsBecomeTheCommentAndTravelBack) {
    const std::string ppm = std::string("P6\n# made by hand\n#second line\n1 1\n255\n") + "\x01\x02\x03";
    Stream s = Stream::Memory(ppm);
    char text[64] = {};
    ASSERT_EQ(Pnm().Prop(s.get(), 1, IFH_PROP_COMMENT, text, sizeof text), NO_ERROR);
    // One space after the # is dropped if there is one, so both ways of writing a comment give the
    // same kind of text. Lines are joined by a newline, with none after the last.
    EXPECT_STREQ(text, "made by hand\nsecond line");
    Bitmap bmp;
    ASSERT_EQ(Pnm().LoadBytes(ppm, &bmp), NO_ERROR);
    char blob[64] = {};
    // 24 is 12 for "made by hand", 1 for the newline and 11 for "second line"; a closing zero byte
    // is not counted.
    EXPECT_EQ(GpiQueryBitmapMeta(bmp.get(), GPI_META_COMMENT, reinterpret_cast<PBYTE>(blob), sizeof blob), 24);
    Stream out = Stream::Growable("again.ppm");
    ASSERT_EQ(Pnm().Save(out.get(), bmp.get()), NO_ERROR);
    // The comment is written again as one line per line of text, each after "# ". The second line
    // therefore comes back with a space it did not have in the source file, and the output is not
    // a byte copy of the input.
    EXPECT_EQ(out.Contents(), std::string("P6\n# made by hand\n# second line\n1 1\n255\n") + "\x01\x02\x03");
    Stream stripped = Stream::Growable("again.ppm");
    // The bitmap still carries its comment; the flag alone keeps it out of the file.
    ASSERT_EQ(Pnm().Save(stripped.get(), bmp.get(), 0, IFH_SAVE_STRIP), NO_ERROR);
    EXPECT_EQ(stripped.Contents(), std::string("P6\n1 1\n255\n") + "\x01\x02\x03");
}

TEST(Pnm, FileInformationTellsWhatIsStored) {
    struct Case {
        std::string file;
        ULONG bits, samples, space, format, alpha;
        const char *compression;
    };
    // The bits are those maxval needs, not those the file spends: maxval 15 counts as 4 bits even
    // when written as text. Compression tells the text form, "plain", from the binary one, "none".
    const Case cases[] = {
        {"P5\n1 1\n65535\n\0\0", 16, 1, IFH_CS_GREY, IFH_SAMPLE_UINT, 0, "none"},
        {"P3\n1 1\n15\n1 2 3\n", 4, 3, IFH_CS_RGB, IFH_SAMPLE_UINT, 0, "plain"},
        {"P7\nWIDTH 1\nHEIGHT 1\nDEPTH 4\nMAXVAL 255\nTUPLTYPE RGB_ALPHA\nENDHDR\n\1\2\3\4", 8, 4, IFH_CS_RGB,
         IFH_SAMPLE_UINT, 1, "none"},
        {std::string("Pf\n1 1\n-1.0\n\0\0\0\0", 16), 32, 1, IFH_CS_GREY, IFH_SAMPLE_FLOAT, 0, "none"},
        {"P4\n8 1\n\xff", 1, 1, IFH_CS_GREY, IFH_SAMPLE_UINT, 0, "none"},
    };
    for (const Case &c : cases) {
        Stream s = Stream::Memory(c.file);
        IFHFILEINFO info{};
        // The structure states its own size before the call; the other members start at zero, so a
        // value the handler did not fill in can't pass by chance unless zero is expected.
        info.cbFix = sizeof info;
        ASSERT_EQ(Pnm().Prop(s.get(), 1, IFH_PROP_FILE_INFO, &info, sizeof info), NO_ERROR) << c.file;
        EXPECT_EQ(info.ulBitsPerSample, c.bits) << c.file;
        EXPECT_EQ(info.ulSamples, c.samples) << c.file;
        EXPECT_EQ(info.ulColorSpace, c.space) << c.file;
        EXPECT_EQ(info.ulSampleFormat, c.format) << c.file;
        EXPECT_EQ(info.fAlpha, c.alpha) << c.file;
        EXPECT_EQ(info.ulImages, 1u) << c.file;
        EXPECT_STREQ(info.szCompression, c.compression) << c.file;
    }
}

TEST(Pnm, BadInputGetsItsCode) {
    // What a load returns, and what info returns (it reads no samples, so damage past the
    // header is the load's alone).
    struct Case {
        std::string bytes;
        APIRET load, info;
    };
    const APIRET ok = NO_ERROR;
    // The magic must be a known one followed by white space, else the file is declined as another
    // format. From there on a broken header is corrupt or truncated for both calls. 100000 by
    // 100000 RGB pels would need 30 GB, so even info refuses them. Sample damage leaves info at
    // ok: in the maxval 15 case the byte 0x10 is 16, one too many.
    const Case cases[] = {
        {"BM not ours", PXL_ERR_UNKNOWN_FORMAT, PXL_ERR_UNKNOWN_FORMAT},
        {"P8\n1 1\n255\n", PXL_ERR_UNKNOWN_FORMAT, PXL_ERR_UNKNOWN_FORMAT},
        {"P6x1 1 255 ", PXL_ERR_UNKNOWN_FORMAT, PXL_ERR_UNKNOWN_FORMAT},
        {"P6", PXL_ERR_UNKNOWN_FORMAT, PXL_ERR_UNKNOWN_FORMAT},
        {"P6\n0 1\n255\n", IFH_ERR_CORRUPT, IFH_ERR_CORRUPT},
        {"P6\n1 1\n0\n", IFH_ERR_CORRUPT, IFH_ERR_CORRUPT},
        {"P6\n1 1\n65536\n", IFH_ERR_CORRUPT, IFH_ERR_CORRUPT},
        {"P6\n12345678901 1\n255\n", IFH_ERR_CORRUPT, IFH_ERR_CORRUPT},
        {"P6\n1 1\n255x", IFH_ERR_CORRUPT, IFH_ERR_CORRUPT},
        {"P6\n100000 100000\n255\n", IFH_ERR_TOO_LARGE, IFH_ERR_TOO_LARGE},
        {"P6\n2 2\n255\n\1\2\3", IFH_ERR_TRUNCATED, ok},
        {"P6\n2 2", IFH_ERR_TRUNCATED, IFH_ERR_TRUNCATED},
        {"P5\n1 1\n15\n\x10", IFH_ERR_CORRUPT, ok},  // a sample above maxval
        {"P2\n1 1\n255\n256\n", IFH_ERR_CORRUPT, ok},
        {"P3\n1 1\n255\n1 2 x\n", IFH_ERR_CORRUPT, ok},
        {"P1\n2 1\n1", IFH_ERR_TRUNCATED, ok},
        {"P7\nWIDTH 1\nHEIGHT 1\nDEPTH 5\nMAXVAL 255\nENDHDR\n\1\2\3\4\5", IFH_ERR_UNSUPPORTED, IFH_ERR_UNSUPPORTED},
        {"P7\nWIDTH 1\nENDHDR\n", IFH_ERR_CORRUPT, IFH_ERR_CORRUPT},
        {"P7\nWIDTH 1\nHEIGHT 1\nDEPTH 1\nMAXVAL 255\nCOLOUR red\nENDHDR\n\1", IFH_ERR_CORRUPT, IFH_ERR_CORRUPT},
        {"P7\nWIDTH 1\nHEIGHT 1\nDEPTH 1\nMAXVAL 2\nTUPLTYPE BLACKANDWHITE\nENDHDR\n\1", IFH_ERR_CORRUPT,
         IFH_ERR_CORRUPT},
        {"PF\n1 1\nnan\n", IFH_ERR_CORRUPT, IFH_ERR_CORRUPT},
        {"PF\n1 1\n0\n", IFH_ERR_CORRUPT, IFH_ERR_CORRUPT},
        {std::string("PF\n1 1\n-1.0\n\0\0", 14), IFH_ERR_TRUNCATED, ok},
        // A header that never ends: refused after its limit, not read to the end of memory.
        {"P6\n#" + std::string(2 << 20, 'c'), IFH_ERR_CORRUPT, IFH_ERR_CORRUPT},
    };
    for (const Case &c : cases) {
        Bitmap bmp;
        // Messages show 40 bytes at most, since the last case is a 2 MiB comment.
        EXPECT_EQ(Pnm().LoadBytes(c.bytes, &bmp), c.load) << c.bytes.substr(0, 40);
        // A failed load must hand out no bitmap, not even a partly filled one.
        EXPECT_FALSE(bmp) << c.bytes.substr(0, 40);
        BITMAPINFOHEADER2 info;
        EXPECT_EQ(Pnm().InfoBytes(c.bytes, &info), c.info) << c.bytes.substr(0, 40);
    }
    // Float samples outside 0..1 and NaN are clamped.
    const float f[3] = {-2.0f, 7.5f, std::nanf("")};
    // The negative scale says the floats are stored low byte first, which is how the next line
    // copies them from memory, so this relies on a little-endian machine.
    std::string pfm = "PF\n1 1\n-1\n";
    pfm.append(reinterpret_cast<const char *>(f), sizeof f);
    Bitmap clamped;
    ASSERT_EQ(Pnm().LoadBytes(pfm, &clamped), NO_ERROR);
    // The floats are red, green, blue: -2 becomes 0, 7.5 becomes 255 and NaN becomes 0. In BGRA
    // order, with an opaque alpha, that is 0, 255, 0, 255.
    EXPECT_EQ(SamplesAt(clamped, 32), (std::vector<uint16_t>{0, 255, 0, 255}));
}

TEST(Pnm, SavesPpmPgmAndPamAndReadsThemBack) {
    // A 3x2 picture: a grey palette at 8 bits, colours at 24, alpha at 32, deep at 64.
    const std::vector<uint8_t> indices = {0, 128, 255, 255, 128, 0};
    std::vector<RGB2> greys(256);
    for (int i = 0; i < 256; ++i) greys[i] = RGB2{BYTE(i), BYTE(i), BYTE(i), 0};
    std::vector<uint8_t> bgra;
    // Pel i is blue 10i, green 20i, red 40i, alpha 50i. The last, i = 5, is 50, 100, 200, 250, so
    // nothing wraps at 255 and the four channels differ in every pel but the first.
    for (int i = 0; i < 6; ++i) bgra.insert(bgra.end(), {uint8_t(10 * i), uint8_t(20 * i), uint8_t(40 * i), uint8_t(50 * i)});
    struct Case {
        Bitmap bitmap;
        const char *name;
        USHORT param1;
        ULONG param2;
        const char *magic;
    };
    // With param1 at 0 the stream's name decides, and a name without a telling extension leaves it
    // to the picture: grey gives P5, 32 bits give P7. A param1 of 2 or 3 forces PGM or PAM, even
    // against the extension, as "x.pgm" with 3 shows. 0x0100 in param2 asks for the text form,
    // turning P5 into P2 and P6 into P3.
    Case cases[] = {
        {pxltest::MakeBitmap(3, 2, 8, indices, greys), "grey.pnm", 0, 0, "P5\n"},
        {pxltest::MakeBitmap(3, 2, 8, indices, greys), "grey.ppm", 0, 0, "P6\n"},
        {pxltest::MakeBitmap(3, 2, 8, indices, greys), "x", 0, 0x0100, "P2\n"},
        {pxltest::MakeBitmap(3, 2, 32, bgra), "alpha", 0, 0, "P7\n"},
        {pxltest::MakeBitmap(3, 2, 32, bgra), "alpha.ppm", 0, 0x0100, "P3\n"},
        {pxltest::MakeBitmap(3, 2, 32, bgra), "x", 2, 0, "P5\n"},
        {pxltest::MakeBitmap(3, 2, 32, bgra), "x.pgm", 3, 0, "P7\n"},
    };
    for (Case &c : cases) {
        Stream out = Stream::Growable(c.name);
        ASSERT_EQ(Pnm().Save(out.get(), c.bitmap.get(), c.param1, c.param2), NO_ERROR) << c.name;
        const std::string file = out.Contents();
        EXPECT_EQ(file.substr(0, 3), c.magic) << c.name;
        Bitmap back;
        ASSERT_EQ(Pnm().LoadBytes(file, &back), NO_ERROR) << c.name << ": " << file.substr(0, 40);
        EXPECT_EQ(back.Header().cx, 3u);
        const bool grey = std::string(c.magic) == "P5\n" || std::string(c.magic) == "P2\n";
        const bool keepsAlpha = std::string(c.magic) == "P7\n" && c.bitmap.Header().cBitCount == 32;
        auto want = SamplesAt(c.bitmap, 32), got = SamplesAt(back, 32);
        ASSERT_EQ(want.size(), got.size());
        for (size_t i = 0; i < want.size(); i += 4) {
            if (grey) {  // luma of the colours
                // Integer luma with 500 added for rounding. The last coloured pel, red 200, green
                // 100, blue 50, gives 124700 / 1000 = 124. One level of slack is left for a
                // handler that rounds differently.
                const int y = (299 * want[i + 2] + 587 * want[i + 1] + 114 * want[i] + 500) / 1000;
                EXPECT_NEAR(got[i], y, 1) << c.name << " pel " << i / 4;
            } else {
                // The colours must be equal even where alpha is lost: a PPM gets the stored
                // colours as they are, not blended with a background.
                for (int k = 0; k < 3; ++k) EXPECT_EQ(got[i + k], want[i + k]) << c.name << " pel " << i / 4;
            }
            // Only a PAM made from a 32-bit bitmap can bring alpha back; otherwise the load gives
            // 255.
            EXPECT_EQ(got[i + 3], keepsAlpha ? want[i + 3] : 255) << c.name;
        }
    }
    // Deep bitmaps keep 16 bits: saved with maxval 65535 and loaded at 64 bits again.
    Bitmap source;
    // Without the corpus a single 16-bit RGBA pel stands in, so this part runs anyway. Its length,
    // 56, is a 48-byte header and 8 bytes of samples.
    ASSERT_EQ(Pnm().LoadBytes(Corpus("pam-rgb_alpha-16bit-basn6a16.pam").empty()
                                  ? std::string("P7\nWIDTH 1\nHEIGHT 1\nDEPTH 4\nMAXVAL 65535\nENDHDR\n\x12\x34\x56\x78\x9a\xbc\xde\xf0", 56)
                                  : Corpus("pam-rgb_alpha-16bit-basn6a16.pam"),
                              &source, 0, 64),
              NO_ERROR);
    Stream out = Stream::Growable("deep.pam");
    ASSERT_EQ(Pnm().Save(out.get(), source.get()), NO_ERROR);
    // The header must carry the full maxval; with 255 there the low bytes would be lost, and the
    // exact comparison below would fail for values such as 0x1234.
    EXPECT_NE(out.Contents().find("MAXVAL 65535\n"), std::string::npos);
    Bitmap back;
    ASSERT_EQ(Pnm().LoadBytes(out.Contents(), &back, 0, 64), NO_ERROR);
    EXPECT_EQ(SamplesAt(back, 64), SamplesAt(source, 64));
    // PAM has no text form.
    Stream plain = Stream::Growable("x.pam");
    EXPECT_EQ(Pnm().Save(plain.get(), source.get(), 3, 0x0100), IFH_ERR_UNSUPPORTED);
}

TEST(Pnm, SeveralSavesIntoOneStreamKeepTheFirstCallsOptions) {
    Bitmap a = pxltest::MakeBitmap(1, 1, 24, {1, 2, 3}), b = pxltest::MakeBitmap(2, 1, 24, {4, 5, 6, 7, 8, 9});
    Stream out = Stream::Growable("two.pnm");
    ASSERT_EQ(Pnm().Save(out.get(), a.get(), 2, IFH_SAVE_MORE), NO_ERROR);   // PGM for both
    // Without IFH_SAVE_MORE this save ends the sequence. It asks for 1, a PPM, but the options
    // were settled by the first call, so a second P5 must follow.
    ASSERT_EQ(Pnm().Save(out.get(), b.get(), 1, 0), NO_ERROR);
    const std::string file = out.Contents();
    EXPECT_EQ(file.substr(0, 3), "P5\n");
    EXPECT_NE(file.find("P5\n2 1\n"), std::string::npos) << file;
    Stream s = Stream::Memory(file);
    ULONG count = 0;
    ASSERT_EQ(Pnm().Prop(s.get(), 1, IFH_PROP_IMAGE_COUNT, &count, sizeof count), NO_ERROR);
    EXPECT_EQ(count, 2u);
    // Abandoned: nothing more is written, and the next save on the stream starts afresh.
    Stream dropped = Stream::Growable("drop.ppm");
    ASSERT_EQ(Pnm().Save(dropped.get(), a.get(), 2, IFH_SAVE_MORE), NO_ERROR);
    const size_t first = dropped.Contents().size();
    // Giving up takes no bitmap. The image already written stays in the stream; only the
    // remembered options go.
    ASSERT_EQ(Pnm().Save(dropped.get(), 0, 0, IFH_SAVE_ABANDON), NO_ERROR);
    EXPECT_EQ(dropped.Contents().size(), first);
    ASSERT_EQ(Pnm().Save(dropped.get(), a.get(), 1, 0), NO_ERROR);
    // Searching from the old end finds only what the last save wrote. P6 there proves that its own
    // param1 counted and that the PGM choice of the abandoned sequence was forgotten.
    EXPECT_NE(dropped.Contents().find("P6\n", first), std::string::npos);
}

}  // namespace
