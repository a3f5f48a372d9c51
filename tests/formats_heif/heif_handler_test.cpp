// The HEIF/AVIF handler library, loaded as the library loads it, over real streams and
// bitmaps: every HEIF and AVIF file of the corpora in the table of what Debian's decoders did
// with it (those decoded are compared with heif-convert's or avifdec's output, the others are
// refused with a handler code), deep loads, image indices, metadata, damaged files, and round
// trips of every save mode.
#include "handler_harness.h"
#include "image_testing.h"
#include "metadata_testing.h"
#include "child_process.h"
#include "testsupport.h"

#include <gtest/gtest.h>
#include <libheif/heif.h>

#include <cstring>
#include <fstream>
#include <atomic>
#include <random>
#include <thread>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using pxltest::Bitmap;
using pxltest::Pixels;
using pxltest::Stream;

// All tests share this handle, the worker threads of ManyThreadsAtOnce included.
const pxltest::HandlerLib &Heif() { return pxltest::BuiltHandler("pxlheif.dll"); }

// saveParam2: HEIC instead of AVIF.
constexpr ULONG kHevc = 0x0100;

// One file of the corpora and what Debian's decoders made of it.
struct CorpusFile {
    // Empty in the placeholder entry that CorpusFiles adds when it finds no table; the corpus test
    // skips on it.
    fs::path path;
    std::string oracle;  // "heif-convert", "avifdec" or "" (no decoder read it)
};

// Runs while GoogleTest registers the parameterised tests, before any test body, so it cannot skip
// or fail a test itself. It turns each row of the tables into one case and leaves absence to be
// reported by the case.
std::vector<CorpusFile> CorpusFiles() {
    std::vector<CorpusFile> out;
    for (const char *folder : {"avif-av1-avif", "avif-link-u", "heif-libheif", "heif-pillow-heif"}) {
        const fs::path dir = pxltest::CorpusDir(folder);
        // A folder without its table is passed over by itself; the other folders still give their
        // cases.
        if (dir.empty() || !fs::exists(dir / "DEBIAN-DECODERS.tsv")) continue;
        std::istringstream in(pxltest::ReadFile(dir / "DEBIAN-DECODERS.tsv"));
        for (std::string line; std::getline(in, line);) {
            if (line.empty() || line[0] == '#') continue;
            std::istringstream fields(line);
            // The columns are separated by tabs. The second is read just to step over it, and the
            // third takes the rest of the line, so further tabs stay inside `result`.
            std::string path, magic, result;
            std::getline(fields, path, '\t');
            std::getline(fields, magic, '\t');
            std::getline(fields, result);
            std::string oracle;
            // When both decoders read a file, heif-convert is chosen, and with it the stricter
            // limit of 45 dB in the comparison. A result that has "avifdec(" counts as decoded
            // just like "avifdec ok".
            if (result.find("heif-convert ok") != std::string::npos) oracle = "heif-convert";
            else if (result.find("avifdec ok") != std::string::npos || result.find("avifdec(") != std::string::npos)
                oracle = "avifdec";
            out.push_back({dir / path, oracle});
        }
    }
    // An empty list would produce no case at all, and missing corpora would go unnoticed. One
    // entry with an empty path gives a case that shows up as skipped.
    if (out.empty()) out.push_back({});
    return out;
}

// GoogleTest accepts just letters, digits and underscores in parameter names and wants them
// unique. Replacing characters can make two names equal ("a-b.heic" and "a_b.heic" both become
// "a_b_heic"), so the index at the end keeps them apart.
std::string CorpusName(const testing::TestParamInfo<CorpusFile> &info) {
    std::string name = info.param.path.empty() ? "absent" : info.param.path.parent_path().filename().string() + "_" +
                                                                info.param.path.filename().string();
    // `isalnum` is undefined for negative values, which plain `char` can hold for bytes of 0x80
    // and above; hence the cast to unsigned char.
    for (char &c : name)
        if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
    return name + "_" + std::to_string(info.index);
}

// A PNG as top-down BGRA at 8 bits (ImageMagick reads it).
bool ReadPng(const fs::path &file, Pixels *out) {
    // `identify` prints a line for each image in the file; the first pair of numbers is taken.
    // When the tool fails and prints nothing, the extraction fails and the function returns false.
    const auto size = pxltest::RunProcess({"/usr/bin/identify", "-format", "%w %h\n", file.string()}, {.timeoutSeconds = 60});
    std::istringstream dims(size.out);
    if (!(dims >> out->width >> out->height)) return false;
    // `bgra:-` writes raw samples to standard output with no header, which is why the size had to
    // be asked for first.
    const auto r = pxltest::RunProcess({"/usr/bin/convert", file.string(), "-depth", "8", "bgra:-"}, {.timeoutSeconds = 60});
    out->bgra.assign(r.out.begin(), r.out.end());
    // The byte count ties the two runs together: a 29 x 100 picture must give exactly 11600 bytes.
    // The cast makes the product be computed in `size_t`.
    return r.status == 0 && out->bgra.size() == size_t(out->width) * out->height * 4;
}

// The oracle's renderings of the file's images into `dir`: heif-convert writes NAME-N.png for
// each top-level image of a file of several, in the file's order (not the primary first).
std::vector<Pixels> OracleRenderings(const CorpusFile &f, const fs::path &dir) {
    // Just a base name: one image gives ref.png, several give numbered names. The directory is
    // therefore searched for PNG files afterwards, and it must hold no others when this is called.
    const fs::path png = dir / "ref.png";
    // avifdec is told to ignore an embedded ICC profile, so that the reference holds the decoded
    // samples without regard to it.
    std::vector<std::string> argv;
    if (f.oracle == "heif-convert") argv = {"/usr/bin/heif-convert", f.path.string(), png.string()};
    else argv = {"/usr/bin/avifdec", "--ignore-icc", f.path.string(), png.string()};
    std::vector<Pixels> out;
    // A decoder that fails gives an empty list, which the caller treats as a test failure, since
    // the table says that this decoder reads the file.
    if (pxltest::RunProcess(argv, {.discardOutput = true, .timeoutSeconds = 120}).status != 0) return out;
    // A PNG that cannot be read back is left out; the test still goes on if another one remains.
    for (const std::string &name : pxltest::SortedFiles(dir, ".png")) {
        Pixels px;
        if (ReadPng(dir / name, &px)) out.push_back(std::move(px));
    }
    return out;
}

class HeifCorpus : public testing::TestWithParam<CorpusFile> {};

// The order of the branches matters. Sequences come first because the table may name avifdec for
// them, and they would otherwise be expected to load. Files that no decoder read come next, and
// what is left must load, agree with Info on its size and resemble the oracle's picture.
TEST_P(HeifCorpus, LoadsAsTheDecoderDidOrIsRefused) {
    const CorpusFile &f = GetParam();
    if (f.path.empty()) GTEST_SKIP() << "corpora absent";
    const std::string bytes = pxltest::ReadFile(f.path);
    Bitmap bmp;
    // Image 0 is loaded at 32 bits whatever the file holds, so alpha is kept for the comparison
    // with the BGRA reference.
    const APIRET rc = Heif().LoadBytes(bytes, &bmp, 0, 32);
    // Image sequences (avifdec reads their tracks): libheif reads no track, and a file of
    // nothing else is refused (unsupported, or corrupt where its items refer to the tracks).
    if (f.path.extension() == ".avifs") {
        EXPECT_TRUE(rc == IFH_ERR_UNSUPPORTED || rc == IFH_ERR_CORRUPT) << std::hex << rc;
        EXPECT_FALSE(bmp);
        return;
    }
    if (f.oracle.empty()) {
        // No decoder of Debian reads it: a handler code (or, for foreign data, the decline).
        EXPECT_TRUE(pxltest::IsHandlerCode(rc) || rc == PXL_ERR_UNKNOWN_FORMAT) << std::hex << rc;
        EXPECT_FALSE(bmp);
        return;
    }
    ASSERT_EQ(rc, NO_ERROR) << std::hex << rc;
    Pixels ours;
    ASSERT_TRUE(pxltest::ReadPixels(bmp.get(), &ours));
    BITMAPINFOHEADER2 info{};
    // Info gets the same bytes without the loaded bitmap, so its size has to agree with the load
    // on its own account.
    ASSERT_EQ(Heif().InfoBytes(bytes, &info), NO_ERROR);
    // A layered AV1 image whose operating point decodes larger than its ispe declares: Info
    // reports the declared size.
    if (f.path.filename() != "quebec_3layer_op2.avif") {
        EXPECT_EQ(info.cx, ours.width);
        EXPECT_EQ(info.cy, ours.height);
    }
    // On a machine without these tools the case ends here and passes on the load and size checks
    // alone.
    if (!fs::exists("/usr/bin/convert") || !fs::exists("/usr/bin/" + f.oracle)) return;
    // A fresh directory for each case keeps the PNG files of one file from being taken for those
    // of another.
    pxltest::TempDir tmp;
    const std::vector<Pixels> refs = OracleRenderings(f, tmp.path());
    ASSERT_FALSE(refs.empty());
    // The oracle's files do not say which of them is the primary image, so the closest one of
    // equal size counts. If none has our size, `best` stays 0 and the final check fails.
    double best = 0;
    for (const Pixels &ref : refs)
        if (ref.width == ours.width && ref.height == ours.height) best = std::max(best, pxltest::Psnr(ours, ref));
    // The same libheif decodes for heif-convert (exact at 8 bits, rounded alike above);
    // avifdec decodes with dav1d/aom and converts YUV itself.
    EXPECT_GE(best, f.oracle == "heif-convert" ? 45.0 : 30.0);
}

INSTANTIATE_TEST_SUITE_P(Files, HeifCorpus, testing::ValuesIn(CorpusFiles()), CorpusName);

fs::path Corpus(const char *relative) { return pxltest::CorpusDir(relative); }

// Gives an empty string when the corpus is absent, which NEED turns into a skip.
std::string Bytes(const char *relative) {
    const fs::path p = Corpus(relative);
    return p.empty() ? std::string() : pxltest::ReadFile(p);
}

// A macro and not a function, because GTEST_SKIP returns from the function it stands in: inside a
// helper it would leave the helper, and the test would go on with empty data.
#define NEED(bytes) \
    if ((bytes).empty()) GTEST_SKIP() << "corpora absent"

// The order of the records is part of what is checked: HEIF first, AVIF second.
TEST(HeifRecords, TwoHandlersOnTheFtypBox) {
    std::vector<HandlerInfo> records;
    ASSERT_EQ(Heif().Describe(&records), NO_ERROR);
    ASSERT_EQ(records.size(), 2u);
    const std::string caps = "load,info,save,prop,multi,alpha";
    // The signature is three zero bytes, the start of a short box's big-endian size. Its length is
    // given explicitly because a string_view made from the literal alone would end at the first
    // zero and be empty.
    ASSERT_NO_FATAL_FAILURE(pxltest::ExpectRecord(records[0], "HEIF", "HEIC HEIF HEICS HEIFS HIF",
                                                  std::string_view("\0\0\0", 3), caps, "image/heic"));
    ASSERT_NO_FATAL_FAILURE(
        pxltest::ExpectRecord(records[1], "AVIF", "AVIF AVIFS", std::string_view("\0\0\0", 3), caps, "image/avif"));
}

// An ftyp box of `size` bytes with `major` and `compatible` brands, then a few bytes.
std::string Ftyp(const std::string &major, const std::vector<std::string> &compatible) {
    // 16 bytes are the size field, the type, the major brand and the minor version, 4 each; every
    // compatible brand adds 4. Two brands give 24. Just the lowest byte of the size is written, so
    // the total must stay below 256, and each brand must have exactly 4 characters.
    const uint32_t size = 16 + 4 * uint32_t(compatible.size());
    std::string out{char(0), char(0), char(0), char(size)};
    out += "ftyp" + major + std::string(4, '\0');
    for (const auto &b : compatible) out += b;
    // These zeros lie outside the declared box: they give the parser something to read after it,
    // but no valid content.
    return out + std::string(32, '\0');
}

// The "crx " case also lists "isom", which shows that this brand alone is not enough to be taken;
// the next test has "isom" accepted once "avis" stands beside it. The last two inputs are shorter
// than a box header.
TEST(HeifDetection, ForeignDataAndOtherBrandsAreDeclined) {
    const std::string cases[] = {
        Ftyp("isom", {"iso2", "mp41"}),   // an MP4 video
        Ftyp("jp2 ", {"jp2 "}),           // JPEG 2000
        Ftyp("crx ", {"isom"}),           // a camera raw
        std::string("\0\0\0\x0CJXL \r\n\x87\n", 12) + std::string(20, '\0'),
        std::string("\x89PNG\r\n\x1A\n", 8) + std::string(40, 'x'),
        std::string(5, '\0'),
        std::string(),
    };
    for (const std::string &bytes : cases) {
        // PrintToString escapes the unprintable bytes, so a failure names the case legibly.
        SCOPED_TRACE(testing::PrintToString(bytes.substr(0, 16)));
        ASSERT_NO_FATAL_FAILURE(pxltest::ExpectDeclined(Heif(), "xyz", bytes, {.imageCount = true}));
    }
}

TEST(HeifDetection, TakenBrandsReachTheParser) {
    // Brands the handlers take give a parse error (the box holds nothing else), not a decline.
    for (const auto &[major, compat] : std::vector<std::pair<std::string, std::vector<std::string>>>{
             {"heic", {}}, {"avif", {}}, {"mif1", {"heic"}}, {"mif1", {"avif"}}, {"msf1", {}}, {"isom", {"avis"}}}) {
        SCOPED_TRACE(major);
        Bitmap bmp;
        // The compatible brands count as well as the major one: "isom" gets through here on the
        // strength of "avis" in its list.
        const APIRET rc = Heif().LoadBytes(Ftyp(major, compat), &bmp);
        EXPECT_TRUE(pxltest::IsHandlerCode(rc)) << std::hex << rc;
        EXPECT_FALSE(bmp);
    }
}

TEST(HeifLoad, DeepSamplesOfTwelveBitFilesAtSixtyFourBits) {
    const std::string bytes = Bytes("heif-pillow-heif/heif/RGBA_12__29x100.heif");
    NEED(bytes);
    Bitmap deep, shallow;
    ASSERT_EQ(Heif().LoadBytes(bytes, &deep, 0, 64), NO_ERROR);
    ASSERT_EQ(Heif().LoadBytes(bytes, &shallow, 0, 32), NO_ERROR);
    EXPECT_EQ(deep.Header().cBitCount, 64);
    EXPECT_EQ(shallow.Header().cBitCount, 32);
    // The 32-bit load is the deep one rounded as the engine rounds; some deep samples are not
    // 8-bit values widened (v * 257), which shows the 12 bits are kept.
    Pixels fromDeep, px;
    ASSERT_TRUE(pxltest::ReadPixels(deep.get(), &fromDeep));
    ASSERT_TRUE(pxltest::ReadPixels(shallow.get(), &px));
    // Both sides are 8-bit readings here, so equality means that the shallow load and the reduced
    // deep load round in the same way.
    EXPECT_EQ(fromDeep.bgra, px.bgra);
    PBYTE bits = nullptr;
    ULONG cb = 0;
    ASSERT_TRUE(GpiQueryBitmapPointer(deep.get(), &bits, &cb));
    size_t notWidened = 0;
    // Samples are 16 bits, low byte first. A widened 8-bit value is a multiple of 257 (128 becomes
    // 32896, or 0x8080), so a remainder shows finer detail. Opaque alpha, 65535, is 255 * 257 and
    // does not count.
    for (ULONG i = 0; i + 1 < cb; i += 2) notWidened += ((bits[i] | bits[i + 1] << 8) % 257) != 0;
    // `cb` bytes hold cb / 2 samples, so more than a quarter of them must carry extra bits. For 29
    // x 100 at 64 bits that is over 2900 of 11600.
    EXPECT_GT(notWidened, cb / 8);
    // With no depth asked for, even this 12-bit file loads at 32 bits; deep samples have to be
    // requested.
    Bitmap natural;
    ASSERT_EQ(Heif().LoadBytes(bytes, &natural), NO_ERROR);
    EXPECT_EQ(natural.Header().cBitCount, 32);
}

TEST(HeifLoad, AlphaCompositedOverWhiteAtTwentyFourAndFortyEightBits) {
    const std::string bytes = Bytes("heif-pillow-heif/heif/RGBA_8__128x128.heif");
    NEED(bytes);
    Bitmap rgba, rgb, rgb48;
    ASSERT_EQ(Heif().LoadBytes(bytes, &rgba, 0, 32), NO_ERROR);
    ASSERT_EQ(Heif().LoadBytes(bytes, &rgb, 0, 24), NO_ERROR);
    ASSERT_EQ(Heif().LoadBytes(bytes, &rgb48, 0, 48), NO_ERROR);
    Pixels a, b, c;
    ASSERT_TRUE(pxltest::ReadPixels(rgba.get(), &a));
    ASSERT_TRUE(pxltest::ReadPixels(rgb.get(), &b));
    ASSERT_TRUE(pxltest::ReadPixels(rgb48.get(), &c));
    size_t translucent = 0;
    // The 32-bit load supplies the straight colour and alpha from which the expected result of the
    // other two loads is computed.
    for (size_t i = 0; i < a.bgra.size(); i += 4) {
        const unsigned al = a.bgra[i + 3];
        translucent += al != 255;
        for (int k = 0; k < 3; ++k) {
            // Blends over white and rounds to nearest. Colour 100 with alpha 128 gives (12800 +
            // 32385 + 127) / 255 = 177. Alpha 255 returns the colour unchanged and alpha 0 gives
            // 255.
            const unsigned want = (a.bgra[i + k] * al + 255 * (255 - al) + 127) / 255;
            ASSERT_EQ(b.bgra[i + k], want) << i;
            // The 48-bit load comes down to 8 bits by a different route, so a difference of one
            // step is accepted.
            ASSERT_NEAR(c.bgra[i + k], want, 1) << i;
        }
    }
    // Without a translucent pixel the loop would prove nothing about blending.
    EXPECT_GT(translucent, 0u);
}

TEST(HeifLoad, EveryTopLevelImageIsAnIndexPrimaryFirst) {
    const std::string bytes = Bytes("heif-libheif/fuzzing/data/corpus/colors-no-alpha-thumbnail.heic");
    NEED(bytes);
    Stream s = Stream::Memory(bytes);
    ULONG count = 0;
    ASSERT_EQ(Heif().Prop(s.get(), 1, IFH_PROP_IMAGE_COUNT, &count, sizeof count), NO_ERROR);
    ASSERT_GE(count, 1u);
    for (USHORT i = 0; i < count; ++i) {
        Bitmap bmp;
        EXPECT_EQ(Heif().LoadBytes(bytes, &bmp, i), NO_ERROR) << i;
    }
    // Indices run from 0 to count - 1, so `count` itself is the first one out of range. Load and
    // Info must both refuse it with the same code.
    Bitmap beyond;
    EXPECT_EQ(Heif().LoadBytes(bytes, &beyond, USHORT(count)), IFH_ERR_BAD_PARAM);
    BITMAPINFOHEADER2 info{};
    EXPECT_EQ(Heif().InfoBytes(bytes, &info, USHORT(count)), IFH_ERR_BAD_PARAM);
}

TEST(HeifLoad, TheFileTransformationsAreApplied) {
    // Each kimono.*.avif stores the picture turned or mirrored (the PNG of its name) and declares
    // the transformation that undoes it: every load equals kimono.png.
    const fs::path dir = Corpus("avif-link-u");
    if (dir.empty()) GTEST_SKIP() << "corpora absent";
    for (const char *name : {"kimono.rotate90", "kimono.mirror-horizontal", "kimono.mirror-vertical.rotate270"}) {
        SCOPED_TRACE(name);
        Bitmap bmp;
        ASSERT_EQ(Heif().LoadBytes(pxltest::ReadFile(dir / (std::string(name) + ".avif")), &bmp, 0, 32), NO_ERROR);
        Pixels ours;
        ASSERT_TRUE(pxltest::ReadPixels(bmp.get(), &ours));
        const auto r = pxltest::RunProcess({"/usr/bin/convert", (dir / "kimono.png").string(), "-depth", "8", "bgra:-"},
                                           {.timeoutSeconds = 60});
        ASSERT_EQ(r.status, 0);
        // The reference borrows our width and height, and the next check confirms that the number
        // of bytes fits. A picture left turned could have the same count, which is why the PSNR
        // check is needed too.
        Pixels ref{ours.width, ours.height, std::vector<uint8_t>(r.out.begin(), r.out.end())};
        ASSERT_EQ(ref.bgra.size(), ours.bgra.size());
        EXPECT_GE(pxltest::Psnr(ours, ref), 30.0);
        // The load has already turned the picture upright, so the handler must report 1. Reporting
        // the file's own transformation would make a caller apply it twice.
        ULONG orientation = 0;
        Stream s = Stream::Memory(pxltest::ReadFile(dir / (std::string(name) + ".avif")));
        ASSERT_EQ(Heif().Prop(s.get(), 1, IFH_PROP_ORIENTATION, &orientation, sizeof orientation), NO_ERROR);
        EXPECT_EQ(orientation, 1u);
    }
}

TEST(HeifMetadata, IccAndExifFromTheFile) {
    const fs::path dir = Corpus("heif-pillow-heif/heif_other");
    if (dir.empty()) GTEST_SKIP() << "corpora absent";
    // Files that do not load are passed over, so these counters make sure that at least one
    // profile and one EXIF block were really checked.
    size_t withIcc = 0, withExif = 0;
    for (const auto &entry : fs::directory_iterator(dir)) {
        const std::string bytes = pxltest::ReadFile(entry.path());
        Bitmap bmp;
        if (Heif().LoadBytes(bytes, &bmp) != NO_ERROR) continue;
        const std::string icc = pxltest::BitmapMeta(bmp.get(), GPI_META_ICC);
        const std::string exif = pxltest::BitmapMeta(bmp.get(), GPI_META_EXIF);
        Stream s = Stream::Memory(bytes);
        // The property read from the stream must equal what the load attached to the bitmap. For a
        // file without a profile it must be present and empty: a missing value becomes "?", which
        // differs from the empty string.
        EXPECT_EQ(pxltest::BlobProp(Heif(), s.get(), IFH_PROP_ICC).value_or("?"), icc) << entry.path();
        EXPECT_EQ(pxltest::BlobProp(Heif(), s.get(), IFH_PROP_EXIF).value_or("?"), exif) << entry.path();
        if (!icc.empty()) {
            ++withIcc;
            // An ICC profile carries the signature "acsp" at byte 36 of its header.
            EXPECT_EQ(icc.substr(36, 4), "acsp") << entry.path();
        }
        if (!exif.empty()) {
            ++withExif;
            // The block must begin with its TIFF header, in either byte order. The offset field
            // that HEIF stores in front of EXIF data must therefore have been removed.
            EXPECT_TRUE(exif.rfind("II*", 0) == 0 || exif.rfind("MM", 0) == 0) << entry.path();
        }
    }
    EXPECT_GT(withIcc, 0u);
    EXPECT_GT(withExif, 0u);
}

TEST(HeifMetadata, FileInformation) {
    const std::string bytes = Bytes("heif-pillow-heif/heif/RGBA_10__29x100.heif");
    NEED(bytes);
    Stream s = Stream::Memory(bytes);
    const auto info = pxltest::FileInfoProp(Heif(), s.get());
    ASSERT_TRUE(info);
    EXPECT_EQ(info->ulBitsPerSample, 10u);
    EXPECT_EQ(info->fAlpha, 1u);
    // Three colour samples and alpha.
    EXPECT_EQ(info->ulSamples, 4u);
    EXPECT_STREQ(info->szCompression, "hevc");
    // The two refusals differ: a comment is answered with "unsupported", a hotspot with "bad
    // parameter".
    char comment[64];
    EXPECT_EQ(Heif().Prop(s.get(), 1, IFH_PROP_COMMENT, comment, sizeof comment), IFH_ERR_UNSUPPORTED);
    ULONG hotspot[2];
    EXPECT_EQ(Heif().Prop(s.get(), 1, IFH_PROP_HOTSPOT, hotspot, sizeof hotspot), IFH_ERR_BAD_PARAM);
}

TEST(HeifBadInput, CutsAndDamageGiveHandlerCodes) {
    const std::string bytes = Bytes("heif-pillow-heif/heif/RGB_8__29x100.heif");
    NEED(bytes);
    std::vector<size_t> cuts;
    // About 40 cuts spread over the file. The step is at least 1, as bytes.size() / 40 is 0 for
    // fewer than 40 bytes and the loop would then never advance.
    for (size_t c = 16; c < bytes.size(); c += std::max<size_t>(1, bytes.size() / 40)) cuts.push_back(c);
    ASSERT_NO_FATAL_FAILURE(pxltest::ExpectCutsRefused(Heif(), bytes, cuts, "RGB_8"));
    // The fixed seed repeats the same sequence, so a failing round can be reproduced.
    std::mt19937 rng(19);
    for (int i = 0; i < 200; ++i) {
        const std::string damaged = pxltest::Damaged(bytes, rng, 8);
        Bitmap bmp;
        // Odd rounds ask for 64 bits and even ones pass 0, so damaged data goes through both the
        // deep and the ordinary path.
        const APIRET rc = Heif().LoadBytes(damaged, &bmp, 0, i % 2 ? 64 : 0);
        EXPECT_TRUE(rc == NO_ERROR || pxltest::IsHandlerCode(rc) || rc == PXL_ERR_UNKNOWN_FORMAT) << std::hex << rc;
        // Damage may miss anything vital, so success is allowed, but a bitmap must exist exactly
        // when the code is NO_ERROR.
        EXPECT_EQ(rc == NO_ERROR, bool(bmp));
    }
}

// A picture of gradients and a translucent band, top-down at `bits` (24 or 32).
Bitmap Picture(uint32_t w, uint32_t h, uint32_t bits) {
    std::vector<uint8_t> rows;
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x) {
            // Scales each ramp to 0..255: with w = 64, x = 63 gives 255. Both w and h must be at
            // least 2, or the divisor is zero.
            rows.push_back(uint8_t(x * 255 / (w - 1)));
            rows.push_back(uint8_t(y * 255 / (h - 1)));
            rows.push_back(uint8_t((x + y) * 255 / (w + h - 2)));
            // The top third has alpha 128 and the rest is opaque; at 48 rows, those are rows 0 to
            // 15.
            if (bits == 32) rows.push_back(y < h / 3 ? 128 : 255);
        }
    return pxltest::MakeBitmap(w, h, bits, rows);
}

struct SaveCase {
    const char *name;
    // Selects the codec. The test adds kHevc to `flags` from this, so the cases leave that bit out
    // of `flags`.
    bool hevc;
    USHORT quality;
    ULONG flags;
    // Depth of the source and also the depth expected from a load that asks for none.
    uint32_t bits;
    double minPsnr;  // 99: exact
};

// Just RoundTrip uses this fixture. The plain TESTs under the same name derive from testing::Test
// and are reported without the "Modes/" prefix.
class HeifSave : public testing::TestWithParam<SaveCase> {};

TEST_P(HeifSave, RoundTrip) {
    const SaveCase &c = GetParam();
    Bitmap src = Picture(64, 48, c.bits);
    Stream out = Stream::Growable();
    ASSERT_EQ(Heif().Save(out.get(), src.get(), c.quality, c.flags | (c.hevc ? kHevc : 0)), NO_ERROR);
    const std::string file = out.Contents();
    ASSERT_GT(file.size(), 32u);
    // Bytes 0 to 3 are the size of the box, 4 to 7 its type and 8 to 11 the major brand, by which
    // the two codecs are told apart.
    EXPECT_EQ(file.substr(4, 4), "ftyp");
    EXPECT_EQ(file.substr(8, 4), c.hevc ? "heic" : "avif");
    Bitmap back;
    ASSERT_EQ(Heif().LoadBytes(file, &back), NO_ERROR);
    // A 24-bit source must not come back with alpha, and a 32-bit one must not lose it.
    EXPECT_EQ(back.Header().cBitCount, c.bits);
    Pixels a, b;
    ASSERT_TRUE(pxltest::ReadPixels(src.get(), &a));
    ASSERT_TRUE(pxltest::ReadPixels(back.get(), &b));
    // Exact cases compare the bytes, since PSNR is an average in which a few wrong samples could
    // disappear.
    if (c.minPsnr >= 99) {
        EXPECT_EQ(a.bgra, b.bgra);
    } else {
        EXPECT_GE(pxltest::Psnr(a, b), c.minPsnr);
    }
}

// The lossless cases are all AVIF, because lossless HEIC is refused, as RefusedParameters checks.
INSTANTIATE_TEST_SUITE_P(Modes, HeifSave,
                         testing::Values(SaveCase{"AvifDefault", false, 0, 0, 24, 30},
                                         SaveCase{"AvifQuality95", false, 95, 0, 24, 38},
                                         SaveCase{"AvifAlpha", false, 0, 0, 32, 30},
                                         SaveCase{"AvifLossless", false, 0, IFH_SAVE_LOSSLESS, 24, 99},
                                         SaveCase{"AvifLosslessAlpha", false, 0, IFH_SAVE_LOSSLESS, 32, 99},
                                         SaveCase{"HeicDefault", true, 0, 0, 24, 30},
                                         SaveCase{"HeicAlpha", true, 90, 0, 32, 30}),
                         [](const testing::TestParamInfo<SaveCase> &i) { return std::string(i.param.name); });

TEST(HeifSaveOptions, RefusedParameters) {
    Bitmap src = Picture(16, 16, 24);
    // Each row spoils one thing and leaves the rest acceptable, so the code can be traced to it.
    // 101 is just past the top of the quality range, and 0x0200 is the bit next to kHevc.
    for (const auto &[quality, flags, want] : std::vector<std::tuple<USHORT, ULONG, APIRET>>{
             {101, 0, IFH_ERR_BAD_PARAM},
             {0, IFH_SAVE_RLE, IFH_ERR_BAD_PARAM},
             {0, 0x0200, IFH_ERR_BAD_PARAM},
             {0, IFH_SAVE_MORE, IFH_ERR_UNSUPPORTED},
             {0, IFH_SAVE_LOSSLESS | kHevc, IFH_ERR_UNSUPPORTED}}) {
        Stream out = Stream::Growable();
        EXPECT_EQ(Heif().Save(out.get(), src.get(), quality, flags), want) << quality << " " << flags;
    }
}

TEST(HeifSave, DeepBitmapsKeepMoreThanEightBits) {
    // A 48-bit ramp with steps no 8-bit picture holds, saved lossless: it comes back at 12 bits.
    const uint32_t w = 64, h = 8;
    BITMAPINFOHEADER2 bih{};
    bih.cbFix = sizeof bih, bih.cx = w, bih.cy = h, bih.cPlanes = 1, bih.cBitCount = 48;
    PBYTE bits = nullptr;
    Bitmap src(GpiCreateBitmapInPlace(&bih, nullptr, &bits));
    ASSERT_TRUE(src);
    // Rows are addressed by this stride, not by w * 6, as a row may be padded.
    const ULONG stride = GpiRowBytes(w, 48);
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x)
            for (int c = 0; c < 3; ++c) {
                // One row down adds 64, about four 12-bit steps but a quarter of an 8-bit one.
                // Where the inner sum reaches 1024 the value wraps: x = 56, c = 2, y = 0 gives
                // 65536, stored as 0. Lossless coding has to carry that jump as well.
                const uint16_t v = uint16_t((x * 16 + c * 64 + y) * 64);
                // Samples are stored low byte first.
                bits[y * stride + x * 6 + c * 2] = uint8_t(v), bits[y * stride + x * 6 + c * 2 + 1] = uint8_t(v >> 8);
            }
    Stream out = Stream::Growable();
    ASSERT_EQ(Heif().Save(out.get(), src.get(), 0, IFH_SAVE_LOSSLESS), NO_ERROR);
    Bitmap back;
    ASSERT_EQ(Heif().LoadBytes(out.Contents(), &back, 0, 48), NO_ERROR);
    PBYTE got = nullptr;
    ULONG cb = 0;
    ASSERT_TRUE(GpiQueryBitmapPointer(back.get(), &got, &cb));
    // Here x counts samples, three to a pixel, and not pixels.
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w * 3; ++x) {
            const int want = bits[y * stride + 2 * x] | bits[y * stride + 2 * x + 1] << 8;
            const int have = got[y * stride + 2 * x] | got[y * stride + 2 * x + 1] << 8;
            ASSERT_NEAR(have, want, 33) << x << "," << y;  // within two 12-bit steps, far under 8-bit ones (257)
        }
    Stream s = Stream::Memory(out.Contents());
    const auto info = pxltest::FileInfoProp(Heif(), s.get());
    ASSERT_TRUE(info);
    // The source has 16 bits per sample, but the file is written with 12.
    EXPECT_EQ(info->ulBitsPerSample, 12u);
}

TEST(HeifSave, DeepBitmapsInEveryLossyKind) {
    // 48- and 64-bit bitmaps saved lossy as AVIF and as HEIC load back deep and close.
    for (const uint32_t bitsPerPel : {48u, 64u})
        for (const ULONG kind : {ULONG(0), kHevc}) {
            SCOPED_TRACE(std::to_string(bitsPerPel) + (kind ? " heic" : " avif"));
            // `n` is the number of samples per pixel: 3 at 48 bits, 4 at 64, where the fourth is
            // alpha.
            const uint32_t w = 48, h = 32, n = bitsPerPel / 16;
            BITMAPINFOHEADER2 bih{};
            bih.cbFix = sizeof bih, bih.cx = w, bih.cy = h, bih.cPlanes = 1, bih.cBitCount = USHORT(bitsPerPel);
            PBYTE bits = nullptr;
            Bitmap src(GpiCreateBitmapInPlace(&bih, nullptr, &bits));
            ASSERT_TRUE(src);
            const ULONG stride = GpiRowBytes(w, bitsPerPel);
            for (uint32_t y = 0; y < h; ++y)
                for (uint32_t x = 0; x < w; ++x)
                    for (uint32_t c = 0; c < n; ++c) {
                        // Chosen to stay in range, because a wrapped value would put a hard edge
                        // into a lossy picture: the largest colour is 47000 + 6000 + 9300 = 62300,
                        // and alpha falls from 65535 to 37635.
                        const uint16_t v = c == 3 ? uint16_t(65535 - y * 900) : uint16_t(x * 1000 + c * 3000 + y * 300);
                        bits[y * stride + (x * n + c) * 2] = uint8_t(v), bits[y * stride + (x * n + c) * 2 + 1] = uint8_t(v >> 8);
                    }
            Stream out = Stream::Growable();
            ASSERT_EQ(Heif().Save(out.get(), src.get(), 90, kind), NO_ERROR);
            Bitmap back;
            ASSERT_EQ(Heif().LoadBytes(out.Contents(), &back, 0, USHORT(bitsPerPel)), NO_ERROR);
            EXPECT_EQ(back.Header().cBitCount, bitsPerPel);
            Pixels a, b;
            ASSERT_TRUE(pxltest::ReadPixels(src.get(), &a));
            ASSERT_TRUE(pxltest::ReadPixels(back.get(), &b));
            // Closeness is measured on 8-bit readings; that the result is deep is shown by the bit
            // count above.
            EXPECT_GE(pxltest::Psnr(a, b), 30.0);
        }
}

TEST(HeifSave, MetadataAndOrientationTravel) {
    Bitmap src = Picture(32, 16, 24);
    // Empty when the profile is not available. The ICC checks are then left out, and the other
    // metadata is still tested.
    const std::string icc = pxltest::IccProfile("test3.icc", 3144);
    const std::string exif = pxltest::ExifBlock(1);
    const std::string xmp = pxltest::XmpPacket("heif test");
    if (!icc.empty()) ASSERT_TRUE(pxltest::SetBitmapMeta(src.get(), GPI_META_ICC, icc));
    ASSERT_TRUE(pxltest::SetBitmapMeta(src.get(), GPI_META_EXIF, exif));
    ASSERT_TRUE(pxltest::SetBitmapMeta(src.get(), GPI_META_XMP, xmp));
    // The orientation is handed over as a single byte with the value 6, not as the digit.
    ASSERT_TRUE(pxltest::SetBitmapMeta(src.get(), GPI_META_ORIENTATION, std::string(1, char(6))));
    for (ULONG kind : {ULONG(0), kHevc}) {
        Stream out = Stream::Growable();
        ASSERT_EQ(Heif().Save(out.get(), src.get(), 0, kind), NO_ERROR);
        Bitmap back;
        ASSERT_EQ(Heif().LoadBytes(out.Contents(), &back), NO_ERROR);
        // Orientation 6 (turn clockwise to show) became irot: the load is upright, 16 x 32.
        EXPECT_EQ(back.Header().cx, 16u);
        EXPECT_EQ(back.Header().cy, 32u);
        if (!icc.empty()) EXPECT_EQ(pxltest::BitmapMeta(back.get(), GPI_META_ICC), icc);
        EXPECT_EQ(pxltest::BitmapMeta(back.get(), GPI_META_EXIF), exif);
        EXPECT_EQ(pxltest::BitmapMeta(back.get(), GPI_META_XMP), xmp);
        // Stripping drops the orientation together with the rest, so the picture comes back
        // unturned, 32 wide.
        Stream stripped = Stream::Growable();
        ASSERT_EQ(Heif().Save(stripped.get(), src.get(), 0, IFH_SAVE_STRIP | kind), NO_ERROR);
        Bitmap bare;
        ASSERT_EQ(Heif().LoadBytes(stripped.Contents(), &bare), NO_ERROR);
        EXPECT_EQ(bare.Header().cx, 32u);
        EXPECT_EQ(pxltest::BitmapMeta(bare.get(), GPI_META_EXIF), "");
        EXPECT_EQ(pxltest::BitmapMeta(bare.get(), GPI_META_XMP), "");
    }
}

TEST(HeifLoad, ManyThreadsAtOnce) {
    const std::string bytes = Bytes("heif-pillow-heif/heif/RGB_10__128x128.heif");
    NEED(bytes);
    Bitmap first;
    // Loaded before any thread starts, so the reference comes from a load with no competition.
    ASSERT_EQ(Heif().LoadBytes(bytes, &first), NO_ERROR);
    Pixels want;
    ASSERT_TRUE(pxltest::ReadPixels(first.get(), &want));
    std::vector<std::thread> threads;
    std::atomic<int> bad{0};
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 4; ++i) {
                Bitmap b;
                Pixels px;
                // The workers count failures and do not assert: a fatal assertion would merely
                // leave the lambda. The counter is atomic because all eight threads may raise it.
                if (Heif().LoadBytes(bytes, &b) != NO_ERROR || !pxltest::ReadPixels(b.get(), &px) || px.bgra != want.bgra) ++bad;
            }
        });
    // The threads hold references to locals of this test, so they must be joined before it
    // returns, and before `bad` is read for the final result.
    for (auto &t : threads) t.join();
    EXPECT_EQ(bad.load(), 0);
}

// libheif unregisters its plugins at the last heif_deinit of the process: another user of
// libheif that calls heif_init and heif_deinit around its own work (as gdk-pixbuf's loader
// does) must leave loads and saves working.
TEST(HeifLoad, AnotherLibheifUserInTheProcessLeavesThePluginsInPlace) {
    const std::string bytes = Bytes("heif-pillow-heif/heif/RGB_8__128x128.heif");
    NEED(bytes);
    // This load comes first so that the handler has already set up libheif when the other user
    // arrives.
    Bitmap before;
    ASSERT_EQ(Heif().LoadBytes(bytes, &before), NO_ERROR);
    Pixels want;
    ASSERT_TRUE(pxltest::ReadPixels(before.get(), &want));
    // Each pair is balanced. If the handler held no initialisation of its own, the first
    // heif_deinit here would be the last of the process and take the plugins away.
    for (int user = 0; user < 2; ++user) {
        ASSERT_EQ(heif_init(nullptr).code, heif_error_Ok);
        heif_deinit();
    }
    Bitmap after;
    ASSERT_EQ(Heif().LoadBytes(bytes, &after), NO_ERROR);
    Pixels got;
    ASSERT_TRUE(pxltest::ReadPixels(after.get(), &got));
    EXPECT_EQ(got.bgra, want.bgra);
    // The save checks that the encoder is still there, as the load above did for the decoder.
    Stream out = Stream::Growable();
    EXPECT_EQ(Heif().Save(out.get(), after.get(), 80, 0), NO_ERROR);
}

}  // namespace
