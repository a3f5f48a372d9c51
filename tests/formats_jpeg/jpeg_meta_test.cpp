// The JPEG handler's metadata: EXIF and XMP (APP1), the ICC profile in APP2 chunks and the
// comment, attached by loads, written by saves, answered by the properties without a decode;
// damaged or oversized blocks leave the picture loading. exiftool reads the files written
// here; cjpeg writes files of its own for the loads.
#include "handler_harness.h"
#include "jpeg_reference.h"
#include "metadata_testing.h"
#include "testsupport.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using pxltest::Bitmap;
using pxltest::Stream;

// The fixture below checks this library's loadError once before each test body, so the tests call
// its entry points without checking again.
const pxltest::HandlerLib &Jpeg() { return pxltest::BuiltHandler("pxljpeg.dll"); }

// Makes a 24-bit picture from packed rows, three bytes to a pel and no padding between rows;
// MakeBitmap gets them in that form.
Bitmap Picture(uint32_t w, uint32_t h) {
    std::vector<uint8_t> rows(size_t(w) * h * 3);
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x) {
            uint8_t *p = &rows[(size_t(y) * w + x) * 3];
            // Each pel depends on its place, so a shifted or mirrored picture would differ. At x =
            // 15, y = 11 the bytes are 240, 176 and 132. The first two wrap past 15, so sizes up
            // to 16 x 16 keep plain ramps.
            p[0] = uint8_t(x * 16), p[1] = uint8_t(y * 16), p[2] = uint8_t(128 + x - y);
        }
    return pxltest::MakeBitmap(w, h, 24, rows);
}

// Saves to a growable memory stream and returns the bytes. The check is EXPECT because a function
// that returns a value cannot use ASSERT; after a failed save the test goes on with whatever was
// written.
std::string Save(const Bitmap &bmp, ULONG flags = 0) {
    Stream out = Stream::Growable();
    EXPECT_EQ(Jpeg().Save(out.get(), bmp.get(), 0, flags), 0u);
    return out.Contents();
}

// Counts matches by searching again one byte after each hit, so overlapping ones count too: "aa"
// occurs twice in "aaa".
size_t Count(const std::string &bytes, std::string_view what) {
    size_t n = 0;
    for (size_t at = bytes.find(what); at != std::string::npos; at = bytes.find(what, at + 1)) ++n;
    return n;
}

// APP2 ICC chunks: the identifier, the chunk's number, the count, the bytes.
std::pair<int, std::string> IccChunk(int seq, int count, const std::string &bytes) {
    // The length 12 keeps the zero that ends the identifier, which a plain literal would lose. The
    // number and the count take one byte each. The first member is the marker's low byte, which
    // WithSegments writes after 0xFF; a chunk of 1000 bytes gives a payload of 1014.
    return {0xE2, std::string("ICC_PROFILE\0", 12) + char(seq) + char(count) + bytes};
}

class JpegMeta : public testing::Test {
protected:
    // A failed ASSERT here keeps the test body from running, so a library that did not load gives
    // one clear failure per test.
    void SetUp() override { ASSERT_EQ(Jpeg().loadError(), 0u); }
    pxltest::TempDir dir_;
};

TEST_F(JpegMeta, EveryKindTravelsByteForByteThroughASaveAndALoad) {
    const std::string exif = pxltest::ExifBlock(6), xmp = pxltest::XmpPacket("harbour at dawn");
    // More than one APP2 chunk holds (557536 bytes: nine chunks).
    const std::string icc = pxltest::IccProfile("test1.icc", 200000);
    const std::string comment = "taken from the pier";
    Bitmap src = Picture(16, 12);
    ASSERT_TRUE(pxltest::SetBitmapMeta(src.get(), GPI_META_EXIF, exif));
    ASSERT_TRUE(pxltest::SetBitmapMeta(src.get(), GPI_META_XMP, xmp));
    ASSERT_TRUE(pxltest::SetBitmapMeta(src.get(), GPI_META_ICC, icc));
    ASSERT_TRUE(pxltest::SetBitmapMeta(src.get(), GPI_META_COMMENT, comment));
    const std::string bytes = Save(src);
    // A segment's 16-bit length counts its own two bytes, which leaves 65533; the identifier takes
    // 12 and the numbers 2, so 65519 bytes of profile fit. Rounded up, (557536 + 65518) / 65519 is
    // 9.
    EXPECT_EQ(Count(bytes, std::string_view("ICC_PROFILE\0", 12)), (icc.size() + 65518) / 65519);

    Bitmap back;
    ASSERT_EQ(Jpeg().LoadBytes(bytes, &back), 0u);
    EXPECT_EQ(pxltest::BitmapMeta(back.get(), GPI_META_EXIF), exif);
    EXPECT_EQ(pxltest::BitmapMeta(back.get(), GPI_META_XMP), xmp);
    EXPECT_EQ(pxltest::BitmapMeta(back.get(), GPI_META_ICC), icc);
    EXPECT_EQ(pxltest::BitmapMeta(back.get(), GPI_META_COMMENT), comment);
    // The source bitmap was given no orientation of its own: this 6 is read out of the EXIF block
    // by the load.
    EXPECT_EQ(pxltest::BitmapMeta(back.get(), GPI_META_ORIENTATION), "\x06");

    // The properties read the same from the markers, and leave the stream where it was.
    Stream s = Stream::Memory(bytes);
    EXPECT_EQ(pxltest::BlobProp(Jpeg(), s.get(), IFH_PROP_EXIF), exif);
    EXPECT_EQ(pxltest::BlobProp(Jpeg(), s.get(), IFH_PROP_XMP), xmp);
    EXPECT_EQ(pxltest::BlobProp(Jpeg(), s.get(), IFH_PROP_ICC), icc);
    EXPECT_EQ(pxltest::OrientationProp(Jpeg(), s.get()), 6u);
    // Starts at 1 so that a query which wrote nothing could not pass for position 0.
    ULONG pos = 1;
    GsiQueryPos(s.get(), &pos);
    EXPECT_EQ(pos, 0u);
    // A buffer too small for the blob still gets its whole size.
    ULONG head[2] = {0, 0};
    // The call still returns 0 for the short buffer, so a caller has to compare head[0] with the
    // room it gave.
    ASSERT_EQ(Jpeg().Prop(s.get(), 1, IFH_PROP_ICC, head, sizeof head), 0u);
    EXPECT_EQ(head[0], icc.size());

    // GTEST_SKIP leaves the test at once, so the checks that need no outside tool all stand above
    // it.
    if (!pxltest::HaveTool("/usr/bin/exiftool")) GTEST_SKIP() << "exiftool is not installed";
    const auto file = dir_ / "meta.jpg";
    pxltest::WriteFile(file, bytes);
    // With -b exiftool prints the raw bytes of the tag, which lets the profile and the packet be
    // compared byte for byte.
    EXPECT_EQ(pxltest::Exiftool({"-b", "-ICC_Profile"}, file), icc);
    EXPECT_EQ(pxltest::Exiftool({"-b", "-XMP"}, file), xmp);
    // -s3 prints bare values, one to a line, and -n keeps the orientation a number, hence "6" and
    // not a description of the turn.
    EXPECT_EQ(pxltest::Exiftool({"-s3", "-n", "-Orientation", "-Make", "-Comment"}, file),
              "6\npxltest\n" + comment + "\n");
}

TEST_F(JpegMeta, StripWritesNoneAndABitmapsOrientationGoesIntoItsExif) {
    Bitmap src = Picture(8, 8);
    ASSERT_TRUE(pxltest::SetBitmapMeta(src.get(), GPI_META_EXIF, pxltest::ExifBlock(6)));
    ASSERT_TRUE(pxltest::SetBitmapMeta(src.get(), GPI_META_ICC, pxltest::IccProfile("test3.icc", 3000)));
    ASSERT_TRUE(pxltest::SetBitmapMeta(src.get(), GPI_META_XMP, pxltest::XmpPacket("x")));
    ASSERT_TRUE(pxltest::SetBitmapMeta(src.get(), GPI_META_COMMENT, "c"));
    const std::string stripped = Save(src, IFH_SAVE_STRIP);
    // EXIF and XMP share the APP1 marker, so they are looked for by their identifiers. A comment
    // has no identifier and is looked for by its marker, 0xFFFE, below.
    for (const char *id : {"Exif", "ICC_PROFILE", "http://ns.adobe.com/xap"})
        EXPECT_EQ(stripped.find(id), std::string::npos) << id;
    EXPECT_EQ(jpegref::FindSegment(stripped, 0xFFFE), std::string::npos);
    Bitmap back;
    ASSERT_EQ(Jpeg().LoadBytes(stripped, &back), 0u);
    char name[GPI_META_MAX_NAME];
    // Index 0 is the first item of the bitmap's metadata; when even that is missing, no kind at
    // all was attached, whatever its name.
    EXPECT_FALSE(GpiEnumBitmapMeta(back.get(), 0, name, sizeof name)) << name;

    // A picture turned upright says so (orientation 1) in the EXIF it is saved with; the rest
    // of the block is kept.
    const uint8_t upright = 1;
    // The bitmap now holds two answers, 6 in its EXIF and 1 as its own orientation. The save has
    // to let the second win, or a viewer would turn the picture again.
    ASSERT_TRUE(GpiSetBitmapMeta(src.get(), GPI_META_ORIENTATION, &upright, 1));
    const std::string turned = Save(src);
    Stream s = Stream::Memory(turned);
    EXPECT_EQ(pxltest::OrientationProp(Jpeg(), s.get()), 1u);
    // The block must equal one built with orientation 1 from the start, so a save that patched the
    // value but moved or dropped other entries would fail here.
    EXPECT_EQ(pxltest::BlobProp(Jpeg(), s.get(), IFH_PROP_EXIF), pxltest::ExifBlock(1));
}

// Here another program splits the profile into chunks, so the load is not merely reading back the
// layout that this handler's own save chose.
TEST_F(JpegMeta, AProfileEmbeddedByCjpegLoadsWhole) {
    if (!pxltest::HaveTool("/usr/bin/cjpeg")) GTEST_SKIP() << "cjpeg is not installed";
    const std::string icc = pxltest::IccProfile("test1.icc", 150000);
    const auto iccFile = dir_ / "profile.icc";
    pxltest::WriteFile(iccFile, icc);
    // A binary PPM of 4 x 3 pels with maximum 255. One newline ends the header, and the 12 pels of
    // three bytes follow directly; the last one, i = 11, is 220, 90, 55.
    std::string ppm = "P6\n4 3\n255\n";
    for (int i = 0; i < 12; ++i) ppm += std::string{char(i * 20), char(200 - i * 10), char(i * 5)};
    pxltest::WriteFile(dir_ / "in.ppm", ppm);
    const std::string bytes = jpegref::Cjpeg({"-icc", iccFile.string()}, dir_ / "in.ppm", dir_.path());
    // Cjpeg returns an empty string when the tool fails, for instance on an option it does not
    // know, so that is told apart from a failed load.
    ASSERT_FALSE(bytes.empty());
    Bitmap back;
    ASSERT_EQ(Jpeg().LoadBytes(bytes, &back), 0u);
    EXPECT_EQ(pxltest::BitmapMeta(back.get(), GPI_META_ICC), icc);
    Stream s = Stream::Memory(bytes);
    EXPECT_EQ(pxltest::BlobProp(Jpeg(), s.get(), IFH_PROP_ICC), icc);
    // A block that is absent is answered with an empty blob, and an absent orientation with 1, the
    // upright one.
    EXPECT_EQ(pxltest::BlobProp(Jpeg(), s.get(), IFH_PROP_EXIF), "") << "the file has none";
    EXPECT_EQ(pxltest::OrientationProp(Jpeg(), s.get()), 1u);
}

// Damaged chunk sets and blocks beyond their limits are left off; everything else of the file
// still loads, pels included.
TEST_F(JpegMeta, DamagedAndOversizedBlocksAreLeftOffAndThePictureLoads) {
    const std::string plain = Save(Picture(8, 8));
    Bitmap reference;
    // The pels to expect come from decoding the plain file, not from Picture: the loss of the
    // compression is then the same on both sides and the comparison can be exact.
    ASSERT_EQ(Jpeg().LoadBytes(plain, &reference), 0u);
    pxltest::Pixels want;
    ASSERT_TRUE(pxltest::ReadPixels(reference.get(), &want));
    // Different letters and a shorter last chunk make a wrong order or a lost piece visible in the
    // joined profile.
    const std::string a(1000, 'a'), b(1000, 'b'), c(700, 'c');
    const std::string exif = pxltest::ExifBlock(3);
    std::string badIfd = exif;
    // Bytes 4 to 7 of the TIFF header hold the offset of the first directory, so changing byte 7
    // moves it in either byte order.
    badIfd[7] = char(0xF0);  // the first directory's offset beyond the block
    // One more byte than the ICC limit, in chunks of 65519 bytes.
    const std::string huge(GPI_META_MAX_ICC + 1, 'h');
    std::vector<std::pair<int, std::string>> hugeChunks;
    const int hugeCount = int((huge.size() + 65518) / 65519);
    // Numbers run from 1. substr stops at the end of the string, so the last chunk takes just what
    // remains.
    for (int i = 0; i < hugeCount; ++i) hugeChunks.push_back(IccChunk(i + 1, hugeCount, huge.substr(size_t(i) * 65519, 65519)));
    const std::pair<int, std::string> exifSegment{0xE1, std::string("Exif\0\0", 6) + exif};

    // The small chunk sets are each followed by a good EXIF segment with orientation 3; a reader
    // that gave up at a bad chunk would miss it.
    const struct {
        const char *what;
        std::vector<std::pair<int, std::string>> segments;
        // Chunks are joined by number, not by place: 2, 1, 3 in the file loads as a + b + c. A set
        // with a gap, a repeat or a false count gives no profile at all, not a part of one.
        std::string icc;           // what loads as the profile
        // The block is handed on as it stands, even when it cannot be parsed: "garbage!" comes
        // back unchanged. The bare prefix leaves nothing to attach.
        std::string exif;          // what loads as EXIF
        // 3 when the EXIF can be read; 1 when it is absent, empty or unreadable.
        uint32_t orientation;
    } cases[] = {
        {"chunks out of order", {IccChunk(2, 3, b), IccChunk(1, 3, a), IccChunk(3, 3, c), exifSegment}, a + b + c, exif, 3},
        {"a chunk missing", {IccChunk(1, 3, a), IccChunk(3, 3, c), exifSegment}, "", exif, 3},
        {"a number twice", {IccChunk(1, 3, a), IccChunk(1, 3, b), IccChunk(3, 3, c), exifSegment}, "", exif, 3},
        {"counts that disagree", {IccChunk(1, 2, a), IccChunk(2, 3, b), exifSegment}, "", exif, 3},
        {"chunk number 0", {IccChunk(0, 1, a), exifSegment}, "", exif, 3},
        {"a number beyond the count", {IccChunk(1, 1, a), IccChunk(2, 1, b), exifSegment}, "", exif, 3},
        {"a chunk without its numbers", {{0xE2, std::string("ICC_PROFILE\0", 12)}, exifSegment}, "", exif, 3},
        {"a profile beyond the limit", hugeChunks, "", "", 1},
        {"EXIF whose directory lies outside it", {{0xE1, std::string("Exif\0\0", 6) + badIfd}}, "", badIfd, 1},
        {"EXIF of its prefix alone", {{0xE1, std::string("Exif\0\0", 6)}}, "", "", 1},
        {"EXIF of garbage", {{0xE1, std::string("Exif\0\0", 6) + "garbage!"}}, "", "garbage!", 1},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.what);
        const std::string bytes = jpegref::WithSegments(plain, k.segments);
        Bitmap bmp;
        ASSERT_EQ(Jpeg().LoadBytes(bytes, &bmp), 0u);
        pxltest::Pixels got;
        ASSERT_TRUE(pxltest::ReadPixels(bmp.get(), &got));
        EXPECT_EQ(got.bgra, want.bgra);
        EXPECT_EQ(pxltest::BitmapMeta(bmp.get(), GPI_META_ICC), k.icc);
        EXPECT_EQ(pxltest::BitmapMeta(bmp.get(), GPI_META_EXIF), k.exif);
        Stream s = Stream::Memory(bytes);
        // The property must make the same choice as the load, since the two answer for the same
        // file.
        EXPECT_EQ(pxltest::BlobProp(Jpeg(), s.get(), IFH_PROP_ICC), k.icc);
        EXPECT_EQ(pxltest::OrientationProp(Jpeg(), s.get()), k.orientation);
    }
}

TEST_F(JpegMeta, FileInformationComesFromTheFrameHeader) {
    std::vector<uint8_t> rampRows(64);
    for (size_t i = 0; i < rampRows.size(); ++i) rampRows[i] = uint8_t(i * 4);
    std::vector<RGB2> ramp(256);
    // Entry i is the grey level i, so the 8-bit picture holds nothing but grey and is expected to
    // be saved with one component.
    for (int i = 0; i < 256; ++i) ramp[size_t(i)] = RGB2{BYTE(i), BYTE(i), BYTE(i), 0};
    const std::string baseline = Save(Picture(8, 8));
    std::string lossless = baseline;
    const size_t sof = jpegref::FindSegment(lossless, 0xFFC0);
    ASSERT_NE(sof, std::string::npos);
    // FindSegment gives the place of the 0xFF, so the marker's code is one byte on. The scan stays
    // baseline data; the answer must therefore come from the header, with no decode.
    lossless[sof + 1] = char(0xC3);  // the frame header of a lossless file
    const std::vector<uint8_t> cmyk(4 * 4 * 4, 100);

    const struct {
        const char *what;
        std::string bytes;
        ULONG samples, colorSpace;
        const char *compression;
    } cases[] = {
        {"colour", baseline, 3, IFH_CS_YCBCR, "baseline"},
        {"progressive", Save(Picture(8, 8), IFH_SAVE_INTERLACED), 3, IFH_CS_YCBCR, "progressive"},
        {"grey", [&] {
             // A lambda called on the spot builds this file, because the grey picture needs its
             // colour table and a stream of its own.
             Stream out = Stream::Growable();
             Bitmap grey = pxltest::MakeBitmap(8, 8, 8, rampRows, ramp);
             EXPECT_EQ(Jpeg().Save(out.get(), grey.get()), 0u);
             return out.Contents();
         }(), 1, IFH_CS_GREY, "baseline"},
        {"CMYK with the Adobe marker", jpegref::EncodeCmyk(4, 4, cmyk, true, 90), 4, IFH_CS_CMYK, "baseline"},
        {"lossless", lossless, 3, IFH_CS_YCBCR, "lossless"},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.what);
        Stream s = Stream::Memory(k.bytes);
        const auto info = pxltest::FileInfoProp(Jpeg(), s.get());
        ASSERT_TRUE(info);
        EXPECT_EQ(info->ulBitsPerSample, 8u);
        EXPECT_EQ(info->ulSamples, k.samples);
        EXPECT_EQ(info->ulColorSpace, k.colorSpace);
        EXPECT_EQ(info->ulSampleFormat, ULONG(IFH_SAMPLE_UINT));
        EXPECT_EQ(info->fAlpha, 0u);
        EXPECT_EQ(info->ulImages, 1u);
        EXPECT_STREQ(info->szCompression, k.compression);
        ULONG pos = 1;
        GsiQueryPos(s.get(), &pos);
        EXPECT_EQ(pos, 0u);
    }
    // A caller's shorter record is filled as far as its cbFix says.
    Stream s = Stream::Memory(baseline);
    IFHFILEINFO small{};
    // Eight bytes reach through ulBitsPerSample and end before ulSamples, so the 77 set below must
    // survive. The buffer length passed is that of the full record: cbFix decides, not the buffer.
    small.cbFix = 8;
    small.ulSamples = 77;
    ASSERT_EQ(Jpeg().Prop(s.get(), 1, IFH_PROP_FILE_INFO, &small, sizeof small), 0u);
    EXPECT_EQ(small.ulBitsPerSample, 8u);
    EXPECT_EQ(small.ulSamples, 77u);
}

TEST_F(JpegMeta, PropertiesOfWhatIsNoJpegOrIsCutShort) {
    ULONG buffer[4];
    Stream png = Stream::Memory(std::string("\x89PNG\r\n\x1a\n", 8));
    // Each property has to check the signature itself, since a caller may ask for any of them
    // without a load first.
    for (USHORT prop : {IFH_PROP_ICC, IFH_PROP_EXIF, IFH_PROP_XMP, IFH_PROP_ORIENTATION, IFH_PROP_FILE_INFO})
        EXPECT_EQ(Jpeg().Prop(png.get(), 1, prop, buffer, sizeof buffer), APIRET(PXL_ERR_UNKNOWN_FORMAT)) << prop;
    const std::string whole = jpegref::WithSegments(Save(Picture(8, 8)), {IccChunk(1, 1, "abc")});
    const size_t app2 = jpegref::FindSegment(whole, 0xFFE2);
    // The chunk was inserted right after SOI, so app2 is 2 and the cut leaves 12 bytes: SOI,
    // marker, length and six bytes of the identifier. The length still promises 19.
    Stream cut = Stream::Memory(whole.substr(0, app2 + 10));
    EXPECT_EQ(Jpeg().Prop(cut.get(), 1, IFH_PROP_ICC, buffer, sizeof buffer), APIRET(IFH_ERR_TRUNCATED));
    ULONG pos = 1;
    GsiQueryPos(cut.get(), &pos);
    // A failed query puts the stream back as well, so the caller can try another handler or
    // property from the same place.
    EXPECT_EQ(pos, 0u);
    // These two fix the order of the checks: a null buffer is reported before the stream is found
    // truncated, and a foreign format before a buffer of 3 bytes is found too small.
    EXPECT_EQ(Jpeg().Prop(cut.get(), 1, IFH_PROP_ICC, nullptr, 0), APIRET(IFH_ERR_NULL_POINTER));
    EXPECT_EQ(Jpeg().Prop(png.get(), 1, IFH_PROP_ICC, buffer, 3), APIRET(PXL_ERR_UNKNOWN_FORMAT));
}

}  // namespace
