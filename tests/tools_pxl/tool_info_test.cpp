// pxl info: what the file stores (format and mime type, bits per sample, colour space, alpha,
// the file's compression, images, metadata) from the handlers' properties, the handler by a
// name that does not change with the registration order, and unknowns where a handler does
// not tell.
#include "tool_fixture.h"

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
