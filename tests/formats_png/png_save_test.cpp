// Saves of large pictures, whose image data is deflated in segments on several threads: one
// valid zlib stream over several IDAT chunks, the same pels through libpng, ImageMagick and
// PIL, a size near libpng's own, the same file whatever the threads (also when the process's
// thread budget has none to lend).
#include "handler_harness.h"
#include "image_testing.h"
#include "png_reference.h"
#include "testsupport.h"

#include <gtest/gtest.h>
#include <png.h>
#include <pxl/pxlutil.h>
#include <zlib.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace {

using pxltest::Bitmap;
using pxltest::Pixels;
using pxltest::Stream;
using Bytes = std::vector<uint8_t>;

const pxltest::HandlerLib &Png() { return pxltest::BuiltHandler("pxlpng.dll"); }

struct ImageData {
    int chunks = 0;
    std::string zlib;  // the IDAT chunks' data joined
};

ImageData ImageDataOf(const std::string &png) {
    ImageData d;
    for (const pngref::ChunkView &c : pngref::Chunks(png)) {
        if (c.type != "IDAT") continue;
        ++d.chunks;
        d.zlib += c.data;
    }
    return d;
}

// Smooth gradients with a little grain, a picture that compresses as a photograph does, in the
// layout of a `bits`-bit bitmap (top-down rows padded as the engine pads them); the low bytes
// of 16-bit samples are grain.
Bytes Photo(uint32_t w, uint32_t h, uint32_t bits) {
    const size_t stride = GpiRowBytes(w, bits);
    Bytes rows(stride * h, 0);
    uint32_t seed = 99;
    const unsigned bytes = bits / 8;
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x)
            for (unsigned c = 0; c < bytes; ++c) {
                seed = seed * 1664525u + 1013904223u;
                const unsigned smooth = (x * (c + 1) + y * (3 - c % 3)) / 4 + (seed >> 30);
                rows[size_t(y) * stride + size_t(x) * bytes + c] = uint8_t(bits > 32 && c % 2 == 0 ? seed >> 24 : smooth);
            }
    return rows;
}

std::vector<RGB2> GreyRamp() {
    std::vector<RGB2> p(256);
    for (int i = 0; i < 256; ++i) p[i] = RGB2{BYTE(i), BYTE(i), BYTE(i), 0};
    return p;
}

std::vector<RGB2> Colours() {
    std::vector<RGB2> p(256);
    for (int i = 0; i < 256; ++i) p[i] = RGB2{BYTE(i * 7), BYTE(255 - i), BYTE(i * 31), 0};
    return p;
}

std::string Save(const Bitmap &bmp, USHORT level = 0) {
    Stream out = Stream::Growable();
    EXPECT_EQ(Png().Save(out.get(), bmp.get(), level, 0), 0u);
    return out.Contents();
}

// The bitmap's stored pels, row padding left out, top-down.
Bytes StoredPels(const Bitmap &bmp) {
    const BITMAPINFOHEADER2 h = bmp.Header();
    PBYTE bits = nullptr;
    ULONG size = 0;
    EXPECT_TRUE(GpiQueryBitmapPointer(bmp.get(), &bits, &size));
    const size_t stride = GpiRowBytes(h.cx, h.cBitCount), used = (size_t(h.cx) * h.cBitCount + 7) / 8;
    Bytes out;
    for (uint32_t y = 0; y < h.cy; ++y) {
        const uint8_t *row = bits + size_t(h.cy - 1 - y) * stride;
        out.insert(out.end(), row, row + used);
    }
    return out;
}

class PngSaveEnv : public testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(Png().loadError(), 0u) << pxltest::HandlerPath("pxlpng.dll"); }
};

TEST_F(PngSaveEnv, LargePicturesAreOneZlibStreamOverSeveralChunksWithTheSamePels) {
    const struct {
        const char *what;
        uint32_t bits;
        std::vector<RGB2> palette;
        int colorType, depth;
        USHORT loadBits;  // the load that gives the bitmap's format back
    } cases[] = {
        {"8-bit grey", 8, GreyRamp(), PNG_COLOR_TYPE_GRAY, 8, 0},
        {"8-bit palette", 8, Colours(), PNG_COLOR_TYPE_PALETTE, 8, 0},
        {"24-bit", 24, {}, PNG_COLOR_TYPE_RGB, 8, 0},
        {"32-bit", 32, {}, PNG_COLOR_TYPE_RGB_ALPHA, 8, 0},
        {"48-bit", 48, {}, PNG_COLOR_TYPE_RGB, 16, 48},
        {"64-bit", 64, {}, PNG_COLOR_TYPE_RGB_ALPHA, 16, 64},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const uint32_t h = 301, w = uint32_t((3u << 20) / (h * (c.bits / 8)));  // about 3 MiB of pels
        Bitmap bmp = pxltest::MakeBitmap(w, h, c.bits, Photo(w, h, c.bits), c.palette);
        ASSERT_TRUE(bmp);
        for (const USHORT level : {USHORT(0), USHORT(1), USHORT(9)}) {
            SCOPED_TRACE("level " + std::to_string(level));
            const std::string file = Save(bmp, level);
            ASSERT_GT(file.size(), 33u);
            EXPECT_EQ(uint8_t(file[24]), c.depth);
            EXPECT_EQ(uint8_t(file[25]), c.colorType);
            const ImageData data = ImageDataOf(file);
            EXPECT_GT(data.chunks, 2);

            // One zlib stream (inflate checks the adler32), each row a filter byte and its pels.
            const size_t rowBytes = size_t(w) * c.bits / 8;
            std::vector<uint8_t> raw(h * (rowBytes + 1) + 1);
            uLongf got = uLongf(raw.size());
            ASSERT_EQ(uncompress(raw.data(), &got, reinterpret_cast<const Bytef *>(data.zlib.data()), uLong(data.zlib.size())),
                      Z_OK);
            ASSERT_EQ(got, h * (rowBytes + 1));
            for (uint32_t y = 0; y < h; ++y) {
                ASSERT_LE(raw[y * (rowBytes + 1)], 4) << "row " << y;
                if (c.colorType == PNG_COLOR_TYPE_PALETTE) {
                    ASSERT_EQ(raw[y * (rowBytes + 1)], 0) << "row " << y;  // no filter, as libpng
                }
            }

            // libpng's decode, sample by sample, against the bitmap.
            const auto ref = pngref::Decode(file);
            ASSERT_TRUE(ref);
            Bitmap back;
            ASSERT_EQ(Png().LoadBytes(file, &back, 0, c.loadBits), 0u);
            EXPECT_EQ(StoredPels(back), StoredPels(bmp));
            const Bytes stored = StoredPels(bmp);
            size_t mismatches = 0;
            const unsigned channels = c.bits <= 8 ? 1 : c.bits / (c.depth == 16 ? 16 : 8);
            for (uint32_t y = 0; y < h && !mismatches; ++y)
                for (uint32_t x = 0; x < w; ++x)
                    for (unsigned ch = 0; ch < channels; ++ch) {
                        // PNG's order is R, G, B, A; the bitmap's B, G, R, A.
                        const unsigned mine = ch < 3 && channels >= 3 ? 2 - ch : ch;
                        const size_t at = (size_t(y) * w + x) * channels + mine;
                        const unsigned v = c.depth == 16 ? stored[2 * at] | (stored[2 * at + 1] << 8) : stored[at];
                        if (ref->samples[(size_t(y) * w + x) * channels + ch] != v) ++mismatches;
                    }
            EXPECT_EQ(mismatches, 0u);
        }
    }
}

TEST_F(PngSaveEnv, ImageMagickReadsALargeSaveToTheSamePels) {
    if (!std::filesystem::exists("/usr/bin/convert")) GTEST_SKIP() << "ImageMagick's convert is not installed";
    const uint32_t w = 1500, h = 400;
    Bitmap bmp = pxltest::MakeBitmap(w, h, 32, Photo(w, h, 32));
    ASSERT_TRUE(bmp);
    pxltest::TempDir dir;
    const auto path = dir / "large.png";
    pxltest::WriteFile(path, Save(bmp));
    const pxltest::ChildResult r =
        pxltest::RunProcess({"/usr/bin/convert", path.string(), "-depth", "8", "rgba:-"}, {.timeoutSeconds = 60});
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_EQ(r.out.size(), size_t(w) * h * 4);
    Pixels want;
    ASSERT_TRUE(pxltest::ReadPixels(bmp.get(), &want));
    size_t differ = 0;
    for (size_t i = 0; i < size_t(w) * h; ++i) {
        const uint8_t *m = reinterpret_cast<const uint8_t *>(r.out.data()) + 4 * i, *p = &want.bgra[4 * i];
        differ += m[0] != p[2] || m[1] != p[1] || m[2] != p[0] || m[3] != p[3];
    }
    EXPECT_EQ(differ, 0u);
}

// The segments cost next to nothing: the file is within 1% of libpng's own default save.
TEST_F(PngSaveEnv, LargeSavesAreAsSmallAsLibpngsDefault) {
    const uint32_t w = 1600, h = 900;
    const Bytes bgr = Photo(w, h, 24);
    Bitmap bmp = pxltest::MakeBitmap(w, h, 24, bgr);
    ASSERT_TRUE(bmp);
    Bytes rgb;
    const size_t stride = GpiRowBytes(w, 24);
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x) {
            const uint8_t *p = &bgr[y * stride + x * 3];
            rgb.insert(rgb.end(), {p[2], p[1], p[0]});
        }
    const std::string libpng = pngref::Encode(w, h, 8, PNG_COLOR_TYPE_RGB, rgb);
    const std::string ours = Save(bmp);
    ASSERT_FALSE(libpng.empty());
    EXPECT_LE(double(ours.size()), double(libpng.size()) * 1.01) << ours.size() << " against " << libpng.size();
}

// The pels an independent reader gives back for a save of `bmp`: samples in PNG's order (grey;
// R, G, B for palette and RGB; R, G, B, A), 16-bit samples big-endian.
Bytes ExpectedSamples(const Bitmap &bmp, const std::vector<RGB2> &palette, bool paletteAsRgb) {
    const BITMAPINFOHEADER2 h = bmp.Header();
    const Bytes stored = StoredPels(bmp);
    Bytes out;
    const size_t pels = size_t(h.cx) * h.cy;
    for (size_t i = 0; i < pels; ++i) {
        if (h.cBitCount == 8 && paletteAsRgb) {
            const RGB2 &c = palette[stored[i]];
            out.insert(out.end(), {c.bRed, c.bGreen, c.bBlue});
        } else if (h.cBitCount == 8) {
            out.push_back(stored[i]);
        } else if (h.cBitCount <= 32) {
            const uint8_t *p = &stored[i * (h.cBitCount / 8)];
            out.insert(out.end(), {p[2], p[1], p[0]});
            if (h.cBitCount == 32) out.push_back(p[3]);
        } else {
            const unsigned channels = h.cBitCount / 16;
            const uint8_t *p = &stored[i * channels * 2];
            for (unsigned ch = 0; ch < channels; ++ch) {
                const unsigned from = ch < 3 ? 2 - ch : ch;  // B, G, R, A stored, little-endian
                out.insert(out.end(), {p[2 * from + 1], p[2 * from]});
            }
        }
    }
    return out;
}

// Readers of their own (ImageMagick, and PIL for 8-bit samples) decode large saves of every
// layout to the bitmap's pels: the segments' joins are valid deflate data for any inflater.
TEST_F(PngSaveEnv, IndependentReadersGetTheSamePelsFromLargeSaves) {
    const bool magick = std::filesystem::exists("/usr/bin/convert");
    const bool pil = pxltest::RunProcess({"/usr/bin/python3", "-c", "import PIL.Image"}, {.timeoutSeconds = 60}).status == 0;
    if (!magick && !pil) GTEST_SKIP() << "neither ImageMagick's convert nor PIL is installed";
    const char *pilDump = "import sys\nfrom PIL import Image\n"
                          "sys.stdout.buffer.write(Image.open(sys.argv[1]).convert(sys.argv[2]).tobytes())";
    const struct {
        const char *what;
        uint32_t bits;
        std::vector<RGB2> palette;
        const char *magickMap;  // ImageMagick's raw format
        const char *pilMode;    // PIL's mode for the same samples; null: PIL keeps 8 bits only
    } cases[] = {
        {"8-bit grey", 8, GreyRamp(), "gray", "L"},
        {"8-bit palette", 8, Colours(), "rgb", "RGB"},
        {"24-bit", 24, {}, "rgb", "RGB"},
        {"32-bit", 32, {}, "rgba", "RGBA"},
        {"48-bit", 48, {}, "rgb", nullptr},
        {"64-bit", 64, {}, "rgba", nullptr},
    };
    pxltest::TempDir dir;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const uint32_t h = 257, w = uint32_t((3u << 20) / (h * (c.bits / 8)));  // about 3 MiB of pels
        Bitmap bmp = pxltest::MakeBitmap(w, h, c.bits, Photo(w, h, c.bits), c.palette);
        ASSERT_TRUE(bmp);
        const auto path = dir / (std::to_string(c.bits) + c.magickMap + ".png");
        const std::string file = Save(bmp);
        EXPECT_GT(ImageDataOf(file).chunks, 2);
        pxltest::WriteFile(path, file);
        const bool paletteAsRgb = !c.palette.empty() && std::string(c.magickMap) == "rgb";
        const Bytes want = ExpectedSamples(bmp, c.palette, paletteAsRgb);
        if (magick) {
            const pxltest::ChildResult r = pxltest::RunProcess(
                {"/usr/bin/convert", path.string(), "-depth", c.bits > 32 ? "16" : "8", "-endian", "MSB",
                 std::string(c.magickMap) + ":-"},
                {.timeoutSeconds = 120});
            ASSERT_EQ(r.status, 0) << r.err;
            EXPECT_TRUE(Bytes(r.out.begin(), r.out.end()) == want) << "ImageMagick: " << r.out.size() << " bytes against " << want.size();
        }
        if (pil && c.pilMode) {
            const pxltest::ChildResult r =
                pxltest::RunProcess({"/usr/bin/python3", "-c", pilDump, path.string(), c.pilMode}, {.timeoutSeconds = 120});
            ASSERT_EQ(r.status, 0) << r.err;
            EXPECT_TRUE(Bytes(r.out.begin(), r.out.end()) == want) << "PIL: " << r.out.size() << " bytes against " << want.size();
        }
    }
}

// A save while the process's thread budget has no thread to lend runs on the caller's thread
// alone and writes the same file.
TEST_F(PngSaveEnv, ASaveWithNoThreadToSpareWritesTheSameFile) {
    const uint32_t w = 1024, h = 512;
    Bitmap bmp = pxltest::MakeBitmap(w, h, 32, Photo(w, h, 32));
    ASSERT_TRUE(bmp);
    const std::string free = Save(bmp);
    const ULONG held = PxlReserveThreads(100000);  // every core the process may use
    const std::string alone = Save(bmp);
    PxlReleaseThreads(held);
    EXPECT_TRUE(alone == free) << alone.size() << " bytes against " << free.size();
    Bitmap back;
    ASSERT_EQ(Png().LoadBytes(alone, &back, 0, 0), 0u);
    EXPECT_EQ(StoredPels(back), StoredPels(bmp));
}

// Saves on many threads at once (a batch): every file is the one a save alone writes.
TEST_F(PngSaveEnv, SavesSideBySideWriteTheSameFileAsOneAlone) {
    const uint32_t w = 1024, h = 512;
    Bitmap bmp = pxltest::MakeBitmap(w, h, 24, Photo(w, h, 24));
    ASSERT_TRUE(bmp);
    const std::string alone = Save(bmp);
    std::vector<std::string> files(6);
    std::vector<std::thread> threads;
    for (auto &f : files)
        threads.emplace_back([&bmp, &f] {
            Stream out = Stream::Growable();
            if (Png().Save(out.get(), bmp.get(), 0, 0) == 0) f = out.Contents();
        });
    for (auto &t : threads) t.join();
    for (const std::string &f : files) EXPECT_TRUE(f == alone) << f.size() << " bytes against " << alone.size();
}

}  // namespace
