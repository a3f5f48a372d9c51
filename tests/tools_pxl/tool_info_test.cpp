// pxl info: what the file stores (format and mime type, bits per sample, colour space, alpha,
// the file's compression, images, metadata) from the handlers' properties, the handler by a
// name that does not change with the registration order, and unknowns where a handler does
// not tell.
#include "tool_fixture.h"

#include "metadata_testing.h"

namespace {

using namespace tooltest;

class InfoTest : public ToolTest {
protected:
    void SetUp() override {
        ToolTest::SetUp();
        RegisterBundled();
    }
    json InfoOf(const std::string &file) {
        const json doc = PxlJson({"info", "--json", file});
        EXPECT_EQ(doc["files"].size(), 1u);
        return doc["files"][0];
    }
};

TEST_F(InfoTest, TheHandlerIsNamedWithItsLibraryAndTheFormatWithItsMimeType) {
    const fs::path bmp = Sample("pic.bmp", 40, 30);
    ASSERT_EQ(Pxl({"convert", bmp.string(), "-o", "pic.png"}).status, 0);
    ASSERT_EQ(Pxl({"convert", bmp.string(), "-o", "pic.jpg"}).status, 0);
    struct Case {
        const char *file, *format, *mime, *library;
    };
    for (const Case &c : {Case{"pic.bmp", "Bitmap", "image/bmp", "pxlbmp.dll"},
                          Case{"pic.png", "PNG", "image/png", "pxlpng.dll"},
                          Case{"pic.jpg", "JPEG", "image/jpeg", "pxljpeg.dll"}}) {
        SCOPED_TRACE(c.file);
        const json f = InfoOf((tmp_ / c.file).string());
        EXPECT_EQ(f["format"], c.format);
        EXPECT_EQ(f["mime"], c.mime);
        EXPECT_EQ(f["handler"]["name"], c.format);
        EXPECT_EQ(f["handler"]["library"], c.library);
        EXPECT_GT(f["handler"]["id"].get<int>(), 0);
        EXPECT_EQ(f["width"], 40);
        EXPECT_EQ(f["bits"], 24);  // the bitmap a natural load gives
    }
    // The same handler after the registration changed its number: the same name and library.
    const json before = InfoOf((tmp_ / "pic.png").string());
    const json libraries = PxlJson({"list", "--libraries", "--json"});
    const std::string pngKey = [&] {
        for (const json &l : libraries["libraries"])
            if (l["path"].get<std::string>().find("PXLPNG") != std::string::npos) return l["path"].get<std::string>();
        return std::string();
    }();
    ASSERT_FALSE(pngKey.empty());
    ASSERT_EQ(Pxl({"remove", pngKey}).status, 0);
    ASSERT_EQ(Pxl({"setup"}).status, 0);
    const json after = InfoOf((tmp_ / "pic.png").string());
    EXPECT_NE(after["handler"]["id"], before["handler"]["id"]);
    EXPECT_EQ(after["handler"]["name"], before["handler"]["name"]);
    EXPECT_EQ(after["handler"]["library"], before["handler"]["library"]);
}

// What each format's file stores, as its handler tells it, for files ImageMagick and the tool
// wrote in known ways; the bits per sample and colour space also as identify reads them.
TEST_F(InfoTest, WhatTheFileStoresFromEachHandler) {
    if (!fs::exists("/usr/bin/convert") || !fs::exists("/usr/bin/identify"))
        GTEST_SKIP() << "ImageMagick makes and reads these tests' files";
    auto magick = [&](std::vector<std::string> args, const std::string &out) {
        args.insert(args.begin(), "/usr/bin/convert");
        args.push_back((tmp_ / out).string());
        const ChildResult r = pxltest::RunProcess(args, ChildOptions{.timeoutSeconds = 60});
        ASSERT_EQ(r.status, 0) << r.err;
    };
    magick({"-size", "40x30", "gradient:red-blue", "-depth", "16"}, "rgb16.png");
    magick({"-size", "40x30", "gradient:", "-alpha", "set", "-depth", "8", "-define", "png:color-type=4"}, "ga8.png");
    magick({"-size", "40x30", "gradient:red-blue"}, "base.jpg");
    magick({"-size", "40x30", "gradient:red-blue", "-interlace", "plane"}, "prog.jpg");
    magick({"-size", "40x30", "gradient:red-blue", "-colorspace", "CMYK"}, "cmyk.jpg");
    magick({"-size", "16x12", "xc:red", "xc:lime", "xc:blue", "-colors", "4"}, "anim.gif");
    magick({"-size", "40x30", "gradient:red-blue", "-depth", "16", "-compress", "zip"}, "d16.tif");
    magick({"-size", "40x30", "gradient:red-blue", "-depth", "8", "-compress", "none"}, "n8.tif");
    const fs::path bmp = Sample("pic.bmp", 40, 30);
    ASSERT_EQ(Pxl({"convert", bmp.string(), "-o", "ll.webp", "-O", "lossless"}).status, 0);
    ASSERT_EQ(Pxl({"convert", bmp.string(), "-o", "lossy.webp"}).status, 0);
    struct Case {
        const char *file;
        int bits;
        const char *space;
        bool alpha;
        const char *compression;
        int images;
    };
    const Case cases[] = {
        {"rgb16.png", 16, "rgb", false, "deflate", 1},
        {"ga8.png", 8, "grey", true, "deflate", 1},
        {"base.jpg", 8, "ycbcr", false, "baseline", 1},
        {"prog.jpg", 8, "ycbcr", false, "progressive", 1},
        {"cmyk.jpg", 8, "cmyk", false, "baseline", 1},
        {"anim.gif", 1, "palette", false, "lzw", 3},  // a 2-entry global table
        {"d16.tif", 16, "rgb", false, "deflate", 1},
        {"n8.tif", 8, "rgb", false, "none", 1},
        {"ll.webp", 8, "rgb", false, "lossless", 1},
        {"lossy.webp", 8, "ycbcr", false, "lossy", 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.file);
        const json f = InfoOf((tmp_ / c.file).string());
        EXPECT_EQ(f["bits_per_sample"], c.bits);
        EXPECT_EQ(f["color_space"], c.space);
        EXPECT_EQ(f["alpha"], c.alpha);
        EXPECT_EQ(f["compression"], c.compression);
        EXPECT_EQ(f["images"], c.images);
        EXPECT_EQ(f["sample_format"], "uint");
        // identify's depth agrees for the formats that store samples as they are.
        if (std::string(c.space) != "palette" && std::string(c.file).find(".webp") == std::string::npos)
            EXPECT_EQ(pxltest::Identify("%z", tmp_ / c.file).value_or(""), std::to_string(c.bits));
    }
    const ChildResult text = Pxl({"info", (tmp_ / "rgb16.png").string(), (tmp_ / "anim.gif").string()});
    ASSERT_EQ(text.status, 0) << text.err;
    EXPECT_NE(text.out.find("16-bit rgb"), std::string::npos) << text.out;
    EXPECT_NE(text.out.find("1-bit palette"), std::string::npos) << text.out;
    EXPECT_NE(text.out.find("deflate"), std::string::npos) << text.out;
}

// A handler that answers none of the file and metadata properties (the BMP library): the
// fields are null in JSON and "?" in the text, and the rest is told as before.
TEST_F(InfoTest, WhatAHandlerDoesNotTellIsUnknownNotInvented) {
    const fs::path bmp = Sample("pic.bmp", 40, 30);
    const json f = InfoOf(bmp.string());
    for (const char *field : {"bits_per_sample", "samples", "color_space", "sample_format", "alpha", "compression"})
        EXPECT_TRUE(f[field].is_null()) << field << ": " << f[field];
    for (const char *blob : {"icc", "exif", "xmp", "orientation"})
        EXPECT_TRUE(f["metadata"][blob].is_null()) << blob;
    EXPECT_EQ(f["bitmap_compression"], "none");
    EXPECT_EQ(f["images"], 1);
    EXPECT_EQ(f["palette"], 0);

    const ChildResult text = Pxl({"info", bmp.string()});
    ASSERT_EQ(text.status, 0) << text.err;
    const auto lines = Lines(text.out);
    ASSERT_EQ(lines.size(), 2u) << text.out;
    for (const char *column : {"FORMAT", "SAMPLES", "COMPRESSION", "METADATA", "HANDLER"})
        EXPECT_NE(lines[0].find(column), std::string::npos) << lines[0];
    EXPECT_NE(lines[1].find("Bitmap (image/bmp)"), std::string::npos) << lines[1];
    EXPECT_NE(lines[1].find("Bitmap (#"), std::string::npos) << lines[1];
    EXPECT_NE(lines[1].find("pxlbmp.dll)"), std::string::npos) << lines[1];
    EXPECT_NE(lines[1].find(" ? "), std::string::npos) << lines[1];
}

}  // namespace
