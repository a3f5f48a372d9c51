// pxl convert keeps what the input holds: metadata by default (--strip drops it), the EXIF
// orientation (--auto-orient turns the picture upright and writes 1), every frame where the
// output holds several, 16-bit samples where the saver keeps them; and says once per file what
// the output cannot hold. Files are made with ImageMagick and exiftool, and read back with
// exiftool and identify as well as with the tool.
#include "metadata_testing.h"
#include "tool_fixture.h"

#include <cstring>

namespace {

using namespace tooltest;

class MetaTest : public ToolTest {
protected:
    void SetUp() override {
        ToolTest::SetUp();
        if (!pxltest::HaveTool("/usr/bin/convert") || !pxltest::HaveTool("/usr/bin/exiftool"))
            GTEST_SKIP() << "ImageMagick's convert and exiftool make these tests' files";
        RegisterBundled();
    }
    // ImageMagick's convert with `args`, writing tmp_/out.
    void Magick(std::vector<std::string> args, const std::string &out) {
        args.insert(args.begin(), "/usr/bin/convert");
        args.push_back((tmp_ / out).string());
        const ChildResult r = pxltest::RunProcess(args, ChildOptions{.timeoutSeconds = 60});
        ASSERT_EQ(r.status, 0) << r.err;
    }
    void Exif(const std::vector<std::string> &tags, const std::string &file) {
        std::vector<std::string> args = {"-q", "-overwrite_original", "-n"};
        args.insert(args.end(), tags.begin(), tags.end());
        ASSERT_TRUE(pxltest::Exiftool(args, tmp_ / file)) << file;
    }
    // One tag as exiftool reads it (-n: numbers), empty when the file has none.
    std::string Tag(const std::string &tag, const std::string &file) {
        const auto out = pxltest::Exiftool({"-s3", "-n", "-" + tag}, tmp_ / file);
        EXPECT_TRUE(out) << file;
        std::string v = out.value_or("");
        while (!v.empty() && (v.back() == '\n' || v.back() == '\r')) v.pop_back();
        return v;
    }
    ChildResult Convert(std::vector<std::string> args) {
        args.insert(args.begin(), "convert");
        args.push_back("--force");
        return Pxl(args);
    }
};

// The pels of a 24-bit BMP with the 40-byte header, as the Bitmap handler writes it.
pxl::Pixels BmpPels(const std::string &bytes) {
    pxl::Pixels p;
    uint32_t off = 0, w = 0, h = 0;
    std::memcpy(&off, bytes.data() + 10, 4);
    std::memcpy(&w, bytes.data() + 18, 4);
    std::memcpy(&h, bytes.data() + 22, 4);
    p.width = w;
    p.height = h;
    p.bgra.resize(size_t(w) * h * 4);
    const size_t stride = (size_t(w) * 3 + 3) & ~size_t{3};
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x) {
            const char *src = bytes.data() + off + size_t(h - 1 - y) * stride + size_t(x) * 3;
            uint8_t *dst = p.at(x, y);
            dst[0] = uint8_t(src[0]), dst[1] = uint8_t(src[1]), dst[2] = uint8_t(src[2]), dst[3] = 255;
        }
    return p;
}

// The picture as a viewer shows pels stored with EXIF orientation `o`: each output pel is read
// from where the orientation put it.
pxl::Pixels Upright(const pxl::Pixels &in, int o) {
    const uint32_t W = in.width, H = in.height;
    const bool swap = o >= 5;
    pxl::Pixels out;
    out.width = swap ? H : W;
    out.height = swap ? W : H;
    out.bgra.resize(in.bgra.size());
    for (uint32_t y = 0; y < out.height; ++y)
        for (uint32_t x = 0; x < out.width; ++x) {
            uint32_t sx = x, sy = y;
            switch (o) {
            case 2: sx = W - 1 - x; break;
            case 3: sx = W - 1 - x, sy = H - 1 - y; break;
            case 4: sy = H - 1 - y; break;
            case 5: sx = y, sy = x; break;
            case 6: sx = y, sy = H - 1 - x; break;
            case 7: sx = W - 1 - y, sy = H - 1 - x; break;
            case 8: sx = W - 1 - y, sy = x; break;
            default: break;
            }
            std::memcpy(out.at(x, y), in.at(sx, sy), 4);
        }
    return out;
}

TEST_F(MetaTest, AutoOrientTurnsEachOfTheEightCasesUpright) {
    // A picture whose every side differs, stored once as a JPEG: the pels as stored are the
    // decode of that file, and each orientation's upright picture is computed from them.
    const fs::path bmp = Sample("pic.bmp", 48, 30);
    ASSERT_EQ(Convert({bmp.string(), "-o", "base.jpg", "--quality", "95"}).status, 0);
    ASSERT_EQ(Convert({"base.jpg", "-o", "stored.bmp"}).status, 0);
    const pxl::Pixels stored = BmpPels(pxltest::ReadFile(tmp_ / "stored.bmp"));
    for (int o = 1; o <= 8; ++o) {
        SCOPED_TRACE("orientation " + std::to_string(o));
        const std::string in = "o" + std::to_string(o) + ".jpg";
        fs::copy_file(tmp_ / "base.jpg", tmp_ / in, fs::copy_options::overwrite_existing);
        Exif({"-Orientation=" + std::to_string(o)}, in);
        ASSERT_EQ(Tag("Orientation", in), std::to_string(o));

        const std::string up = "up" + std::to_string(o) + ".bmp";
        const ChildResult r = Convert({in, "-o", up, "--auto-orient"});
        ASSERT_EQ(r.status, 0) << r.err;
        const pxl::Pixels got = BmpPels(pxltest::ReadFile(tmp_ / up));
        const pxl::Pixels want = Upright(stored, o);
        ASSERT_EQ(got.width, want.width);
        ASSERT_EQ(got.height, want.height);
        EXPECT_TRUE(got.bgra == want.bgra);

        // Turned, the EXIF that goes on says 1; without the option the tag stays as it was and
        // the pels as stored.
        const std::string jpg = "up" + std::to_string(o) + ".jpg";
        ASSERT_EQ(Convert({in, "-o", jpg, "--auto-orient"}).status, 0);
        EXPECT_EQ(Tag("Orientation", jpg), "1");
        const std::string kept = "kept" + std::to_string(o) + ".png";
        ASSERT_EQ(Convert({in, "-o", kept}).status, 0);
        EXPECT_EQ(Tag("Orientation", kept), std::to_string(o));
        const json info = PxlJson({"info", "--json", kept});
        EXPECT_EQ(info["files"][0]["metadata"]["orientation"], o);
        EXPECT_EQ(info["files"][0]["width"], stored.width);
    }
}

TEST_F(MetaTest, MetadataIsKeptByDefaultAndStripDropsIt) {
    const std::string icc = pxltest::IccProfile("test1.icc", 3000);
    pxltest::WriteFile(tmp_ / "profile.icc", icc);
    Magick({"-size", "40x30", "gradient:red-blue"}, "camera.jpg");
    Exif({"-Orientation=6", "-Make=pxltest", "-XMP-dc:Title=kept", "-ICC_Profile<=" + (tmp_ / "profile.icc").string()},
         "camera.jpg");
    for (const char *out : {"k.png", "k.jpg", "k.webp"}) {
        SCOPED_TRACE(out);
        const ChildResult r = Convert({"camera.jpg", "-o", out});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");  // nothing lost, nothing said
        EXPECT_EQ(Tag("Make", out), "pxltest");
        EXPECT_EQ(Tag("Orientation", out), "6");
        EXPECT_EQ(Tag("XMP-dc:Title", out), "kept");
        const auto profile = pxltest::Exiftool({"-b", "-ICC_Profile"}, tmp_ / out);
        ASSERT_TRUE(profile);
        EXPECT_TRUE(*profile == icc) << profile->size() << " bytes of ICC profile, " << icc.size() << " given";
        const json meta = PxlJson({"info", "--json", out})["files"][0]["metadata"];
        EXPECT_EQ(meta["icc"], icc.size());
        EXPECT_GT(meta["exif"].get<int>(), 0);
        EXPECT_GT(meta["xmp"].get<int>(), 0);

        const std::string bare = std::string("s-") + out;
        ASSERT_EQ(Convert({"camera.jpg", "-o", bare, "--strip"}).status, 0);
        EXPECT_EQ(Tag("Make", bare), "");
        EXPECT_EQ(Tag("XMP-dc:Title", bare), "");
        EXPECT_EQ(Tag("ICC_Profile", bare), "");
        const json none = PxlJson({"info", "--json", bare})["files"][0]["metadata"];
        EXPECT_EQ(none["icc"], 0);
        EXPECT_EQ(none["exif"], 0);
        EXPECT_EQ(none["xmp"], 0);
    }
}

TEST_F(MetaTest, EveryFrameWhereTheOutputHoldsSeveralElseTheOneWrittenIsSaid) {
    const std::string said3 = "wrote frame 0 of 3; use --frame N or an output that holds several";
    // Three frames of three colours, shown 0.2, 0.3 and 0.4 seconds.
    Magick({"-size", "16x12", "-delay", "20", "xc:red", "-delay", "30", "xc:lime", "-delay", "40", "xc:blue",
            "-loop", "0"},
           "anim.gif");
    const json all = PxlJson({"convert", "--json", "anim.gif", "-o", "anim.webp", "-O", "lossless"});
    EXPECT_EQ(all["results"][0]["frames"], 3);
    EXPECT_TRUE(all["results"][0]["warnings"].empty()) << all;
    EXPECT_EQ(PxlJson({"info", "--json", "anim.webp"})["files"][0]["images"], 3);
    // And back, read by ImageMagick: the frames and their timing (in hundredths).
    ASSERT_EQ(Convert({"anim.webp", "-o", "again.gif"}).status, 0);
    EXPECT_EQ(pxltest::Identify("%T ", tmp_ / "again.gif").value_or(""), "20 30 40 ");
    EXPECT_EQ(pxltest::Identify("%[pixel:p{1,1}] ", tmp_ / "again.gif").value_or(""),
              "srgb(255,0,0) srgb(0,255,0) srgb(0,0,255) ");

    // Pages stay pages: a 3-page TIFF into TIFF, each page read back by ImageMagick.
    Magick({"-size", "16x12", "xc:red", "xc:lime", "xc:blue", "-depth", "8"}, "pages.tif");
    const json pages = PxlJson({"convert", "--json", "pages.tif", "-o", "pages-again.tif"});
    EXPECT_EQ(pages["results"][0]["frames"], 3);
    EXPECT_EQ(pxltest::Identify("%[pixel:p{1,1}] ", tmp_ / "pages-again.tif").value_or(""),
              "srgb(255,0,0) srgb(0,255,0) srgb(0,0,255) ");
    const ChildResult page = Convert({"pages.tif", "-o", "page.jpg"});
    EXPECT_NE(page.err.find(said3), std::string::npos) << page.err;

    // An output that holds one image: the first, said on stderr and in JSON, once.
    const ChildResult one = Convert({"anim.gif", "-o", "one.png"});
    ASSERT_EQ(one.status, 0) << one.err;
    const std::string &said = said3;
    ASSERT_NE(one.err.find(said), std::string::npos) << one.err;
    EXPECT_EQ(one.err.find(said, one.err.find(said) + 1), std::string::npos) << one.err;
    const json oneJson = PxlJson({"convert", "--json", "anim.gif", "-o", "one.png", "--force"});
    EXPECT_EQ(oneJson["results"][0]["warnings"], json::array({said}));
    EXPECT_EQ(pxltest::Identify("%[pixel:p{1,1}]", tmp_ / "one.png").value_or(""), "srgb(255,0,0)");

    // --frame picks one, quietly; beyond the count it says so and writes nothing.
    const ChildResult second = Convert({"anim.gif", "-o", "second.png", "--frame", "1"});
    ASSERT_EQ(second.status, 0) << second.err;
    EXPECT_EQ(second.err, "");
    EXPECT_EQ(pxltest::Identify("%[pixel:p{1,1}]", tmp_ / "second.png").value_or(""), "srgb(0,255,0)");
    const ChildResult only = Convert({"anim.gif", "-o", "only.webp", "--frame", "2"});
    ASSERT_EQ(only.status, 0) << only.err;
    EXPECT_EQ(PxlJson({"info", "--json", "only.webp"})["files"][0]["images"], 1);
    const ChildResult beyond = Convert({"anim.gif", "-o", "five.png", "--frame", "5"});
    EXPECT_EQ(beyond.status, 1);
    EXPECT_NE(beyond.err.find("frame 5 out of range (3 images)"), std::string::npos) << beyond.err;
    EXPECT_FALSE(fs::exists(tmp_ / "five.png"));
}

// What the output cannot hold is said once per file, on stderr and in JSON, and the output is
// still written.
TEST_F(MetaTest, LossesAreSaidOncePerFile) {
    Magick({"-size", "40x30", "gradient:red-blue", "-alpha", "set", "-channel", "A", "-evaluate", "set", "50%",
            "+channel", "-depth", "8"},
           "alpha.png");
    Magick({"-size", "64x64", "plasma:", "-depth", "8"}, "many.png");
    Magick({"-size", "40x30", "gradient:red-blue"}, "exif.jpg");
    Exif({"-Make=pxltest", "-Orientation=6"}, "exif.jpg");
    Magick({"-size", "40x30", "gradient:red-blue", "-depth", "16"}, "deep.png");
    struct Case {
        const char *in, *out;
        std::vector<const char *> said;
    };
    const std::vector<Case> cases = {
        {"alpha.png", "alpha.jpg", {"transparency is lost: JPG files hold no alpha"}},
        {"many.png", "many.gif", {"more than 256 colours reduced to a palette: GIF files hold at most 256"}},
        {"exif.jpg", "exif.bmp",
         {"the EXIF block (", "orientation 6 is not kept: BMP files show the rows as stored"}},
        {"deep.png", "deep.jpg", {"16-bit samples written as 8: JPG files hold 8 bits a sample"}},
        {"alpha.png", "alpha.webp", {}},
        {"alpha.png", "alpha.tif", {}},
        {"many.png", "many.webp", {}},
        {"exif.jpg", "exif.png", {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.in) + " -> " + c.out);
        const ChildResult r = Convert({c.in, "-o", c.out});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(fs::exists(tmp_ / c.out));
        const json doc = PxlJson({"convert", "--json", c.in, "-o", c.out, "--force"});
        const json &warnings = doc["results"][0]["warnings"];
        EXPECT_EQ(warnings.size(), c.said.size()) << warnings;
        EXPECT_EQ(Lines(r.err).size(), c.said.size()) << r.err;
        for (const char *text : c.said) {
            const size_t at = r.err.find(text);
            ASSERT_NE(at, std::string::npos) << r.err;
            EXPECT_EQ(r.err.find(text, at + 1), std::string::npos) << "said twice: " << r.err;
            EXPECT_NE(r.err.find(std::string("pxl: warning: ") + c.in + ": "), std::string::npos) << r.err;
            bool inJson = false;
            for (const json &w : warnings) inJson |= w.get<std::string>().find(text) != std::string::npos;
            EXPECT_TRUE(inJson) << text << " not in " << warnings;
        }
    }
}

// 16-bit samples stay 16 bits where the saver keeps them, exactly; 8-bit inputs stay 8.
TEST_F(MetaTest, DeepSamplesStayDeepWhereTheSaverKeepsThem) {
    Magick({"-size", "40x30", "gradient:#102030-#F0E0D0", "-depth", "16"}, "deep.png");
    Magick({"-size", "40x30", "gradient:#102030-#F0E0D0", "-alpha", "set", "-channel", "A", "-evaluate", "set",
            "30%", "+channel", "-depth", "16"},
           "deepa.png");
    Magick({"-size", "40x30", "gradient:#102030-#F0E0D0", "-depth", "8"}, "flat.png");
    auto raw = [&](const std::string &file) {
        const ChildResult r = pxltest::RunProcess(
            {"/usr/bin/convert", (tmp_ / file).string(), "-depth", "16", "rgba:-"}, ChildOptions{.timeoutSeconds = 60});
        EXPECT_EQ(r.status, 0) << r.err;
        return r.out;
    };
    for (const char *in : {"deep.png", "deepa.png"})
        for (const char *ext : {".png", ".tif"}) {
            const std::string out = std::string("again-") + in + ext;
            SCOPED_TRACE(out);
            const ChildResult r = Convert({in, "-o", out});
            ASSERT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(r.err, "");
            const json f = PxlJson({"info", "--json", out})["files"][0];
            EXPECT_EQ(f["bits_per_sample"], 16);
            EXPECT_EQ(f["alpha"], std::string(in) == "deepa.png");
            const std::string a = raw(in), b = raw(out);
            ASSERT_FALSE(a.empty());
            EXPECT_TRUE(a == b) << "the 16-bit samples differ";
        }
    // 16-bit PNG to 16-bit TIFF and back to PNG: still the same samples.
    ASSERT_EQ(Convert({"again-deep.png.tif", "-o", "back.png"}).status, 0);
    EXPECT_TRUE(raw("back.png") == raw("deep.png"));
    ASSERT_EQ(Convert({"flat.png", "-o", "flat2.png"}).status, 0);
    EXPECT_EQ(PxlJson({"info", "--json", "flat2.png"})["files"][0]["bits_per_sample"], 8);
}

}  // namespace
