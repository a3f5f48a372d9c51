// pxl convert both ways between PNG and the icon, cursor, TGA and QOI formats: the tool picks
// the saving handler by the output's extension, and what comes back is the picture that went
// in (each of these formats keeps 8-bit pels exactly); icons and pointers of OS/2 and cursors
// convert to PNG as the handlers load them.
#include "handler_harness.h"
#include "metadata_testing.h"
#include "tool_fixture.h"

namespace tooltest {
namespace {

// The picture a handler library of this build loads from a file, at 32 bits.
pxltest::Pixels LoadedBy(const char *dll, const fs::path &file, USHORT index = 0) {
    pxltest::Pixels px;
    pxltest::Bitmap bmp;
    EXPECT_EQ(pxltest::BuiltHandler(dll).LoadBytes(pxltest::ReadFile(file), &bmp, index, 32), 0u) << file;
    if (bmp) {
        EXPECT_TRUE(pxltest::ReadPixels(bmp.get(), &px));
    }
    return px;
}

class NewFormatsConvert : public ToolTest {};

TEST_F(NewFormatsConvert, EachFormatAndBackToPngKeepsThePels) {
    RegisterBundled();
    const fs::path sample = Sample("sample.bmp", 96, 64);
    const pxltest::Pixels want = LoadedBy("pxlbmp.dll", sample);
    const struct {
        const char *ext, *handler;
    } cases[] = {{"ico", "ICO"}, {"tga", "TGA"}, {"qoi", "QOI"}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.ext);
        const fs::path out = tmp_ / (std::string("s.") + c.ext), back = tmp_ / (std::string("s-") + c.ext + ".png");
        ChildResult r = Pxl({"convert", sample.string(), "-o", out.string()});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.out.find(std::string("(") + c.handler + ","), std::string::npos) << r.out;
        r = Pxl({"convert", out.string(), "-o", back.string()});
        ASSERT_EQ(r.status, 0) << r.err;
        const json info = PxlJson({"info", "--json", out.string()});
        EXPECT_NE(info.dump().find(std::string("\"") + c.handler + "\""), std::string::npos) << info.dump();
        const pxltest::Pixels got = LoadedBy("pxlpng.dll", back);
        EXPECT_EQ(got.width, want.width);
        EXPECT_EQ(got.height, want.height);
        EXPECT_TRUE(got.bgra == want.bgra);
    }
}

TEST_F(NewFormatsConvert, IconsCursorsAndPointersToPngAsTheHandlersLoadThem) {
    const auto corpora = pxltest::CorporaDir();
    if (!corpora) GTEST_SKIP() << "corpora not found beside the project";
    RegisterBundled();
    const struct {
        const char *file, *dll;
        int frame;
    } cases[] = {
        {"ico/generated/cur-32bpp-hot-31-0-basn6a08.cur", "pxlico.dll", 0},
        {"ico/generated/ico-multi-1-4-8-24-32bpp.ico", "pxlico.dll", 3},
        {"os2-icons-pointers/fm2/dll/icons/app.ico", "pxlbmp.dll", 2},
        {"os2-icons-pointers/fm2/dll/icons/glove1.ptr", "pxlbmp.dll", 0},
        {"tga-image-rs/images/tga/testsuite/ccm8.tga", "pxltga.dll", 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.file);
        const fs::path in = *corpora / c.file, out = tmp_ / "out.png";
        const ChildResult r = Pxl({"convert", in.string(), "-o", out.string(), "--frame", std::to_string(c.frame), "--force"});
        ASSERT_EQ(r.status, 0) << r.err;
        const pxltest::Pixels want = LoadedBy(c.dll, in, USHORT(c.frame)), got = LoadedBy("pxlpng.dll", out);
        EXPECT_EQ(got.width, want.width);
        EXPECT_TRUE(got.bgra == want.bgra);
    }
}

// Every frame of a 3-frame GIF becomes an entry of the icon or cursor (the saver holds several),
// in order, read back by ImageMagick; the cursor because of its name.
TEST_F(NewFormatsConvert, EveryFrameOfAnAnimationBecomesAnEntry) {
    if (!fs::exists("/usr/bin/convert")) GTEST_SKIP() << "ImageMagick's convert makes the animation";
    RegisterBundled();
    const fs::path gif = tmp_ / "anim.gif";
    const ChildResult made = pxltest::RunProcess({"/usr/bin/convert", "-size", "16x12", "xc:red", "xc:lime", "xc:blue",
                                                  gif.string()});
    ASSERT_EQ(made.status, 0) << made.err;
    for (const char *ext : {"ico", "cur"}) {
        SCOPED_TRACE(ext);
        const fs::path out = tmp_ / (std::string("anim.") + ext);
        const json r = PxlJson({"convert", "--json", gif.string(), "-o", out.string()});
        EXPECT_EQ(r["results"][0]["frames"], 3) << r.dump();
        EXPECT_TRUE(r["results"][0]["warnings"].empty()) << r.dump();
        const json info = PxlJson({"info", "--json", out.string()});
        EXPECT_EQ(info["files"][0]["images"], 3) << info.dump();
        // The entries are PNG files (the default coding), which ImageMagick names so.
        EXPECT_EQ(pxltest::Identify("%m %[pixel:p{1,1}] ", out).value_or(""),
                  "PNG srgba(255,0,0,1) PNG srgba(0,255,0,1) PNG srgba(0,0,255,1) ");
        const std::string bytes = pxltest::ReadFile(out);
        ASSERT_GE(bytes.size(), 6u);
        EXPECT_EQ(bytes[2], ext == std::string("ico") ? 1 : 2);  // the directory's type: icon or cursor
        EXPECT_EQ(bytes[4], 3);                                   // its entries
        for (USHORT i = 0; i < 3; ++i) EXPECT_TRUE(LoadedBy("pxlico.dll", out, i).bgra == LoadedBy("pxlgif.dll", gif, i).bgra) << i;
    }
    // Frames an icon cannot hold (bitmap entries end at 256 pels): the convert fails and leaves
    // no file behind, neither the output nor a temporary one.
    const fs::path big = tmp_ / "big" / "big.gif";
    fs::create_directories(big.parent_path());
    const ChildResult madeBig = pxltest::RunProcess({"/usr/bin/convert", "-size", "300x20", "xc:red", "xc:lime",
                                                     big.string()});
    ASSERT_EQ(madeBig.status, 0) << madeBig.err;
    const fs::path refused = big.parent_path() / "big.ico";
    const ChildResult r = Pxl({"convert", big.string(), "-o", refused.string(), "-O", "entry=bmp"});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("0xFE"), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(refused));
    size_t files = 0;
    for (const auto &e : fs::directory_iterator(big.parent_path())) files += e.path() != big;
    EXPECT_EQ(files, 0u);
}

}  // namespace
}  // namespace tooltest
