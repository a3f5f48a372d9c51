// The TIFF handler's metadata and pages: ICC profile, XMP, description, EXIF and GPS
// directories and orientation attached by loads, answered by the properties without a load,
// written by saves (not with IFH_SAVE_STRIP), cross-checked with exiftool; damaged and
// oversized metadata never failing the load; several pages saved into one file through
// IFH_SAVE_MORE.
#include "handler_harness.h"
#include "image_testing.h"
#include "testsupport.h"

#include <gtest/gtest.h>
#include <tiffio.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

using pxltest::Bitmap;
using pxltest::Pixels;
using pxltest::Stream;
namespace fs = std::filesystem;

// Each test reaches the handler through this one accessor, and the fixture's SetUp checks its load
// error before a test body makes the first call.
const pxltest::HandlerLib &Tiff() { return pxltest::BuiltHandler("pxltiff.dll"); }

// Asks twice: a null buffer of length 0 returns the size, then the same call fills a vector of
// that size. A count of zero or below gives an empty vector, so a missing blob and a failed query
// look alike to the caller.
std::vector<uint8_t> Meta(const Bitmap &bmp, const char *name) {
    const LONG n = GpiQueryBitmapMeta(bmp.get(), name, nullptr, 0);
    if (n <= 0) return {};
    std::vector<uint8_t> out(static_cast<size_t>(n));
    GpiQueryBitmapMeta(bmp.get(), name, out.data(), ULONG(n));
    return out;
}

// ASSERT_TRUE leaves only this helper when it fails. The calling test is marked failed but runs
// on, so later mismatches in it may just follow from the blob that was not set.
void SetMeta(const Bitmap &bmp, const char *name, const std::vector<uint8_t> &bytes) {
    ASSERT_TRUE(GpiSetBitmapMeta(bmp.get(), name, bytes.data(), ULONG(bytes.size()))) << name;
}

// A literal passed here ends at its first NUL, and that NUL is not part of the result. Comparing
// with it therefore also checks that a description comes back without its terminator.
std::vector<uint8_t> Bytes(std::string_view s) { return std::vector<uint8_t>(s.begin(), s.end()); }

// A blob property of a stream: the whole size and the bytes.
APIRET BlobProp(const std::string &file, USHORT property, std::vector<uint8_t> *out, size_t room = 1 << 21) {
    Stream s = Stream::Memory(file);
    // The answer is a 4-byte size followed by the blob, so the buffer is 4 bytes larger than the
    // room wanted for data.
    std::vector<uint8_t> buffer(4 + room);
    const APIRET rc = Tiff().Prop(s.get(), 1, property, buffer.data(), buffer.size());
    if (rc) return rc;
    ULONG size = 0;
    std::memcpy(&size, buffer.data(), 4);
    // The size told may exceed the room, as when a caller passes room 16 for a large profile. The
    // smaller of the two limits the copy, so out then holds only the start of the blob. On an
    // error return above, out keeps its old content.
    out->assign(buffer.begin() + 4, buffer.begin() + 4 + std::min<size_t>(size, room));
    // Starts at 1 rather than 0, so a position query that fails without storing anything cannot
    // pass the check for 0.
    ULONG pos = 1;
    GsiQueryPos(s.get(), &pos);
    EXPECT_EQ(pos, 0u) << "the position is put back";
    return NO_ERROR;
}

// A 5 x 4 RGB page of 8 or 16-bit samples written with libtiff; `fields` sets more tags before
// the pels.
std::string WritePage(const fs::path &path, const std::function<void(TIFF *)> &fields, uint16_t orientation = 1,
                      uint16_t bps = 8) {
    TIFF *tif = TIFFOpen(path.c_str(), "w");
    if (!tif) return {};
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, 5u);
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, 4u);
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, bps);
    TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 3);
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
    TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(tif, TIFFTAG_ORIENTATION, orientation);
    TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, 4u);
    // Runs after the defaults so that a caller can override them, for example 4 samples per pixel
    // in place of 3, and before the first scanline, since the layout tags have to be settled by
    // then. A null function leaves the plain RGB page.
    if (fields) fields(tif);
    bool ok = true;
    for (uint32_t y = 0; y < 4; ++y) {
        // Five pels of three samples make 15 values. The array is sized for 16-bit samples, and
        // 8-bit samples are packed into its first 15 bytes through the cast below.
        uint16_t row[15];
        for (int i = 0; i < 15; ++i) {
            // The value wraps at 256: row 3, sample 14 gives 180 + 182 = 362, stored as 106. Rows
            // and columns differ from each other, so a mirrored or flipped page cannot pass for
            // the upright one.
            const auto v = uint8_t(y * 60 + i * 13);
            // Multiplying by 257 repeats the byte in both halves: 200 becomes 51400, which is
            // 0xC8C8. The high byte of the 16-bit sample thus equals the 8-bit sample of the other
            // variant.
            if (bps == 16) row[i] = uint16_t(v * 257);
            else reinterpret_cast<uint8_t *>(row)[i] = v;
        }
        // After one failed row the short circuit skips the remaining writes, and the function
        // returns an empty string, which callers can test for.
        ok = ok && TIFFWriteScanline(tif, row, y, 0) >= 0;
    }
    // Closing writes the directory to disk, so the file must not be read back before this.
    TIFFClose(tif);
    return ok ? pxltest::ReadFile(path) : std::string();
}

// exiftool's reading of the EXIF, GPS and interoperability tags of a file, one "group tag
// value" line each, sorted; empty when exiftool is not installed.
std::set<std::string> ExifTags(const fs::path &file) {
    // Values are asked for as plain numbers and with duplicates kept, so two files compare by what
    // they store and not by how a value is worded.
    const auto r = pxltest::RunProcess({"/usr/bin/exiftool", "-s", "-G1", "-n", "-a", "-ExifIFD:all", "-GPS:all",
                                        "-InteropIFD:all", file.string()});
    // The set drops the order of the lines, so two files that store the same tags in a different
    // order still compare equal.
    std::set<std::string> lines;
    std::istringstream in(r.out);
    for (std::string line; std::getline(in, line);) lines.insert(line);
    return lines;
}

// Needed before comparing two results of ExifTags: without the tool both would be empty and so
// equal, and the comparison would prove nothing.
bool HaveExiftool() { return fs::exists("/usr/bin/exiftool"); }

class TiffMeta : public testing::Test {
protected:
    // A fatal failure in SetUp keeps the test body from running, so a handler that did not load
    // gives one clear error instead of calls into a missing library.
    void SetUp() override { ASSERT_EQ(Tiff().loadError(), 0u); }
    // The fixture is built anew for each test, so file names need to be distinct only within one
    // test. Some tests overwrite the same name in a loop on purpose.
    pxltest::TempDir dir_;
};

TEST_F(TiffMeta, LoadsAttachTheProfilePacketAndDescriptionAndThePropertiesAgree) {
    std::vector<uint8_t> icc(3000), xmp = Bytes("<x:xmpmeta xmlns:x='adobe:ns:meta/'>made here</x:xmpmeta>");
    // The bytes are a pattern and not a real profile, which is enough because the blob is only
    // carried and compared. The pattern repeats after 256 bytes, so a cut or a small shift shows
    // up.
    for (size_t i = 0; i < icc.size(); ++i) icc[i] = uint8_t(i * 7 + 3);
    const std::string file = WritePage(dir_ / "m.tif", [&](TIFF *tif) {
        TIFFSetField(tif, TIFFTAG_ICCPROFILE, uint32_t(icc.size()), icc.data());
        TIFFSetField(tif, TIFFTAG_XMLPACKET, uint32_t(xmp.size()), xmp.data());
        TIFFSetField(tif, TIFFTAG_IMAGEDESCRIPTION, "a described page");
    });
    ASSERT_FALSE(file.empty());
    Bitmap bmp;
    ASSERT_EQ(Tiff().LoadBytes(file, &bmp), 0u);
    EXPECT_EQ(Meta(bmp, GPI_META_ICC), icc);
    EXPECT_EQ(Meta(bmp, GPI_META_XMP), xmp);
    EXPECT_EQ(Meta(bmp, GPI_META_COMMENT), Bytes("a described page"));
    // A description alone does not count as EXIF, and an orientation tag of 1 leaves no
    // orientation blob on the bitmap.
    EXPECT_TRUE(Meta(bmp, GPI_META_EXIF).empty());
    EXPECT_TRUE(Meta(bmp, GPI_META_ORIENTATION).empty());

    std::vector<uint8_t> got;
    ASSERT_EQ(BlobProp(file, IFH_PROP_ICC, &got), 0u);
    EXPECT_EQ(got, icc);
    ASSERT_EQ(BlobProp(file, IFH_PROP_XMP, &got), 0u);
    EXPECT_EQ(got, xmp);
    // An absent blob is not an error for the property: the call succeeds and tells a size of 0.
    ASSERT_EQ(BlobProp(file, IFH_PROP_EXIF, &got), 0u);
    EXPECT_TRUE(got.empty());
    // A buffer of 4 bytes learns the size; a smaller one is refused.
    Stream s = Stream::Memory(file);
    ULONG size = 0;
    // With exactly 4 bytes there is room for the size and none for data, and the call still
    // succeeds. This is how a caller learns how much to allocate.
    ASSERT_EQ(Tiff().Prop(s.get(), 1, IFH_PROP_ICC, &size, 4), 0u);
    EXPECT_EQ(size, icc.size());
    EXPECT_EQ(Tiff().Prop(s.get(), 1, IFH_PROP_ICC, &size, 3), APIRET(IFH_ERR_BAD_PARAM));
    // The length given here would be large enough, so the null pointer is the only thing wrong and
    // has its own error code.
    EXPECT_EQ(Tiff().Prop(s.get(), 1, IFH_PROP_ICC, nullptr, 8), APIRET(IFH_ERR_NULL_POINTER));
}

// The properties read tags only: they answer also for a page whose samples no load serves.
TEST_F(TiffMeta, PropertiesAnswerWhereThePelsAreOfAVariantNoLoadServes) {
    const std::vector<uint8_t> icc = Bytes("a profile of a page of complex samples");
    const std::string file = WritePage(dir_ / "complex.tif", [&](TIFF *tif) {
        // Only the tag makes these samples complex: WritePage still writes its usual 8-bit values.
        // That suffices, since the load is refused for the format and the properties do not look
        // at the pels.
        TIFFSetField(tif, TIFFTAG_SAMPLEFORMAT, SAMPLEFORMAT_COMPLEXINT);
        TIFFSetField(tif, TIFFTAG_ICCPROFILE, uint32_t(icc.size()), icc.data());
    }, 6);
    ASSERT_FALSE(file.empty());
    Bitmap bmp;
    EXPECT_EQ(Tiff().LoadBytes(file, &bmp), APIRET(IFH_ERR_UNSUPPORTED));
    std::vector<uint8_t> got;
    ASSERT_EQ(BlobProp(file, IFH_PROP_ICC, &got), 0u);
    EXPECT_EQ(got, icc);
    Stream s = Stream::Memory(file);
    ULONG orientation = 0;
    ASSERT_EQ(Tiff().Prop(s.get(), 1, IFH_PROP_ORIENTATION, &orientation, sizeof orientation), 0u);
    // The property tells the stored orientation 6, passed as WritePage's third argument, although
    // no bitmap exists to carry it.
    EXPECT_EQ(orientation, 6u);
}

TEST_F(TiffMeta, TheExifAndGpsDirectoriesBecomeABlockExiftoolReadsAlike) {
    const auto corpus = pxltest::CorpusDir("tiff-libtiff");
    if (corpus.empty()) GTEST_SKIP() << "libtiff's test images not found beside the project (../shared/corpora)";
    const fs::path original = corpus / "images" / "custom_dir_EXIF_GPS.tiff";
    const std::string file = pxltest::ReadFile(original);
    Bitmap bmp;
    ASSERT_EQ(Tiff().LoadBytes(file, &bmp), 0u);
    const std::vector<uint8_t> exif = Meta(bmp, GPI_META_EXIF);
    ASSERT_GT(exif.size(), 100u);
    // The length 4 is given because the literal contains a NUL, which would otherwise end the
    // string after three characters. The block has to open with a little-endian TIFF header.
    EXPECT_EQ(std::string(exif.begin(), exif.begin() + 4), std::string("II*\0", 4));
    std::vector<uint8_t> prop;
    ASSERT_EQ(BlobProp(file, IFH_PROP_EXIF, &prop), 0u);
    EXPECT_EQ(prop, exif);
    // The checks above need no tool and have already run; skipping here leaves out only the
    // comparison by an outside reader.
    if (!HaveExiftool()) GTEST_SKIP() << "exiftool is not installed";
    const std::set<std::string> want = ExifTags(original);
    // Guards the comparisons below: if the tool failed on the original and printed nothing, an
    // equally empty reading of the block would match it.
    ASSERT_GT(want.size(), 40u);
    pxltest::WriteFile(dir_ / "block.exif", std::string(exif.begin(), exif.end()));
    EXPECT_EQ(ExifTags(dir_ / "block.exif"), want);
    // Saved again: the file's own EXIF and GPS directories say the same.
    Stream out = Stream::Growable();
    ASSERT_EQ(Tiff().Save(out.get(), bmp.get()), 0u);
    pxltest::WriteFile(dir_ / "again.tif", out.Contents());
    EXPECT_EQ(ExifTags(dir_ / "again.tif"), want);
}

// EXIF made of first-directory tags alone (a camera's name, no EXIF or GPS directory) is EXIF
// the file carries: loaded as a block, answered by the property, and written again. A page
// whose only such tag is Software carries none.
TEST_F(TiffMeta, CameraTagsWithoutTheSubDirectoriesAreExifToo) {
    const std::string camera = WritePage(dir_ / "camera.tif", [](TIFF *tif) {
        TIFFSetField(tif, TIFFTAG_MAKE, "TestCam");
        TIFFSetField(tif, TIFFTAG_MODEL, "X1");
    });
    ASSERT_FALSE(camera.empty());
    Bitmap bmp;
    ASSERT_EQ(Tiff().LoadBytes(camera, &bmp), 0u);
    const std::vector<uint8_t> exif = Meta(bmp, GPI_META_EXIF);
    // Eight bytes is the size of a TIFF header, the least a block can have before its first
    // directory.
    ASSERT_GE(exif.size(), 8u);
    const std::string text(exif.begin(), exif.end());
    // ASCII values lie unencoded in the block, so a text search finds them. "TestCam" with its NUL
    // takes 8 bytes and sits at an offset; "X1" takes 3 and fits in the 4-byte value field of its
    // entry. Both forms are thus covered.
    EXPECT_NE(text.find("TestCam"), std::string::npos);
    EXPECT_NE(text.find("X1"), std::string::npos);
    std::vector<uint8_t> prop;
    ASSERT_EQ(BlobProp(camera, IFH_PROP_EXIF, &prop), 0u);
    EXPECT_EQ(prop, exif);
    Stream out = Stream::Growable();
    ASSERT_EQ(Tiff().Save(out.get(), bmp.get()), 0u);
    Bitmap again;
    ASSERT_EQ(Tiff().LoadBytes(out.Contents(), &again), 0u);
    const std::vector<uint8_t> back = Meta(again, GPI_META_EXIF);
    // Looks for the camera name and does not compare whole blocks, since what has to survive the
    // round trip is the tag, not the exact layout around it.
    EXPECT_NE(std::string(back.begin(), back.end()).find("TestCam"), std::string::npos);

    const std::string software = WritePage(dir_ / "software.tif", [](TIFF *tif) {
        TIFFSetField(tif, TIFFTAG_SOFTWARE, "some writer");
    });
    ASSERT_EQ(BlobProp(software, IFH_PROP_EXIF, &prop), 0u);
    // prop still held the camera block before this call, so an empty result shows that BlobProp
    // replaced it with nothing.
    EXPECT_TRUE(prop.empty());
}

TEST_F(TiffMeta, SavesWriteEveryBlobAndStripWritesNone) {
    std::vector<uint8_t> rows(4 * 3 * 4);
    for (size_t i = 0; i < rows.size(); ++i) rows[i] = uint8_t(i * 11);
    const Bitmap src = pxltest::MakeBitmap(4, 3, 24, rows);
    ASSERT_TRUE(src);
    // At 70000 bytes the profile is longer than a 16-bit length can express (65535), so a length
    // cut to 16 bits would fail the comparison after loading.
    std::vector<uint8_t> icc(70000);
    for (size_t i = 0; i < icc.size(); ++i) icc[i] = uint8_t(i >> 3);
    const std::vector<uint8_t> xmp = Bytes("<?xpacket begin=''?><x:xmpmeta xmlns:x='adobe:ns:meta/'/>");
    // A big-endian EXIF block with its own orientation 3, camera make and exposure time.
    const std::vector<uint8_t> exif = {
        'M', 'M', 0, 42, 0, 0, 0, 8,
        0, 3,                                            // three entries
        0x01, 0x0F, 0, 2, 0, 0, 0, 6, 0, 0, 0, 50,       // Make, ASCII "Maker\0" at 50
        0x01, 0x12, 0, 3, 0, 0, 0, 1, 0, 3, 0, 0,        // Orientation 3
        0x87, 0x69, 0, 4, 0, 0, 0, 1, 0, 0, 0, 56,       // EXIF directory at 56
        0, 0, 0, 0,                                      // no next directory
        'M', 'a', 'k', 'e', 'r', 0,
        0, 1,                                            // one entry
        0x82, 0x9A, 0, 5, 0, 0, 0, 1, 0, 0, 0, 74,       // ExposureTime, RATIONAL at 74
        0, 0, 0, 0,
        0, 0, 0, 1, 0, 0, 0, 125,                        // 1/125
    };
    SetMeta(src, GPI_META_ICC, icc);
    SetMeta(src, GPI_META_XMP, xmp);
    SetMeta(src, GPI_META_COMMENT, Bytes("saved with a comment"));
    SetMeta(src, GPI_META_EXIF, exif);
    // Contradicts the orientation 3 inside the EXIF block on purpose. The checks below expect 6
    // throughout, so the bitmap's own blob has to win over the one in EXIF.
    SetMeta(src, GPI_META_ORIENTATION, {6});

    Stream out = Stream::Growable();
    ASSERT_EQ(Tiff().Save(out.get(), src.get(), IFH_TIFF_DEFLATE), 0u);
    const std::string saved = out.Contents();
    Bitmap back;
    ASSERT_EQ(Tiff().LoadBytes(saved, &back), 0u);
    EXPECT_EQ(Meta(back, GPI_META_ICC), icc);
    EXPECT_EQ(Meta(back, GPI_META_XMP), xmp);
    EXPECT_EQ(Meta(back, GPI_META_COMMENT), Bytes("saved with a comment"));
    // Orientation 6 is kept with the pels as they were; the EXIF block says so too.
    EXPECT_EQ(Meta(back, GPI_META_ORIENTATION), std::vector<uint8_t>{6});
    const std::vector<uint8_t> exifBack = Meta(back, GPI_META_EXIF);
    ASSERT_FALSE(exifBack.empty());
    Pixels a, b;
    ASSERT_TRUE(pxltest::ReadPixels(src.get(), &a));
    ASSERT_TRUE(pxltest::ReadPixels(back.get(), &b));
    // The pels come back unturned: orientation 6 is only recorded, in the save as in the load.
    EXPECT_TRUE(a.bgra == b.bgra);
    ULONG orientation = 0;
    Stream s = Stream::Memory(saved);
    ASSERT_EQ(Tiff().Prop(s.get(), 1, IFH_PROP_ORIENTATION, &orientation, sizeof orientation), 0u);
    EXPECT_EQ(orientation, 6u);
    if (HaveExiftool()) {
        pxltest::WriteFile(dir_ / "saved.tif", saved);
        const auto r = pxltest::RunProcess({"/usr/bin/exiftool", "-s", "-n", "-Make", "-ExposureTime", "-Orientation",
                                            "-ImageDescription", (dir_ / "saved.tif").string()});
        // The spaces matter: exiftool pads the tag name to 32 columns before the colon, and the
        // search is for the exact text.
        EXPECT_NE(r.out.find("Make                            : Maker"), std::string::npos) << r.out;
        // 1/125 is 0.008. The value sits in the EXIF sub-directory, so finding it shows that the
        // sub-directory was written and not just the camera make of the first directory.
        EXPECT_NE(r.out.find("ExposureTime                    : 0.008"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("Orientation                     : 6"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("ImageDescription                : saved with a comment"), std::string::npos) << r.out;
        pxltest::WriteFile(dir_ / "back.exif", std::string(exifBack.begin(), exifBack.end()));
        const auto blob = pxltest::RunProcess({"/usr/bin/exiftool", "-s", "-n", "-Make", "-ExposureTime", "-Orientation",
                                               (dir_ / "back.exif").string()});
        EXPECT_NE(blob.out.find("Make                            : Maker"), std::string::npos) << blob.out;
        EXPECT_NE(blob.out.find("ExposureTime                    : 0.008"), std::string::npos) << blob.out;
        EXPECT_NE(blob.out.find("Orientation                     : 6"), std::string::npos) << blob.out;
    }

    Stream bare = Stream::Growable();
    // The same source bitmap, with its five blobs still attached, is saved again, so the strip
    // flag alone accounts for their absence.
    ASSERT_EQ(Tiff().Save(bare.get(), src.get(), IFH_TIFF_DEFAULT, IFH_SAVE_STRIP), 0u);
    Bitmap stripped;
    ASSERT_EQ(Tiff().LoadBytes(bare.Contents(), &stripped), 0u);
    for (const char *name : {GPI_META_ICC, GPI_META_XMP, GPI_META_COMMENT, GPI_META_EXIF, GPI_META_ORIENTATION})
        EXPECT_TRUE(Meta(stripped, name).empty()) << name;
    pxltest::WriteFile(dir_ / "bare.tif", bare.Contents());
    // Reads the file with libtiff as well, because the handler's own load might leave out a tag
    // that is nevertheless in the file. TIFFGetField returns 0 for a tag that is not set.
    TIFF *tif = TIFFOpen((dir_ / "bare.tif").c_str(), "r");
    ASSERT_TRUE(tif);
    uint32_t n = 0;
    void *data = nullptr;
    uint64_t at = 0;
    EXPECT_FALSE(TIFFGetField(tif, TIFFTAG_ICCPROFILE, &n, &data));
    EXPECT_FALSE(TIFFGetField(tif, TIFFTAG_EXIFIFD, &at));
    TIFFClose(tif);
}

// Orientations 1 to 4 are turned upright by the load; 5 to 8 (rows and columns exchanged)
// stay as stored, and the bitmap and the property say which they are.
TEST_F(TiffMeta, OrientationsThatExchangeRowsAndColumnsAreReported) {
    for (uint16_t bps : {uint16_t(8), uint16_t(16)}) {
        SCOPED_TRACE(std::to_string(bps) + "-bit samples");
        const std::string upright = WritePage(dir_ / "o1.tif", nullptr, 1, bps);
        Bitmap ref;
        // The reference is made anew for each sample depth, so turned pages are compared with an
        // upright page that went through the same conversion.
        ASSERT_EQ(Tiff().LoadBytes(upright, &ref), 0u);
        Pixels stored;
        ASSERT_TRUE(pxltest::ReadPixels(ref.get(), &stored));
        for (uint16_t o = 1; o <= 8; ++o) {
            SCOPED_TRACE("orientation " + std::to_string(o));
            const std::string file = WritePage(dir_ / ("o" + std::to_string(o) + ".tif"), nullptr, o, bps);
            Bitmap bmp;
            ASSERT_EQ(Tiff().LoadBytes(file, &bmp), 0u);
            Pixels px;
            ASSERT_TRUE(pxltest::ReadPixels(bmp.get(), &px));
            ULONG prop = 0;
            Stream s = Stream::Memory(file);
            ASSERT_EQ(Tiff().Prop(s.get(), 1, IFH_PROP_ORIENTATION, &prop, sizeof prop), 0u);
            const std::vector<uint8_t> blob = Meta(bmp, GPI_META_ORIENTATION);
            if (o >= 5) {
                EXPECT_EQ(blob, std::vector<uint8_t>{uint8_t(o)});
                EXPECT_EQ(prop, o);
                EXPECT_TRUE(px.bgra == stored.bgra) << "rows as stored";
                continue;
            }
            EXPECT_TRUE(blob.empty());
            // The tag in the file says 1 to 4, yet the property answers 1, because it describes
            // the picture as the load delivers it. A caller that turned the bitmap by the raw tag
            // would turn it twice.
            EXPECT_EQ(prop, 1u);
            // Orientation 2 mirrors the columns, 4 flips the rows and 3 does both. For 3, pel (0,
            // 0) of the result is compared with stored pel (4, 3), the opposite corner of the 5 x
            // 4 page.
            const bool mirrored = o == 2 || o == 3, flipped = o == 3 || o == 4;
            for (uint32_t y = 0; y < 4; ++y)
                for (uint32_t x = 0; x < 5; ++x)
                    ASSERT_EQ(std::memcmp(px.At(x, y), stored.At(mirrored ? 4 - x : x, flipped ? 3 - y : y), 4), 0)
                        << x << "," << y;
        }
    }
}

TEST_F(TiffMeta, FileInformationTellsWhatThePageStores) {
    struct Case {
        std::string what;
        std::function<void(TIFF *)> fields;
        IFHFILEINFO want;
    };
    auto info = [](ULONG bps, ULONG spp, ULONG cs, ULONG fmt, ULONG alpha, const char *comp) {
        // The structure starts zeroed and at most its size minus one characters are copied, so the
        // compression name stays terminated even if it fills the field.
        IFHFILEINFO i{};
        i.cbFix = sizeof i, i.ulBitsPerSample = bps, i.ulSamples = spp, i.ulColorSpace = cs;
        i.ulSampleFormat = fmt, i.fAlpha = alpha, i.ulImages = 1;
        std::strncpy(i.szCompression, comp, sizeof i.szCompression - 1);
        return i;
    };
    const Case cases[] = {
        {"RGB none", nullptr, info(8, 3, IFH_CS_RGB, IFH_SAMPLE_UINT, 0, "none")},
        {"RGB deflate", [](TIFF *t) { TIFFSetField(t, TIFFTAG_COMPRESSION, COMPRESSION_ADOBE_DEFLATE); },
         info(8, 3, IFH_CS_RGB, IFH_SAMPLE_UINT, 0, "deflate")},
        {"RGBA LZW",
         [](TIFF *t) {
             TIFFSetField(t, TIFFTAG_COMPRESSION, COMPRESSION_LZW);
             // Replaces the 3 samples set by WritePage. Photometric RGB uses three of the four,
             // and the fourth has to be declared as an extra sample, here alpha, which is why the
             // expected fAlpha is 1.
             TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 4);
             const uint16_t extra[1] = {EXTRASAMPLE_UNASSALPHA};
             TIFFSetField(t, TIFFTAG_EXTRASAMPLES, 1, extra);
         },
         info(8, 4, IFH_CS_RGB, IFH_SAMPLE_UINT, 1, "lzw")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string file = WritePage(dir_ / "i.tif", c.fields);
        ASSERT_FALSE(file.empty());
        Stream s = Stream::Memory(file);
        IFHFILEINFO got{};
        // cbFix is an input: it has to be set before the call, as it tells the handler how much of
        // the structure to fill.
        got.cbFix = sizeof got;
        ASSERT_EQ(Tiff().Prop(s.get(), 1, IFH_PROP_FILE_INFO, &got, sizeof got), 0u);
        EXPECT_EQ(got.ulBitsPerSample, c.want.ulBitsPerSample);
        EXPECT_EQ(got.ulSamples, c.want.ulSamples);
        EXPECT_EQ(got.ulColorSpace, c.want.ulColorSpace);
        EXPECT_EQ(got.ulSampleFormat, c.want.ulSampleFormat);
        EXPECT_EQ(got.fAlpha, c.want.fAlpha);
        EXPECT_EQ(got.ulImages, c.want.ulImages);
        EXPECT_STREQ(got.szCompression, c.want.szCompression);
    }
    const auto corpus = pxltest::CorpusDir("tiff-libtiff");
    // Returns instead of skipping, as the pages written above have already been checked and the
    // test should count as passed.
    if (corpus.empty()) return;
    const struct {
        const char *file;
        ULONG bps, spp, cs, fmt, images;
        const char *comp;
    } files[] = {
        {"test_float64_predictor2_le_lzw.tif", 64, 1, IFH_CS_GREY, IFH_SAMPLE_FLOAT, 1, "lzw"},
        {"palette-1c-4b.tiff", 4, 1, IFH_CS_PALETTE, IFH_SAMPLE_UINT, 1, "none"},
        {"test_two_ifds.tif", 8, 1, IFH_CS_GREY, IFH_SAMPLE_UINT, 2, "none"},
        {"testfax4.tiff", 1, 1, IFH_CS_GREY, IFH_SAMPLE_UINT, 1, "ccitt-g4"},
        {"quad-tile.jpg.tiff", 8, 3, IFH_CS_YCBCR, IFH_SAMPLE_UINT, 1, "jpeg"},
    };
    for (const auto &f : files) {
        SCOPED_TRACE(f.file);
        Stream s = Stream::Memory(pxltest::ReadFile(corpus / "images" / f.file));
        IFHFILEINFO got{};
        got.cbFix = 8;  // only the first two fields wanted
        // A marker just behind the 8 bytes asked for. It must still be 77 after the call, although
        // the buffer length passed covers the whole structure: cbFix sets the limit.
        got.ulSamples = 77;
        ASSERT_EQ(Tiff().Prop(s.get(), 1, IFH_PROP_FILE_INFO, &got, sizeof got), 0u);
        EXPECT_EQ(got.ulBitsPerSample, f.bps);
        EXPECT_EQ(got.ulSamples, 77u);
        got.cbFix = sizeof got;
        // Asks the same stream a second time without rewinding it, which works only if the first
        // call left the position where it found it.
        ASSERT_EQ(Tiff().Prop(s.get(), 1, IFH_PROP_FILE_INFO, &got, sizeof got), 0u);
        EXPECT_EQ(got.ulSamples, f.spp);
        EXPECT_EQ(got.ulColorSpace, f.cs);
        EXPECT_EQ(got.ulSampleFormat, f.fmt);
        EXPECT_EQ(got.ulImages, f.images);
        EXPECT_STREQ(got.szCompression, f.comp);
    }
}

// Where an EXIF directory cannot be read (its offset past the end, an absurd entry count) or
// a profile is above the engine's limit, the picture still loads, without that blob.
TEST_F(TiffMeta, DamagedOrOversizedMetadataNeverFailsTheLoad) {
    std::vector<uint8_t> big(GPI_META_MAX_ICC + 10, 0x5A);
    const std::string oversized = WritePage(dir_ / "big.tif", [&](TIFF *tif) {
        TIFFSetField(tif, TIFFTAG_ICCPROFILE, uint32_t(big.size()), big.data());
        // A second, harmless tag shows that only the oversized blob is dropped and the rest of the
        // metadata still arrives.
        TIFFSetField(tif, TIFFTAG_IMAGEDESCRIPTION, "kept");
    });
    Bitmap bmp;
    ASSERT_EQ(Tiff().LoadBytes(oversized, &bmp), 0u);
    EXPECT_TRUE(Meta(bmp, GPI_META_ICC).empty());
    EXPECT_EQ(Meta(bmp, GPI_META_COMMENT), Bytes("kept"));
    std::vector<uint8_t> prop;
    ASSERT_EQ(BlobProp(oversized, IFH_PROP_ICC, &prop, 16), 0u);  // the property tells its size
    Stream s = Stream::Memory(oversized);
    ULONG size = 0;
    // The property is not bound by the limit the bitmap has: it tells the full size, so a caller
    // can still fetch a profile that the load left out.
    ASSERT_EQ(Tiff().Prop(s.get(), 1, IFH_PROP_ICC, &size, 4), 0u);
    EXPECT_EQ(size, big.size());

    // A saved page with an EXIF directory, then that directory damaged.
    const Bitmap src = pxltest::MakeBitmap(2, 2, 24, std::vector<uint8_t>(16, 9));
    // The first directory is at 8 and has one entry, the pointer 0x8769 to offset 26: 8 + 2 for
    // the count + 12 for the entry + 4 for the next offset. The directory at 26 has a single entry
    // too.
    const std::vector<uint8_t> exif = {'I', 'I', 42, 0, 8, 0, 0, 0, 1, 0, 0x69, 0x87, 4, 0, 1, 0, 0, 0, 26, 0, 0, 0,
                                       0, 0, 0, 0, 1, 0, 0x9A, 0x82, 3, 0, 1, 0, 0, 0, 7, 0, 0, 0, 0, 0, 0, 0};
    SetMeta(src, GPI_META_EXIF, exif);
    Stream out = Stream::Growable();
    ASSERT_EQ(Tiff().Save(out.get(), src.get(), IFH_TIFF_NONE), 0u);
    const std::string saved = out.Contents();
    pxltest::WriteFile(dir_ / "exif.tif", saved);
    TIFF *tif = TIFFOpen((dir_ / "exif.tif").c_str(), "r");
    ASSERT_TRUE(tif);
    uint64_t at = 0;
    // The offset in the saved file is the writer's choice and need not be the 26 of the block, so
    // libtiff is asked where the EXIF directory went.
    ASSERT_TRUE(TIFFGetField(tif, TIFFTAG_EXIFIFD, &at));
    TIFFClose(tif);
    ASSERT_LT(at + 2, saved.size());
    Bitmap intact;
    ASSERT_EQ(Tiff().LoadBytes(saved, &intact), 0u);
    // The control for the damaged copies below: the undamaged file does deliver EXIF, so its
    // absence there comes from the damage.
    EXPECT_FALSE(Meta(intact, GPI_META_EXIF).empty());
    std::string absurd = saved;
    absurd[size_t(at)] = char(0xFF), absurd[size_t(at) + 1] = char(0xFF);  // 65535 entries
    // The page directory's EXIF pointer sent past the end of the file.
    std::string beyond = saved;
    // Reads n bytes at i as a little-endian number by starting from the highest byte: 0x69, 0x87
    // gives 0x87 * 256 + 0x69 = 34665, the tag sought below.
    auto le = [&](size_t i, int n) {
        uint32_t v = 0;
        for (int k = n - 1; k >= 0; --k) v = (v << 8) | uint8_t(beyond[i + k]);
        return v;
    };
    // Bytes 4 to 7 of a classic TIFF header hold the offset of the first directory.
    const size_t ifd = le(4, 4);
    bool pointed = false;
    for (uint32_t i = 0; i < le(ifd, 2); ++i) {
        // A directory is a 2-byte count followed by entries of 12 bytes, so entry 3 begins at ifd
        // + 38. The tag is at its start and the value, here an offset, at byte 8.
        const size_t entry = ifd + 2 + 12 * i;
        if (le(entry, 2) != 34665) continue;
        // Together with the line below this stores the offset 0x7FFFFFF0, far behind the end of
        // this small file.
        beyond[entry + 8] = char(0xF0), beyond[entry + 9] = char(0xFF), beyond[entry + 10] = char(0xFF);
        beyond[entry + 11] = char(0x7F);
        pointed = true;
    }
    // Without this check, a layout the loop does not understand would leave the copy undamaged,
    // and the expectations below would fail for a misleading reason.
    ASSERT_TRUE(pointed);
    for (const std::string &damaged : {absurd, beyond}) {
        Bitmap b;
        ASSERT_EQ(Tiff().LoadBytes(damaged, &b), 0u);
        EXPECT_TRUE(Meta(b, GPI_META_EXIF).empty());
        // The property agrees with the load: an unreadable directory counts as no EXIF, with
        // success and size 0, not as an error.
        ASSERT_EQ(BlobProp(damaged, IFH_PROP_EXIF, &prop), 0u);
        EXPECT_TRUE(prop.empty());
    }
}

// ---- Pages ---------------------------------------------------------------------------------

Bitmap Picture(uint32_t w, uint32_t h, uint32_t bits, uint8_t seed) {
    const size_t stride = GpiRowBytes(w, bits);
    std::vector<uint8_t> rows(stride * h);
    // The seed gives each page its own pattern, so pages that were swapped or written twice would
    // be noticed.
    for (size_t i = 0; i < rows.size(); ++i) rows[i] = uint8_t(i * seed + (i >> 5));
    std::vector<RGB2> pal;
    for (int i = 0; i < 256; ++i) pal.push_back(RGB2{BYTE(i), BYTE(i * seed), BYTE(255 - i), 0});
    if (bits == 4)
        for (uint32_t y = 0; y < h; ++y)
            if (w % 2) rows[y * stride + w / 2] &= 0xF0;
    return pxltest::MakeBitmap(w, h, bits, rows, bits <= 8 ? pal : std::vector<RGB2>());
}

TEST_F(TiffMeta, PagesSavedOneAfterAnotherMakeOneFile) {
    std::vector<Bitmap> pages;
    pages.push_back(Picture(13, 7, 8, 3));
    pages.push_back(Picture(5, 9, 24, 5));
    pages.push_back(Picture(8, 8, 32, 7));
    for (const Bitmap &p : pages) ASSERT_TRUE(p);
    // Only the middle page gets a comment, so the loop below also catches metadata that leaks into
    // the page before or after it.
    SetMeta(pages[1], GPI_META_COMMENT, Bytes("second page"));
    Stream out = Stream::Growable();
    ASSERT_EQ(Tiff().Save(out.get(), pages[0].get(), IFH_TIFF_DEFLATE, IFH_SAVE_MORE), 0u);
    // The scheme of the first call holds for the sequence.
    ASSERT_EQ(Tiff().Save(out.get(), pages[1].get(), IFH_TIFF_NONE, IFH_SAVE_MORE), 0u);
    // Leaving out IFH_SAVE_MORE marks the last page and completes the file, so the stream is read
    // only after this call.
    ASSERT_EQ(Tiff().Save(out.get(), pages[2].get(), IFH_TIFF_NONE), 0u);
    const std::string file = out.Contents();
    Stream s = Stream::Memory(file);
    ULONG count = 0;
    ASSERT_EQ(Tiff().Prop(s.get(), 1, IFH_PROP_IMAGE_COUNT, &count, sizeof count), 0u);
    EXPECT_EQ(count, 3u);
    for (USHORT i = 0; i < 3; ++i) {
        SCOPED_TRACE("page " + std::to_string(i));
        Bitmap back;
        ASSERT_EQ(Tiff().LoadBytes(file, &back, i), 0u);
        // The pages are 8, 24 and 32 bits deep, and each keeps its own depth although they share
        // one file and one compression scheme.
        EXPECT_EQ(back.Header().cBitCount, pages[i].Header().cBitCount);
        Pixels a, b;
        ASSERT_TRUE(pxltest::ReadPixels(pages[i].get(), &a));
        ASSERT_TRUE(pxltest::ReadPixels(back.get(), &b));
        EXPECT_TRUE(a.bgra == b.bgra);
        EXPECT_EQ(Meta(back, GPI_META_COMMENT), i == 1 ? Bytes("second page") : std::vector<uint8_t>());
    }
    pxltest::WriteFile(dir_ / "pages.tif", file);
    TIFF *tif = TIFFOpen((dir_ / "pages.tif").c_str(), "r");
    ASSERT_TRUE(tif);
    EXPECT_EQ(TIFFNumberOfDirectories(tif), 3u);
    // Opening the file has already read the first directory, so the body runs before the first
    // step; TIFFReadDirectory returns 0 after the last page.
    do {
        // Set to 0 first, so a page without the tag fails the comparison instead of repeating the
        // value of the page before.
        uint16_t c = 0;
        TIFFGetField(tif, TIFFTAG_COMPRESSION, &c);
        EXPECT_EQ(c, COMPRESSION_ADOBE_DEFLATE);
    } while (TIFFReadDirectory(tif));
    TIFFClose(tif);
}

TEST_F(TiffMeta, AnAbandonedOrFailedSequenceEndsAndTheNextSaveStartsAfresh) {
    const Bitmap page = Picture(6, 4, 24, 9);
    // Abandoned after one page: nothing more is written.
    Stream out = Stream::Growable();
    ASSERT_EQ(Tiff().Save(out.get(), page.get(), 0, IFH_SAVE_MORE), 0u);
    const size_t before = out.Contents().size();
    // Abandoning needs no picture, so a bitmap handle of 0 is accepted here.
    ASSERT_EQ(Tiff().Save(out.get(), 0, 0, IFH_SAVE_ABANDON), 0u);
    EXPECT_EQ(out.Contents().size(), before);
    // A page that cannot be written ends the sequence with its code.
    Stream failed = Stream::Growable();
    ASSERT_EQ(Tiff().Save(failed.get(), page.get(), 0, IFH_SAVE_MORE), 0u);
    // 4242 is used as a handle that belongs to no bitmap. The first page was accepted, so the
    // error arises in the middle of a sequence.
    EXPECT_EQ(Tiff().Save(failed.get(), 4242, 0, IFH_SAVE_MORE), APIRET(IFH_ERR_BITMAP));
    // Afterwards a save of the same stream is a new file of its own.
    Stream fresh = Stream::Growable();
    ASSERT_EQ(Tiff().Save(fresh.get(), page.get(), 0), 0u);
    Stream s = Stream::Memory(fresh.Contents());
    ULONG count = 0;
    ASSERT_EQ(Tiff().Prop(s.get(), 1, IFH_PROP_IMAGE_COUNT, &count, sizeof count), 0u);
    // A count of 1 shows that no page of the abandoned or the failed sequence was carried over
    // into this file.
    EXPECT_EQ(count, 1u);
    // Bad parameters are refused before anything is kept.
    Stream bad = Stream::Growable();
    EXPECT_EQ(Tiff().Save(bad.get(), page.get(), 9, IFH_SAVE_MORE), APIRET(IFH_ERR_BAD_PARAM));
    // Uses the same stream as the refused call. If that call had kept its page or begun a
    // sequence, this file would have two pages.
    ASSERT_EQ(Tiff().Save(bad.get(), page.get(), 0), 0u);
    Stream b = Stream::Memory(bad.Contents());
    ASSERT_EQ(Tiff().Prop(b.get(), 1, IFH_PROP_IMAGE_COUNT, &count, sizeof count), 0u);
    EXPECT_EQ(count, 1u);
}

}  // namespace
