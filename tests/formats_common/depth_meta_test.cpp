// What the kit does for every library about depth, metadata and multi-image saves: a library
// that is not deep still answers 48/64-bit requests (loaded at 8 bits a sample and widened
// exactly) and saves deep bitmaps (rounded first); a library without IFH_CAP_MULTISAVE refuses
// a sequence; the EXIF orientation reader holds on damaged blocks; the property outputs stay
// within the caller's buffer.
#include "handler_call.h"
#include "handler_harness.h"
#include "handler_kit.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using pxltest::Bitmap;
using pxltest::BuiltHandler;
using pxltest::Stream;

// A 3 x 2 24-bit picture with distinct samples, top row first.
Bitmap Picture(uint32_t bits) {
    // Each sample is 40x + 90y + 7s + 3, at most 80 + 90 + 21 + 3 = 194, so nothing wraps at 8
    // bits and swapped pels, rows or channels show up as a difference. Rows start zeroed, which
    // leaves any bytes after the third pel at 0.
    std::vector<uint8_t> rows;
    const size_t stride = GpiRowBytes(3, bits);
    for (uint32_t y = 0; y < 2; ++y) {
        std::vector<uint8_t> row(stride, 0);
        for (uint32_t x = 0; x < 3; ++x)
            for (uint32_t s = 0; s < bits / 8; ++s) row[x * (bits / 8) + s] = uint8_t(40 * x + 90 * y + 7 * s + 3);
        rows.insert(rows.end(), row.begin(), row.end());
    }
    return pxltest::MakeBitmap(3, 2, bits, rows);
}

// Gives an empty vector when the pels cannot be read. Two failed reads would compare equal, so
// callers assert that a result is not empty before trusting a comparison.
std::vector<uint8_t> Bits(HBITMAP hbm, USHORT bits) {
    const auto pels = pxlcall::ReadPels(hbm, bits);
    return pels ? pels->rows : std::vector<uint8_t>{};
}

}  // namespace

TEST(KitDepth, ALibraryThatIsNotDeepLoadsAndSavesDeepBitmaps) {
    const auto &bmp = BuiltHandler("pxlbmp.dll");
    ASSERT_EQ(bmp.loadError(), 0u);
    Bitmap src = Picture(32);
    Stream out = Stream::Growable();
    ASSERT_EQ(bmp.Save(out.get(), src.get(), IFH_BMP_WIN5), 0u);
    // The one file that both depths below load from, and the bytes the 64-bit round trip has to
    // reproduce.
    const std::string file = out.Contents();

    for (USHORT want : {USHORT(48), USHORT(64)}) {
        Bitmap deep;
        ASSERT_EQ(bmp.LoadBytes(file, &deep, 0, want), 0u) << want;
        EXPECT_EQ(deep.Header().cBitCount, want);
        // Exactly the 8-bit load widened: every 16-bit sample is v * 257.
        Bitmap narrow;
        ASSERT_EQ(bmp.LoadBytes(file, &narrow, 0, want == 48 ? 24 : 32), 0u);
        const std::vector<uint8_t> d = Bits(deep.get(), want), n = Bits(narrow.get(), want / 2);
        ASSERT_FALSE(d.empty());
        const size_t samples = want / 16;
        for (uint32_t y = 0; y < 2; ++y)
            for (uint32_t x = 0; x < 3; ++x)
                for (size_t s = 0; s < samples; ++s) {
                    // Deep samples take two bytes each and narrow ones a single byte, with
                    // separate strides. For want 48, the third sample of the second pel is at (1 *
                    // 3 + 2) * 2 = 10 in a deep row and at 5 in a narrow one.
                    const size_t di = y * GpiRowBytes(3, want) + (x * samples + s) * 2;
                    const size_t ni = y * GpiRowBytes(3, want / 2) + x * samples + s;
                    // The low byte comes first. A stored 3 must come back as 3 * 257 = 771, which
                    // is 0x0303, and 255 as 65535, so both ends of the range are met exactly.
                    EXPECT_EQ(d[di] | d[di + 1] << 8, n[ni] * 257) << want << " " << x << "," << y;
                }

        // A deep bitmap saved through the same library: rounded to 8 bits, the same file.
        Stream again = Stream::Growable();
        ASSERT_EQ(bmp.Save(again.get(), deep.get(), IFH_BMP_WIN5), 0u);
        // Only the 64-bit bitmap still has the fourth sample of the 32-bit source, so only there
        // can the whole file be the same. For 48 bits the pels are compared after loading the file
        // again.
        if (want == 64) EXPECT_EQ(again.Contents(), file);
        Bitmap back;
        ASSERT_EQ(bmp.LoadBytes(again.Contents(), &back, 0, want / 2), 0u);
        const std::vector<uint8_t> want8 = Bits(narrow.get(), want / 2);
        ASSERT_FALSE(want8.empty());
        EXPECT_EQ(Bits(back.get(), want / 2), want8);
    }
    Bitmap bad;
    // 16 bits a pel is not a depth a load can be asked for, and it is refused as a bad parameter.
    EXPECT_EQ(bmp.LoadBytes(file, &bad, 0, 16), APIRET(IFH_ERR_BAD_PARAM));
}

TEST(KitDepth, ASequenceNeedsTheMultiSaveCapability) {
    const auto &bmp = BuiltHandler("pxljpeg.dll");  // a library that saves one image a file
    ULONG caps = 0;
    ASSERT_EQ(bmp.Prop(0, 1, IFH_PROP_CAPS, &caps, sizeof caps), 0u);
    ASSERT_FALSE(caps & IFH_CAP_MULTISAVE);
    Bitmap src = Picture(24);
    Stream out = Stream::Growable();
    EXPECT_EQ(bmp.Save(out.get(), src.get(), 0, IFH_SAVE_MORE), APIRET(IFH_ERR_UNSUPPORTED));
    // Abandoning is refused with the same code as continuing, even though no bitmap is passed, and
    // after both calls the stream must still be empty.
    EXPECT_EQ(bmp.Save(out.get(), 0, 0, IFH_SAVE_ABANDON), APIRET(IFH_ERR_UNSUPPORTED));
    EXPECT_TRUE(out.Contents().empty());
}

TEST(KitMeta, ExifOrientationHoldsOnDamagedBlocks) {
    using V = std::vector<uint8_t>;
    // Builds one 12-byte directory entry for tag 0x0112, orientation: type, count, then the value
    // in the first two bytes of the four-byte value field. Only the low byte of each argument is
    // stored, so arguments must stay below 256.
    auto entry = [](bool little, uint16_t type, uint32_t count, uint16_t value) {
        V e = little ? V{0x12, 0x01, uint8_t(type), 0, uint8_t(count), 0, 0, 0, uint8_t(value), 0, 0, 0}
                     : V{0x01, 0x12, 0, uint8_t(type), 0, 0, 0, uint8_t(count), 0, uint8_t(value), 0, 0};
        return e;
    };
    // An 8-byte TIFF header pointing at offset 8, the entry count, then the entries. n is given
    // separately so that a block can claim more entries than it holds.
    auto block = [&](bool little, V entries, uint16_t n) {
        V b = little ? V{'I', 'I', 42, 0, 8, 0, 0, 0, uint8_t(n), 0}
                     : V{'M', 'M', 0, 42, 0, 0, 0, 8, 0, uint8_t(n)};
        b.insert(b.end(), entries.begin(), entries.end());
        return b;
    };
    // want is what the reader must answer; 1, the normal orientation, is also the answer for
    // anything it cannot use. A directory claiming two entries but holding one still gives 6,
    // because the first is whole. Cutting 3 bytes leaves 19 of 22: the 6 itself survives as the
    // last byte, yet the incomplete entry counts for nothing. The offset 0xFFFFFFF0 would wrap a
    // 32-bit sum as soon as 16 is added.
    const struct {
        const char *what;
        V bytes;
        uint32_t want;
    } cases[] = {
        {"little-endian", block(true, entry(true, 3, 1, 6), 1), 6},
        {"big-endian", block(false, entry(false, 3, 1, 8), 1), 8},
        {"value out of range", block(true, entry(true, 3, 1, 9), 1), 1},
        {"wrong type", block(true, entry(true, 4, 1, 6), 1), 1},
        {"two values", block(true, entry(true, 3, 2, 6), 1), 1},
        {"directory cut short", block(true, entry(true, 3, 1, 6), 2), 6},
        {"entry cut short", [&] {
             V b = block(true, entry(true, 3, 1, 6), 1);
             b.resize(b.size() - 3);
             return b;
         }(), 1},
        {"count beyond the block", block(true, {}, 200), 1},
        {"directory offset beyond", V{'I', 'I', 42, 0, 0xF0, 0xFF, 0xFF, 0xFF}, 1},
        {"not TIFF", V{'E', 'x', 'i', 'f', 0, 0, 'I', 'I', 42, 0}, 1},
        {"empty", V{}, 1},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(pxl::kit::ExifOrientation(c.bytes), c.want) << c.what;
        V copy = c.bytes;
        const bool rewritten = pxl::kit::SetExifOrientation(copy, 3);
        // Writing needs a well-formed entry, not a valid value: the entry holding 9 reads as 1 but
        // can be overwritten with 3. In the other cases that read as 1 the block must stay byte
        // for byte as it was.
        EXPECT_EQ(rewritten, c.want != 1 || std::string(c.what) == "value out of range") << c.what;
        if (rewritten) EXPECT_EQ(pxl::kit::ExifOrientation(copy), 3u) << c.what;
        else EXPECT_EQ(copy, c.bytes) << c.what;
    }
}

TEST(KitMeta, PropertyOutputsStayWithinTheBuffer) {
    const std::vector<uint8_t> blob(100, 0xAB);
    std::vector<uint8_t> buffer(40, 0xCC);
    // The buffer has 40 bytes but the call is told 20: four for the length and sixteen for the
    // start of the blob. The length written is that of the whole blob, 100, so a caller can tell
    // that it was cut. Byte 19 is the last one written and byte 20 keeps its filler.
    ASSERT_EQ(pxl::kit::WriteBlobProp(PXLPARAM(buffer.data()), 20, blob), 0u);
    ULONG whole = 0;
    std::memcpy(&whole, buffer.data(), 4);
    EXPECT_EQ(whole, 100u);
    EXPECT_EQ(buffer[19], 0xAB);
    EXPECT_EQ(buffer[20], 0xCC);
    // Three bytes cannot hold even the length, so this is an error and not a shortened result.
    EXPECT_EQ(pxl::kit::WriteBlobProp(PXLPARAM(buffer.data()), 3, blob), APIRET(IFH_ERR_BAD_PARAM));

    IFHFILEINFO info{};
    info.ulBitsPerSample = 16;
    info.ulSamples = 4;
    std::strcpy(info.szCompression, "deflate");
    // Eight spare bytes let the last check claim a block one byte larger than the structure while
    // still inside the buffer, so that the refusal is due to cbFix alone.
    std::vector<uint8_t> out(sizeof(IFHFILEINFO) + 8, 0xCC);
    const ULONG cbFix = 12;  // an older caller's shorter block
    std::memcpy(out.data(), &cbFix, 4);
    ASSERT_EQ(pxl::kit::WriteFileInfo(PXLPARAM(out.data()), out.size(), info), 0u);
    IFHFILEINFO got{};
    // Copies the filler after byte 12 as well; only fields within the first 12 bytes mean anything
    // in got.
    std::memcpy(&got, out.data(), sizeof got);
    EXPECT_EQ(got.cbFix, 12u);
    EXPECT_EQ(got.ulSamples, 4u);
    EXPECT_EQ(out[12], 0xCC);  // nothing past the caller's cbFix
    const ULONG tooBig = sizeof(IFHFILEINFO) + 1;
    std::memcpy(out.data(), &tooBig, 4);
    EXPECT_EQ(pxl::kit::WriteFileInfo(PXLPARAM(out.data()), out.size(), info),
              APIRET(IFH_ERR_BAD_PARAM));
}
