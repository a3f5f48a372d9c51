// Every PNG file of the shared corpora (../shared/corpora, all folders: the PngSuite and the
// reference renderings and sources of the other suites) loaded at every bit count (natural,
// 24, 32, 48, 64) against the reference decode; a file the reference refuses is refused too.
#include "handler_harness.h"
#include "image_testing.h"
#include "png_reference.h"
#include "testsupport.h"

#include <gtest/gtest.h>
#include <png.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

namespace {

using pxltest::Bitmap;
using pxltest::Pixels;
namespace fs = std::filesystem;

// The tests check loadError() on this library before the first load, so a library that did not
// come up fails there and not as a pel difference.
const pxltest::HandlerLib &Png() { return pxltest::BuiltHandler("pxlpng.dll"); }

// The corpus folders that hold PNG files; one empty name when the corpora are absent.
std::vector<std::string> Folders() {
    std::vector<std::string> out;
    if (const auto root = pxltest::CorporaDir()) {
        // With an error_code, a folder that cannot be opened gives an empty walk and not an
        // exception. This matters because Folders() runs while the tests are being registered,
        // outside any test.
        std::error_code ec;
        for (const auto &dir : fs::directory_iterator(*root, ec)) {
            if (!dir.is_directory()) continue;
            // One PNG at any depth is enough to list the folder. The break leaves only this inner
            // walk, so each folder is named once.
            for (const auto &f : fs::recursive_directory_iterator(dir.path(), ec))
                if (f.is_regular_file() && f.path().extension() == ".png") {
                    out.push_back(dir.path().filename().string());
                    break;
                }
        }
    }
    // Directory order is unspecified; sorting keeps the order of the test instances stable.
    std::sort(out.begin(), out.end());
    if (out.empty()) out.push_back("");
    return out;
}

// The extension test is the same case-sensitive one as in Folders(), so a folder listed there
// yields at least one file here.
std::vector<fs::path> PngFiles(const fs::path &dir) {
    std::vector<fs::path> out;
    std::error_code ec;
    for (const auto &f : fs::recursive_directory_iterator(dir, ec))
        if (f.is_regular_file() && f.path().extension() == ".png") out.push_back(f.path());
    std::sort(out.begin(), out.end());
    return out;
}

// Alpha is asked first and overrides the depth. Without it, grey or palette of depth 2 gives 4,
// grey of depth 16 gives 8, depths 1, 4 and 8 stay as they are, and RGB of depth 8 or 16 gives 24.
uint32_t NaturalBits(const pngref::Image &img) {
    if (img.hasAlpha()) return 32;
    if (img.colorType == PNG_COLOR_TYPE_PALETTE || img.colorType == PNG_COLOR_TYPE_GRAY)
        return img.depth == 2 ? 4 : img.depth == 16 ? 8 : uint32_t(img.depth);
    return 24;
}

// The first pel of `bmp` that differs from the reference at `bits`, as text; "" when none.
std::string FirstDifference(const Bitmap &bmp, const pngref::Image &ref, uint32_t bits) {
    // 24 and 48 bits have no room for alpha, so the expected pel is the reference laid over white.
    const bool over = (bits == 24 || bits == 48) && ref.hasAlpha();
    if (bits >= 48) {
        PBYTE data = nullptr;
        ULONG size = 0;
        if (!GpiQueryBitmapPointer(bmp.get(), &data, &size)) return "no pels";
        const size_t stride = GpiRowBytes(ref.width, bits), step = bits / 8;
        for (uint32_t y = 0; y < ref.height; ++y)
            for (uint32_t x = 0; x < ref.width; ++x) {
                // Rows are stored bottom-up: with a height of 10, y = 0 reads stored row 9. A pel
                // takes 6 or 8 bytes.
                const uint8_t *p = data + size_t(ref.height - 1 - y) * stride + x * step;
                auto s = [&](int i) { return uint16_t(p[2 * i] | (p[2 * i + 1] << 8)); };
                pngref::Bgra16 e = pngref::Pel16(ref, x, y);
                if (over) e = pngref::OverWhite16(e);
                // s(3) is read only at 64 bits; at 48 it would already be the blue sample of the
                // next pel.
                if (s(0) != e.b || s(1) != e.g || s(2) != e.r || (bits == 64 && s(3) != e.a))
                    return "pel (" + std::to_string(x) + "," + std::to_string(y) + ")";
            }
        return "";
    }
    Pixels px;
    if (!pxltest::ReadPixels(bmp.get(), &px)) return "no pels";
    for (uint32_t y = 0; y < ref.height; ++y)
        for (uint32_t x = 0; x < ref.width; ++x) {
            const uint8_t *p = px.At(x, y);
            pngref::Bgra e = pngref::Pel(ref, x, y);
            if (over) e = pngref::OverWhite(e);
            if (p[0] != e.b || p[1] != e.g || p[2] != e.r || (bits == 32 && p[3] != e.a))
                return "pel (" + std::to_string(x) + "," + std::to_string(y) + ")";
        }
    return "";
}

class PngCorpus : public testing::TestWithParam<std::string> {};

TEST_P(PngCorpus, EveryFileLoadsLikeTheReferenceAtEveryBitCount) {
    if (GetParam().empty()) GTEST_SKIP() << "the corpora are not beside the project (../shared/corpora)";
    ASSERT_EQ(Png().loadError(), 0u);
    const std::vector<fs::path> files = PngFiles(*pxltest::CorporaDir() / GetParam());
    ASSERT_FALSE(files.empty());
    for (const fs::path &file : files) {
        SCOPED_TRACE(file.string());
        const std::string bytes = pxltest::ReadFile(file);
        const auto ref = pngref::Decode(bytes);
        // A file without a reference decode has nothing to compare, so only the refusal is
        // checked, and the loop goes on to the next file.
        if (!ref) {
            Bitmap bmp;
            const APIRET rc = Png().LoadBytes(bytes, &bmp);
            EXPECT_TRUE(pxltest::IsHandlerCode(rc)) << std::hex << rc;
            continue;
        }
        for (const uint32_t want : {0u, 24u, 32u, 48u, 64u}) {
            SCOPED_TRACE("loadParam2 " + std::to_string(want));
            Bitmap bmp;
            ASSERT_EQ(Png().LoadBytes(bytes, &bmp, 0, USHORT(want)), 0u);
            const uint32_t bits = want ? want : NaturalBits(*ref);
            // This must hold before the pels are compared: FirstDifference steps through memory by
            // `bits` and does not look at the bitmap's header.
            ASSERT_EQ(bmp.Header().cBitCount, bits);
            ASSERT_EQ(FirstDifference(bmp, *ref, bits), "");
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Folders, PngCorpus, testing::ValuesIn(Folders()), pxltest::FileTestName);

}  // namespace
