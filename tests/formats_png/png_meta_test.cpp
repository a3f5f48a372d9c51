// Metadata of PNG files: the ICC profile, EXIF, XMP, comment and orientation attached by
// loads, written by saves, answered by the properties without a load; damaged and oversized
// chunks; the file information; a cross-check with exiftool on files the tests write.
#include "handler_harness.h"
#include "image_testing.h"
#include "png_reference.h"
#include "testsupport.h"

#include <gtest/gtest.h>
#include <png.h>
#include <zlib.h>

#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace {

using pxltest::Bitmap;
using pxltest::Pixels;
using pxltest::Stream;
using Bytes = std::vector<uint8_t>;

// Every test and helper reaches the handler through this accessor, so the load check in the
// fixture's SetUp covers them all.
const pxltest::HandlerLib &Png() { return pxltest::BuiltHandler("pxlpng.dll"); }

Bytes Of(std::string_view s) { return Bytes(s.begin(), s.end()); }
std::string Str(const Bytes &b) { return std::string(b.begin(), b.end()); }

// ---- Blobs --------------------------------------------------------------------------------

// A TIFF-structured EXIF block whose IFD0 holds the orientation and a software name.
Bytes Exif(uint16_t orientation, bool bigEndian = false) {
    // The block is 47 bytes: an 8-byte header, IFD0 at offset 8 (2-byte count, two 12-byte
    // entries, 4-byte next offset) and the 9-byte name at 38. Tests that patch bytes or compare
    // whole blobs rely on this layout.
    Bytes b;
    auto u16 = [&](uint16_t v) {
        if (bigEndian) b.insert(b.end(), {uint8_t(v >> 8), uint8_t(v)});
        else b.insert(b.end(), {uint8_t(v), uint8_t(v >> 8)});
    };
    // The halves are swapped here and the bytes within each half in u16, so 8 becomes 08 00 00 00
    // in little-endian and 00 00 00 08 in big-endian order.
    auto u32 = [&](uint32_t v) {
        if (bigEndian) u16(uint16_t(v >> 16)), u16(uint16_t(v));
        else u16(uint16_t(v)), u16(uint16_t(v >> 16));
    };
    b.insert(b.end(), bigEndian ? std::initializer_list<uint8_t>{'M', 'M'} : std::initializer_list<uint8_t>{'I', 'I'});
    u16(42);
    u32(8);
    u16(2);                                   // entries
    // A SHORT fills only the first two bytes of the 4-byte value field, in either byte order; the
    // zero after it is padding. The value therefore sits at offset 18 of the block.
    u16(0x0112), u16(3), u32(1), u16(orientation), u16(0);  // Orientation, SHORT
    // Nine bytes, the terminating NUL included, do not fit the 4-byte value field, so the entry
    // holds their offset instead: 8 + 2 + 24 + 4 = 38. Adding an entry moves the name and changes
    // this sum.
    u16(0x0131), u16(2), u32(9), u32(8 + 2 + 24 + 4);      // Software, ASCII, at the end
    u32(0);                                   // no next IFD
    const char name[] = "pxl test";
    b.insert(b.end(), name, name + 9);
    return b;
}

// A small ICC profile: a valid header (size, 'acsp', display class, RGB, XYZ) and one tag, the
// media white point.
Bytes Icc() {
    // Header, tag count, one tag entry and the tag's data: 128 + 4 + 12 + 20 = 164 bytes. Zero
    // filling supplies all the reserved fields that are not set below.
    Bytes p(128 + 4 + 12 + 20, 0);
    auto be32 = [&](size_t at, uint32_t v) {
        for (int i = 0; i < 4; ++i) p[at + i] = uint8_t(v >> (24 - 8 * i));
    };
    be32(0, uint32_t(p.size()));
    // The lengths passed to memcpy are explicit because several of these literals contain NUL
    // bytes, at which a string function would stop.
    std::memcpy(&p[8], "\x02\x10\x00\x00", 4);  // version 2.1
    std::memcpy(&p[12], "mntr", 4);
    std::memcpy(&p[16], "RGB ", 4);
    std::memcpy(&p[20], "XYZ ", 4);
    std::memcpy(&p[36], "acsp", 4);
    std::memcpy(&p[68], "\x00\x00\xF6\xD6\x00\x01\x00\x00\x00\x00\xD3\x2D", 12);  // D50
    for (size_t i = 84; i < 100; ++i) p[i] = uint8_t(i * 7);                  // profile ID
    be32(128, 1);  // tags
    std::memcpy(&p[132], "wtpt", 4);
    // The tag's data starts right after the tag table, at 128 + 4 + 12 = 144, and takes 20 bytes:
    // type signature, four reserved bytes and three 4-byte numbers.
    be32(136, 144);
    be32(140, 20);
    std::memcpy(&p[144], "XYZ ", 4);
    std::memcpy(&p[152], "\x00\x00\xF3\x51\x00\x01\x00\x00\x00\x01\x16\xCC", 12);
    return p;
}

// The title has non-ASCII letters so that a change of encoding on the way would show. Its literal
// is split before the final "e" because a hex escape takes in every hex digit that follows it.
Bytes Xmp() {
    return Of("<?xpacket begin='\xEF\xBB\xBF' id='W5M0MpCehiHzreSzNTczkc9d'?>"
              "<x:xmpmeta xmlns:x='adobe:ns:meta/'><rdf:RDF xmlns:rdf='http://www.w3.org/1999/02/22-rdf-syntax-ns#'>"
              "<rdf:Description rdf:about='' xmlns:dc='http://purl.org/dc/elements/1.1/'>"
              "<dc:title><rdf:Alt><rdf:li xml:lang='x-default'>Gr\xC3\xBC\xC3\x9F" "e</rdf:li></rdf:Alt></dc:title>"
              "</rdf:Description></rdf:RDF></x:xmpmeta><?xpacket end='w'?>");
}

// The assertion is fatal only to this helper: on failure it returns and the calling test goes on,
// to fail later where it compares the blob.
void SetMeta(const Bitmap &bmp, const char *name, const Bytes &b) {
    ASSERT_TRUE(GpiSetBitmapMeta(bmp.get(), name, b.data(), ULONG(b.size()))) << name;
}

// The blob `name` of a bitmap; nullopt when it has none.
std::optional<Bytes> MetaOf(const Bitmap &bmp, const char *name) {
    // The first call, without a buffer, asks for the size and the second copies the bytes. A count
    // of zero or less is taken as no blob, so an empty blob cannot be told from a missing one
    // here.
    const LONG n = GpiQueryBitmapMeta(bmp.get(), name, nullptr, 0);
    if (n <= 0) return std::nullopt;
    Bytes b(static_cast<size_t>(n));
    if (GpiQueryBitmapMeta(bmp.get(), name, b.data(), ULONG(b.size())) != n) return std::nullopt;
    return b;
}

// A blob property of a stream: nullopt when the call fails, empty when the file has none.
// The stream's position must be left where it was.
std::optional<Bytes> BlobProp(const std::string &file, USHORT property) {
    // The property's answer is a 4-byte size followed by the blob. The size may exceed what was
    // copied, so one larger than the space behind it gives nullopt rather than a shortened blob.
    Stream s = Stream::Memory(file);
    std::vector<uint8_t> buf(16u << 20);
    if (Png().Prop(s.get(), 1, property, buf.data(), buf.size()) != 0) return std::nullopt;
    ULONG size = 0;
    std::memcpy(&size, buf.data(), 4);
    // Starting at 1 makes the check below fail also when the query leaves the variable untouched,
    // since the expected position is 0.
    ULONG pos = 1;
    GsiQueryPos(s.get(), &pos);
    EXPECT_EQ(pos, 0u) << "property " << property;
    if (size > buf.size() - 4) return std::nullopt;
    return Bytes(buf.begin() + 4, buf.begin() + 4 + size);
}

ULONG OrientationProp(const std::string &file) {
    Stream s = Stream::Memory(file);
    // No expected orientation is 0, so a call that succeeds without writing the value still fails
    // the caller's comparison.
    ULONG v = 0;
    EXPECT_EQ(Png().Prop(s.get(), 1, IFH_PROP_ORIENTATION, &v, sizeof v), 0u);
    return v;
}

std::string CommentProp(const std::string &file) {
    Stream s = Stream::Memory(file);
    // The '?' filling makes the handler supply the terminating NUL itself; a zeroed buffer would
    // hide that it was left out.
    std::vector<char> text(1 << 20, '?');
    EXPECT_EQ(Png().Prop(s.get(), 1, IFH_PROP_COMMENT, text.data(), text.size()), 0u);
    return text.data();
}

// ---- Chunks -------------------------------------------------------------------------------

using pngref::Chunk;
using pngref::PutBe32;

std::string Deflate(const std::string &in) {
    // The variable goes in as the capacity, the worst case for this input, and comes back as the
    // length written, to which the string is then cut. The result is a zlib stream, so it ends in
    // a 4-byte adler32.
    uLongf n = compressBound(uLong(in.size()));
    std::string out(n, '\0');
    compress2(reinterpret_cast<Bytef *>(out.data()), &n, reinterpret_cast<const Bytef *>(in.data()),
              uLong(in.size()), 9);
    out.resize(n);
    return out;
}

// The chunk types of a PNG file in order.
std::vector<std::string> ChunkTypes(const std::string &png) {
    std::vector<std::string> types;
    for (const pngref::ChunkView &c : pngref::Chunks(png)) types.push_back(c.type);
    return types;
}

// Built by count, because a string made from the literal "\0" alone would be empty. The chunk data
// below is joined from it wherever a field needs a zero byte.
const std::string kNul(1, '\0');

class PngMetaEnv : public testing::Test {
protected:
    // A fatal failure in SetUp keeps the test body from running, so a library that did not load is
    // reported once per test and not through failing calls.
    void SetUp() override { ASSERT_EQ(Png().loadError(), 0u) << pxltest::HandlerPath("pxlpng.dll"); }
};

// A bitmap with every kind of blob, saved: `comment` decides between tEXt and iTXt.
struct Tagged {
    Bytes icc = Icc(), exif = Exif(6), xmp = Xmp(), comment;
    std::string file;
};

// Returns the blobs that were attached together with the file, so callers compare against the
// input. With the strip flag the blobs are still filled in although the file is expected to lack
// them.
Tagged SaveTagged(uint32_t bits, const std::string &comment, ULONG flags = 0) {
    Tagged t;
    t.comment = Of(comment);
    const uint32_t w = 5, h = 3;
    Bitmap bmp = pxltest::MakeBitmap(w, h, bits, Bytes(GpiRowBytes(w, bits) * h, 0x5A));
    EXPECT_TRUE(bmp);
    SetMeta(bmp, GPI_META_ICC, t.icc);
    SetMeta(bmp, GPI_META_EXIF, t.exif);
    SetMeta(bmp, GPI_META_XMP, t.xmp);
    SetMeta(bmp, GPI_META_COMMENT, t.comment);
    Stream out = Stream::Growable();
    EXPECT_EQ(Png().Save(out.get(), bmp.get(), 0, flags), 0u);
    t.file = out.Contents();
    return t;
}

// ---- Round trips -----------------------------------------------------------------------------

TEST_F(PngMetaEnv, BlobsRoundTripByteForByteThroughSaveLoadAndProperties) {
    // A lone 0xE9 is Latin-1 but not valid UTF-8, and is expected to pass unchanged through tEXt;
    // the comment that is UTF-8 beyond ASCII is expected in iTXt.
    const struct {
        const char *what;
        uint32_t bits;
        std::string comment;
        const char *commentChunk;
    } cases[] = {
        {"24-bit, ASCII comment", 24, "a plain note", "tEXt"},
        {"8-bit palette, Latin-1 comment", 8, "caf\xE9", "tEXt"},
        {"64-bit, UTF-8 comment", 64, "gr\xC3\xBC\xC3\x9F" "e", "iTXt"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const Tagged t = SaveTagged(c.bits, c.comment);
        ASSERT_FALSE(t.file.empty());
        const std::vector<std::string> types = ChunkTypes(t.file);
        // The profile before PLTE, everything before the image data.
        const auto pos = [&](const std::string &type) { return std::find(types.begin(), types.end(), type) - types.begin(); };
        // A type that is absent gets the index past the last chunk, which is not below that of
        // IDAT, so these lines also fail when a chunk is missing.
        EXPECT_LT(pos("iCCP"), pos("IDAT"));
        EXPECT_LT(pos("eXIf"), pos("IDAT"));
        EXPECT_LT(pos("iTXt"), pos("IDAT"));
        EXPECT_LT(pos(c.commentChunk), pos("IDAT"));
        // Only the palette case is checked: without a PLTE chunk its index would be the list's
        // length and the comparison would hold for any file with a profile.
        if (c.bits == 8) {
            EXPECT_LT(pos("iCCP"), pos("PLTE"));
        }

        Bitmap back;
        ASSERT_EQ(Png().LoadBytes(t.file, &back, 0, USHORT(c.bits == 64 ? 64 : 0)), 0u);
        EXPECT_EQ(MetaOf(back, GPI_META_ICC), t.icc);
        EXPECT_EQ(MetaOf(back, GPI_META_EXIF), t.exif);
        EXPECT_EQ(MetaOf(back, GPI_META_XMP), t.xmp);
        EXPECT_EQ(MetaOf(back, GPI_META_COMMENT), t.comment);
        // Nobody set this blob before the save; the load must derive it from the EXIF block, which
        // SaveTagged builds with orientation 6.
        EXPECT_EQ(MetaOf(back, GPI_META_ORIENTATION), Bytes{6});

        EXPECT_EQ(BlobProp(t.file, IFH_PROP_ICC), t.icc);
        EXPECT_EQ(BlobProp(t.file, IFH_PROP_EXIF), t.exif);
        EXPECT_EQ(BlobProp(t.file, IFH_PROP_XMP), t.xmp);
        EXPECT_EQ(OrientationProp(t.file), 6u);
        EXPECT_EQ(CommentProp(t.file), c.comment);
    }
}

TEST_F(PngMetaEnv, ExiftoolReadsTheBlobsTheSaveWrote) {
    if (!std::filesystem::exists("/usr/bin/exiftool")) GTEST_SKIP() << "exiftool is not installed";
    const Tagged t = SaveTagged(24, "written by the PNG handler");
    pxltest::TempDir dir;
    const auto path = dir / "tagged.png";
    pxltest::WriteFile(path, t.file);
    // Puts the program first and the file last around the given options and returns the standard
    // output. It uses EXPECT since a fatal assertion cannot be used in a function that returns a
    // value.
    auto tool = [&](std::vector<std::string> args) {
        args.insert(args.begin(), "/usr/bin/exiftool");
        args.push_back(path.string());
        const pxltest::ChildResult r = pxltest::RunProcess(args, {.timeoutSeconds = 60});
        EXPECT_EQ(r.status, 0) << r.err;
        return r.out;
    };
    EXPECT_EQ(tool({"-b", "-ICC_Profile"}), Str(t.icc));
    EXPECT_EQ(tool({"-b", "-XMP"}), Str(t.xmp));
    // With -n the tool prints the stored number instead of its description, and -s3 leaves out the
    // tag name, so the output is just the value and a newline.
    EXPECT_EQ(tool({"-s3", "-n", "-Orientation"}), "6\n");
    EXPECT_EQ(tool({"-s3", "-Software"}), "pxl test\n");
    EXPECT_EQ(tool({"-s3", "-Comment"}), "written by the PNG handler\n");
    EXPECT_EQ(tool({"-s3", "-XMP-dc:Title"}), "Gr\xC3\xBC\xC3\x9F" "e\n");
    // Nothing it warns about.
    EXPECT_EQ(tool({"-s3", "-Warning"}), "");
}

TEST_F(PngMetaEnv, TheBitmapsOrientationIsWhatTheSavedExifStates) {
    for (const bool bigEndian : {false, true}) {
        SCOPED_TRACE(bigEndian ? "big-endian EXIF" : "little-endian EXIF");
        Bitmap bmp = pxltest::MakeBitmap(3, 2, 24, Bytes(GpiRowBytes(3, 24) * 2, 1));
        ASSERT_TRUE(bmp);
        // The two sources disagree on purpose: the EXIF block says 1 and the bitmap's own
        // orientation says 8. The bitmap's value must win in the saved file.
        SetMeta(bmp, GPI_META_EXIF, Exif(1, bigEndian));
        SetMeta(bmp, GPI_META_ORIENTATION, Bytes{8});
        Stream out = Stream::Growable();
        ASSERT_EQ(Png().Save(out.get(), bmp.get(), 0, 0), 0u);
        const std::string file = out.Contents();
        EXPECT_EQ(OrientationProp(file), 8u);
        // Comparing the whole block shows that only the orientation value changed and that the
        // byte order was kept: 08 00 in the little-endian block, 00 08 in the big-endian one.
        EXPECT_EQ(BlobProp(file, IFH_PROP_EXIF), Exif(8, bigEndian));
        Bitmap back;
        ASSERT_EQ(Png().LoadBytes(file, &back), 0u);
        EXPECT_EQ(MetaOf(back, GPI_META_ORIENTATION), Bytes{8});
    }
}

TEST_F(PngMetaEnv, StripWritesNoMetadataChunks) {
    const Tagged t = SaveTagged(32, "kept out", IFH_SAVE_STRIP);
    const std::vector<std::string> types = ChunkTypes(t.file);
    for (const char *type : {"iCCP", "eXIf", "iTXt", "tEXt", "zTXt"})
        EXPECT_EQ(std::count(types.begin(), types.end(), type), 0) << type;
    Bitmap back;
    ASSERT_EQ(Png().LoadBytes(t.file, &back), 0u);
    for (const char *name : {GPI_META_ICC, GPI_META_EXIF, GPI_META_XMP, GPI_META_COMMENT, GPI_META_ORIENTATION})
        EXPECT_FALSE(MetaOf(back, name)) << name;
    EXPECT_EQ(BlobProp(t.file, IFH_PROP_ICC), Bytes{});
    // Without EXIF the property still succeeds and answers 1, whereas the loaded bitmap has no
    // orientation blob at all.
    EXPECT_EQ(OrientationProp(t.file), 1u);
}

// ---- Damaged and oversized chunks -------------------------------------------------------------

std::string IccpData(const std::string &profile) { return "name" + kNul + kNul + Deflate(profile); }
std::string XmpData(const std::string &packet, bool compressed) {
    // After the keyword and its NUL come the compression flag, the method byte, an empty language
    // tag and an empty translated keyword, each ended by NUL, then the text.
    return "XML:com.adobe.xmp" + kNul + (compressed ? std::string("\1", 1) : kNul) + kNul + kNul + kNul +
           (compressed ? Deflate(packet) : packet);
}

TEST_F(PngMetaEnv, DamagedOrOversizedChunksAreLeftOffAndThePictureLoads) {
    const std::string base = pngref::Encode(4, 2, 8, PNG_COLOR_TYPE_GRAY, {1, 2, 3, 4, 5, 6, 7, 8});
    ASSERT_FALSE(base.empty());
    Bitmap plain;
    // The same picture without extra chunks gives the reference pixels; each case below must
    // decode to exactly these.
    ASSERT_EQ(Png().LoadBytes(base, &plain), 0u);
    Pixels want;
    ASSERT_TRUE(pxltest::ReadPixels(plain.get(), &want));

    const std::string icc = Str(Icc());
    std::string badZlib = IccpData(icc);
    // The last four bytes are the adler32 and this changes the second of them. Chunk computes the
    // CRC afterwards over the changed data, so the chunk itself is intact and only the inflation
    // can notice.
    badZlib[badZlib.size() - 3] ^= 0x55;  // the stream's adler32 no longer matches
    std::string badCrc = Chunk("iCCP", IccpData(icc));
    // Here the data is good and the last byte of the finished chunk, part of its CRC, is wrong.
    badCrc[badCrc.size() - 1] ^= 1;
    // Five MiB of zeros deflate to a few KiB, so the chunk is small and the limit can be met only
    // while inflating.
    const std::string huge(5u << 20, '\0');  // inflates beyond the 4 MiB profile limit
    // The block starts as valid EXIF with orientation 3, so the expected 1 shows that a rejected
    // block does not lend its orientation either.
    const std::string exifBig = Str(Exif(3)) + std::string((1u << 20) + 10, 'e');
    std::string exifBadIfd = Str(Exif(3));
    // Byte 4 is the low byte of the little-endian IFD0 offset, which goes from 8 to 240 in a block
    // of 47 bytes.
    exifBadIfd[4] = char(0xF0);  // IFD0 far beyond the block
    std::string xmpCut = XmpData(Str(Xmp()), true);
    xmpCut.resize(xmpCut.size() - 20);

    // An empty optional means the load must attach no such blob. EXIF that cannot be parsed is
    // still kept byte for byte, with orientation 1, while the "Exif" prefix and its two NULs are
    // dropped from the blob.
    const struct {
        const char *what;
        std::string chunks;  // placed after IHDR
        std::optional<Bytes> icc, exif, xmp;
        ULONG orientation;
    } cases[] = {
        {"intact profile", Chunk("iCCP", IccpData(icc)), Of(icc), {}, {}, 1},
        {"profile with a damaged zlib stream", Chunk("iCCP", badZlib), {}, {}, {}, 1},
        {"profile with a damaged CRC", badCrc, {}, {}, {}, 1},
        {"profile beyond its limit", Chunk("iCCP", IccpData(huge)), {}, {}, {}, 1},
        {"profile without a method byte", Chunk("iCCP", "name" + kNul), {}, {}, {}, 1},
        {"first of two profiles", Chunk("iCCP", IccpData(icc)) + Chunk("iCCP", IccpData("other")), Of(icc), {}, {}, 1},
        {"EXIF beyond its limit", Chunk("eXIf", exifBig), {}, {}, {}, 1},
        {"EXIF with its JPEG prefix", Chunk("eXIf", "Exif" + kNul + kNul + Str(Exif(5))), {}, Exif(5), {}, 5},
        {"EXIF whose IFD lies outside", Chunk("eXIf", exifBadIfd), {}, Of(exifBadIfd), {}, 1},
        {"EXIF of no TIFF structure", Chunk("eXIf", "garbage bytes"), {}, Of("garbage bytes"), {}, 1},
        {"compressed XMP", Chunk("iTXt", XmpData(Str(Xmp()), true)), {}, {}, Xmp(), 1},
        {"XMP cut short", Chunk("iTXt", xmpCut), {}, {}, {}, 1},
        {"XMP beyond the text chunk limit", Chunk("iTXt", XmpData(std::string(5u << 20, 'x'), false)), {}, {}, {}, 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // The signature takes 8 bytes and the IHDR chunk 25 (length 4, type 4, data 13, CRC 4), so
        // the extra chunks go in at offset 33.
        const std::string file = base.substr(0, 33) + c.chunks + base.substr(33);
        Bitmap bmp;
        ASSERT_EQ(Png().LoadBytes(file, &bmp), 0u);
        Pixels got;
        ASSERT_TRUE(pxltest::ReadPixels(bmp.get(), &got));
        EXPECT_EQ(got.bgra, want.bgra);
        EXPECT_EQ(MetaOf(bmp, GPI_META_ICC), c.icc);
        EXPECT_EQ(MetaOf(bmp, GPI_META_EXIF), c.exif);
        EXPECT_EQ(MetaOf(bmp, GPI_META_XMP), c.xmp);
        // The properties tell what the load attaches.
        EXPECT_EQ(BlobProp(file, IFH_PROP_ICC), c.icc.value_or(Bytes{}));
        EXPECT_EQ(BlobProp(file, IFH_PROP_EXIF), c.exif.value_or(Bytes{}));
        EXPECT_EQ(BlobProp(file, IFH_PROP_XMP), c.xmp.value_or(Bytes{}));
        EXPECT_EQ(OrientationProp(file), c.orientation);
        // Where EXIF was attached, the orientation blob must exist even if the block states none
        // that can be read; the value is then 1.
        if (c.exif) {
            EXPECT_EQ(MetaOf(bmp, GPI_META_ORIENTATION), Bytes{uint8_t(c.orientation)});
        }
    }
}

// Chunks after the image data count as well.
TEST_F(PngMetaEnv, MetadataAfterTheImageDataIsFound) {
    const std::string base = pngref::Encode(2, 2, 8, PNG_COLOR_TYPE_GRAY, {1, 2, 3, 4});
    // IEND has no data, so it takes 12 bytes: length, type and CRC. The new chunks go right before
    // it.
    const size_t iend = base.size() - 12;
    const std::string file = base.substr(0, iend) + Chunk("eXIf", Str(Exif(7))) +
                             Chunk("iTXt", XmpData(Str(Xmp()), false)) + base.substr(iend);
    Bitmap bmp;
    ASSERT_EQ(Png().LoadBytes(file, &bmp), 0u);
    EXPECT_EQ(MetaOf(bmp, GPI_META_EXIF), Exif(7));
    EXPECT_EQ(MetaOf(bmp, GPI_META_XMP), Xmp());
    EXPECT_EQ(MetaOf(bmp, GPI_META_ORIENTATION), Bytes{7});
    EXPECT_EQ(OrientationProp(file), 7u);
    EXPECT_EQ(BlobProp(file, IFH_PROP_XMP), Xmp());
}

TEST_F(PngMetaEnv, BlobPropertiesTellTheWholeSizeAndGiveWhatFits) {
    const Tagged t = SaveTagged(24, "x");
    Stream s = Stream::Memory(t.file);
    uint8_t buf[20];
    std::memset(buf, 0xEE, sizeof buf);
    // Twelve bytes hold the 4-byte size and the first 8 bytes of the profile. The size must still
    // be the full 164, which lets a caller allocate enough and ask again.
    ASSERT_EQ(Png().Prop(s.get(), 1, IFH_PROP_ICC, buf, 12), 0u);
    ULONG size = 0;
    std::memcpy(&size, buf, 4);
    EXPECT_EQ(size, t.icc.size());
    EXPECT_TRUE(std::equal(buf + 4, buf + 12, t.icc.begin()));
    EXPECT_EQ(buf[12], 0xEE);  // nothing beyond the buffer
    // Three bytes cannot hold even the size field, so this is an error and not a shortened answer.
    EXPECT_EQ(Png().Prop(s.get(), 1, IFH_PROP_XMP, buf, 3), APIRET(IFH_ERR_BAD_PARAM));
    EXPECT_EQ(Png().Prop(s.get(), 1, IFH_PROP_EXIF, nullptr, 64), APIRET(IFH_ERR_NULL_POINTER));
}

// ---- File information ---------------------------------------------------------------------------

TEST_F(PngMetaEnv, FileInfoTellsWhatTheFileStores) {
    if (!pxltest::CorporaDir()) GTEST_SKIP() << "PngSuite not found beside the project";
    // Samples count what each pixel stores, and alpha is separate from that: tbbn2c16.png is
    // expected to have 3 samples with alpha set, basi6a08.png 4 samples with alpha among them.
    const struct {
        const char *file;
        ULONG bits, samples, space, alpha;
        const char *compression;
    } cases[] = {
        {"basn0g01.png", 1, 1, IFH_CS_GREY, 0, "deflate"},
        {"basn0g16.png", 16, 1, IFH_CS_GREY, 0, "deflate"},
        {"basn2c08.png", 8, 3, IFH_CS_RGB, 0, "deflate"},
        {"basi2c16.png", 16, 3, IFH_CS_RGB, 0, "deflate-adam7"},
        {"basn3p04.png", 4, 1, IFH_CS_PALETTE, 0, "deflate"},
        {"tbbn3p08.png", 8, 1, IFH_CS_PALETTE, 1, "deflate"},
        {"basn4a16.png", 16, 2, IFH_CS_GREY, 1, "deflate"},
        {"basi6a08.png", 8, 4, IFH_CS_RGB, 1, "deflate-adam7"},
        {"tbbn2c16.png", 16, 3, IFH_CS_RGB, 1, "deflate"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.file);
        const std::string bytes = pxltest::ReadFile(pxltest::CorpusDir("pngsuite") / c.file);
        Stream s = Stream::Memory(bytes);
        IFHFILEINFO info;
        // The filling makes fields the handler leaves unwritten differ from the expected values.
        // The size field must be set after it, or it would be overwritten.
        std::memset(&info, 0xCC, sizeof info);
        info.cbFix = sizeof info;
        ASSERT_EQ(Png().Prop(s.get(), 1, IFH_PROP_FILE_INFO, &info, sizeof info), 0u);
        EXPECT_EQ(info.ulBitsPerSample, c.bits);
        EXPECT_EQ(info.ulSamples, c.samples);
        EXPECT_EQ(info.ulColorSpace, c.space);
        EXPECT_EQ(info.ulSampleFormat, ULONG(IFH_SAMPLE_UINT));
        EXPECT_EQ(info.fAlpha, c.alpha);
        EXPECT_EQ(info.ulImages, 1u);
        EXPECT_STREQ(info.szCompression, c.compression);
        ULONG pos = 1;
        GsiQueryPos(s.get(), &pos);
        EXPECT_EQ(pos, 0u);
    }
}

// File information needs only the chunks before the image data, at any size IHDR announces.
TEST_F(PngMetaEnv, FileInfoOfAHeaderAloneAndOfWhatIsNoPng) {
    std::string ihdr;
    // At 8 bytes per pixel this picture would need 80 GB, so the call can succeed only if it
    // neither allocates nor decodes the pixels.
    PutBe32(ihdr, 100000);
    PutBe32(ihdr, 100000);
    ihdr += std::string{char(16), char(PNG_COLOR_TYPE_RGB_ALPHA), 0, 0, 1};
    // The file stops after an empty IDAT, with no image data and no IEND; reaching IDAT must be
    // enough for the answer.
    const std::string head = std::string("\x89PNG\r\n\x1a\n", 8) + Chunk("IHDR", ihdr) + Chunk("IDAT", "");
    Stream s = Stream::Memory(head);
    IFHFILEINFO info{};
    info.cbFix = sizeof info;
    ASSERT_EQ(Png().Prop(s.get(), 1, IFH_PROP_FILE_INFO, &info, sizeof info), 0u);
    EXPECT_EQ(info.ulBitsPerSample, 16u);
    EXPECT_EQ(info.ulSamples, 4u);
    EXPECT_STREQ(info.szCompression, "deflate-adam7");

    Stream other = Stream::Memory(std::string("GIF89a and more bytes than a signature"));
    EXPECT_EQ(Png().Prop(other.get(), 1, IFH_PROP_FILE_INFO, &info, sizeof info), APIRET(PXL_ERR_UNKNOWN_FORMAT));
    // Twenty bytes keep the signature, the IHDR length and type, and the width. The file is
    // recognisable as PNG but its header is incomplete, so the test asks only for one of the
    // handler's own codes, not a particular one.
    Stream cut = Stream::Memory(head.substr(0, 20));
    const APIRET rc = Png().Prop(cut.get(), 1, IFH_PROP_FILE_INFO, &info, sizeof info);
    EXPECT_TRUE(pxltest::IsHandlerCode(rc)) << std::hex << rc;
}

}  // namespace
