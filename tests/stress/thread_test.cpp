// Eight threads of one process load, inspect and save different images through the exports at
// once, the first use of every handler included (the handler libraries are registered anew
// just before, which leaves every module unloaded); each result must equal the result of the
// same work on one thread afterwards. Under the thread-sanitizer build
// (-DPXL_SANITIZE=thread) this is also the race check of the image paths.
#include "stress_testing.h"

#include <gtest/gtest.h>

#include <iostream>

namespace stress {
namespace {

// Images of every format the handler libraries serve: palettes, grey, alpha, interlace, RLE,
// several frames.
const char *const kImages[] = {
    "pngsuite/basn2c08.png",        "pngsuite/basn3p04.png",
    "pngsuite/basn6a16.png",        "pngsuite/basi0g08.png",
    "pngsuite/tbrn2c08.png",        "bmpsuite/g/pal8.bmp",
    "bmpsuite/g/pal4rle.bmp",       "bmpsuite/g/rgb24.bmp",
    "bmpsuite/g/rgb32bf.bmp",       "bmpsuite/g/pal1.bmp",
    "jpeg-turbo-testimages/testorig.jpg",     "jpeg-turbo-testimages/testimgint.jpg",
    "gif-suite/gifs/animated_loop.gif",       "gif-suite/gifs/static_transparent.gif",
    "tiff-libtiff/images/rgb-3c-8b.tiff",     "tiff-libtiff/images/palette-1c-4b.tiff",
    "tiff-libtiff/images/minisblack-1c-8b.tiff",
    "webp-test-data/lossless1.webp",          "webp-test-data/vp80-00-comprehensive-001.webp",
    "webp-test-data/alpha_filter_1.webp",
};

TEST(ManyThreads, LoadInspectAndSaveAsOneThreadDoes) {
    const auto corpora = pxltest::CorporaDir();
    if (!corpora) GTEST_SKIP() << "the shared corpora are not beside the project";
    std::vector<std::string> args = {"threads", "10"};
    for (const char *image : kImages) {
        const fs::path file = *corpora / image;
        ASSERT_TRUE(fs::exists(file)) << file;
        args.push_back(file.string());
    }
    pxltest::TempDir dir;
    std::string out;
    const int status = RunChild(dir / "user.ini.db", args, &out);
    EXPECT_EQ(status, 0) << "differences and faults are on the child's standard error";
    const auto w = Words(out);
    ASSERT_EQ(w.size(), 2u) << out;
    std::cout << "[ stress   ] 8 threads, 10 s: " << w[1] << " export calls\n";
}

}  // namespace
}  // namespace stress
