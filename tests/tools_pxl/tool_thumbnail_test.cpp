// pxl thumbnail and the .thumbnailer entry: the entry names the mime type of every handler that
// loads, and its Exec line, run as a file manager runs it (the line split into arguments, %i,
// %o and %s put in), writes a PNG of the right size whose pels match an independent scaling
// (ImageMagick's Lanczos resize), upright from the EXIF orientation and never enlarged.
#include "metadata_testing.h"
#include "tool_fixture.h"

#include <cmath>
#include <cstring>

namespace {

using namespace tooltest;

// The arguments of a desktop entry's Exec value, split as the desktop's shell-like parser does:
// at blanks outside double quotes, with \" \` \$ \\ escaped inside them, and %% for %.
std::vector<std::string> ExecArguments(std::string_view line) {
    std::vector<std::string> args;
    std::string cur;
    bool inArg = false, quoted = false;
    for (size_t i = 0; i < line.size(); ++i) {
        const char c = line[i];
        if (quoted) {
            if (c == '\\' && i + 1 < line.size() && std::strchr("\"`$\\", line[i + 1])) cur += line[++i];
            else if (c == '"') quoted = false;
            else cur += c;
        } else if (c == ' ' || c == '\t') {
            if (inArg) args.push_back(cur), cur.clear(), inArg = false;
        } else {
            inArg = true;
            if (c == '"') quoted = true;
            else cur += c;
        }
    }
    if (inArg) args.push_back(cur);
    return args;
}

// The value of `key` in an entry's text.
std::string EntryValue(const std::string &entry, const std::string &key) {
    for (const std::string &line : Lines(entry))
        if (line.starts_with(key + "=")) return line.substr(key.size() + 1);
    return {};
}

class ThumbnailTest : public ToolTest {
protected:
    void SetUp() override {
        ToolTest::SetUp();
        if (!pxltest::HaveTool("/usr/bin/convert") || !pxltest::HaveTool("/usr/bin/exiftool"))
            GTEST_SKIP() << "ImageMagick's convert and exiftool make and read these tests' files";
        RegisterBundled();
    }
    // The entry the tool writes for the registered handlers, running this build's pxl.
    std::string Entry() {
        const ChildResult r = Pxl({"thumbnailer", "--exec", pxltest::PxlExe().string(), "-o", "pxl.thumbnailer"});
        EXPECT_EQ(r.status, 0) << r.err;
        return pxltest::ReadFile(tmp_ / "pxl.thumbnailer");
    }
    // Runs the entry's Exec line for `in`, `out` and `size` as a file manager does.
    ChildResult RunExecLine(const std::string &entry, const fs::path &in, const fs::path &out, unsigned size) {
        std::vector<std::string> argv;
        for (std::string arg : ExecArguments(EntryValue(entry, "Exec"))) {
            if (arg == "%i") arg = in.string();
            else if (arg == "%o") arg = out.string();
            else if (arg == "%s") arg = std::to_string(size);
            argv.push_back(arg);
        }
        EXPECT_GE(argv.size(), 1u);
        ChildOptions o;
        o.env.push_back("USER_INI=" + profile_.string());
        o.cwd = "/";  // a file manager's working directory is none of the files'
        return pxltest::Run(argv, o);
    }
    void Magick(std::vector<std::string> args, const fs::path &out) {
        args.insert(args.begin(), "/usr/bin/convert");
        args.push_back(out.string());
        const ChildResult r = pxltest::RunProcess(args, ChildOptions{.timeoutSeconds = 60});
        ASSERT_EQ(r.status, 0) << r.err;
    }
    // A PNG's width, height and RGBA pels, read by ImageMagick.
    pxl::Pixels ReadPng(const fs::path &file) {
        pxl::Pixels p;
        const auto size = pxltest::Identify("%w %h", file);
        EXPECT_TRUE(size) << file;
        if (!size || std::sscanf(size->c_str(), "%u %u", &p.width, &p.height) != 2) return p;
        const ChildResult r = pxltest::RunProcess({"/usr/bin/convert", file.string(), "-depth", "8", "bgra:-"},
                                                  ChildOptions{.timeoutSeconds = 60});
        EXPECT_EQ(r.status, 0) << r.err;
        p.bgra.assign(r.out.begin(), r.out.end());
        EXPECT_EQ(p.bgra.size(), size_t(p.width) * p.height * 4);
        return p;
    }
};

TEST_F(ThumbnailTest, TheEntryNamesEveryMimeTypeAHandlerLoads) {
    const std::string entry = Entry();
    EXPECT_TRUE(entry.starts_with("[Thumbnailer Entry]\n")) << entry;
    EXPECT_EQ(EntryValue(entry, "TryExec"), pxltest::PxlExe().string());
    const auto args = ExecArguments(EntryValue(entry, "Exec"));
    EXPECT_EQ(args, (std::vector<std::string>{pxltest::PxlExe().string(), "thumbnail", "%i", "%o", "--size", "%s"}));
    const json handlers = PxlJson({"list", "--json"});
    const std::string types = EntryValue(entry, "MimeType");
    size_t loaders = 0;
    for (const json &h : handlers["handlers"]) {
        if (std::find(h["caps"].begin(), h["caps"].end(), "load") == h["caps"].end()) continue;
        ++loaders;
        EXPECT_NE(types.find(h["mime"].get<std::string>() + ";"), std::string::npos) << h["mime"] << " in " << types;
    }
    EXPECT_GE(loaders, 6u);
    for (const char *t : {"image/bmp;", "image/png;", "image/jpeg;", "image/gif;", "image/tiff;", "image/webp;"})
        EXPECT_NE(types.find(t), std::string::npos) << t;
    // Each type once.
    std::vector<std::string> list;
    for (size_t at = 0, end; (end = types.find(';', at)) != std::string::npos; at = end + 1)
        list.push_back(types.substr(at, end - at));
    std::sort(list.begin(), list.end());
    EXPECT_EQ(std::adjacent_find(list.begin(), list.end()), list.end()) << types;

    // The same entry from a directory of handler libraries, without any registry: what the
    // installation writes.
    const ChildResult scanned = Pxl({"thumbnailer", "--scan", HandlerDir().string(), "--exec", "/usr/bin/pxl"},
                                    ChildOptions{.env = {"USER_INI=" + (tmp_ / "none" / "p.db").string()}});
    ASSERT_EQ(scanned.status, 0) << scanned.err;
    EXPECT_EQ(EntryValue(scanned.out, "MimeType"), types);
    EXPECT_EQ(EntryValue(scanned.out, "Exec"), "/usr/bin/pxl thumbnail %i %o --size %s");
    // A program path with a blank is quoted on the Exec line, plain on TryExec.
    const ChildResult spaced = Pxl({"thumbnailer", "--exec", "/opt/my tools/pxl"});
    EXPECT_EQ(EntryValue(spaced.out, "TryExec"), "/opt/my tools/pxl");
    EXPECT_EQ(ExecArguments(EntryValue(spaced.out, "Exec"))[0], "/opt/my tools/pxl");
}

TEST_F(ThumbnailTest, TheExecLineWritesAThumbnailMatchingAReferenceScaling) {
    const std::string entry = Entry();
    fs::create_directories(tmp_ / "my pictures");
    const fs::path in = tmp_ / "my pictures" / "plasma 1.png";
    Magick({"-size", "300x200", "plasma:", "-blur", "0x1", "-depth", "8"}, in);
    Magick({in.string(), "-filter", "Lanczos", "-resize", "128x128"}, tmp_ / "reference.png");
    const fs::path out = tmp_ / "thumb.png";
    const ChildResult r = RunExecLine(entry, in, out, 128);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(pxltest::ReadFile(out).substr(0, 8), "\x89PNG\r\n\x1A\n");
    const pxl::Pixels got = ReadPng(out), want = ReadPng(tmp_ / "reference.png");
    EXPECT_EQ(got.width, 128u);
    EXPECT_EQ(got.height, 85u);  // 200 * 128 / 300, rounded
    ASSERT_EQ(got.width, want.width);
    ASSERT_EQ(got.height, want.height);
    const double psnr = pxl::sample::Psnr(got, want);
    EXPECT_GT(psnr, 40.0) << "PSNR " << psnr << " dB against ImageMagick's Lanczos resize";
    // A file manager may ask again over the same output: it is replaced.
    ASSERT_EQ(RunExecLine(entry, in, out, 64).status, 0);
    EXPECT_EQ(ReadPng(out).width, 64u);

    // A large reduction (averaged by a whole factor first, then the Lanczos step) matches too.
    const fs::path big = tmp_ / "big.png";
    Magick({"-size", "1500x1000", "plasma:", "-blur", "0x2", "-depth", "8"}, big);
    Magick({big.string(), "-filter", "Lanczos", "-resize", "128x128"}, tmp_ / "big-reference.png");
    ASSERT_EQ(RunExecLine(entry, big, tmp_ / "big-thumb.png", 128).status, 0);
    const pxl::Pixels small = ReadPng(tmp_ / "big-thumb.png"), ref = ReadPng(tmp_ / "big-reference.png");
    ASSERT_EQ(small.width, 128u);
    ASSERT_EQ(small.height, ref.height);
    EXPECT_GT(pxl::sample::Psnr(small, ref), 40.0);
}

TEST_F(ThumbnailTest, UprightFromTheOrientationNeverEnlargedAndTransparencyKept) {
    const std::string entry = Entry();
    // Stored lying on its side (orientation 6): the thumbnail is upright, so taller than wide.
    Magick({"-size", "120x80", "gradient:red-blue"}, tmp_ / "side.jpg");
    ASSERT_TRUE(pxltest::Exiftool({"-q", "-overwrite_original", "-n", "-Orientation=6"}, tmp_ / "side.jpg"));
    ASSERT_EQ(RunExecLine(entry, tmp_ / "side.jpg", tmp_ / "side.png", 60).status, 0);
    const pxl::Pixels side = ReadPng(tmp_ / "side.png");
    EXPECT_EQ(side.width, 40u);
    EXPECT_EQ(side.height, 60u);
    // The stored top row (red) is on the right once turned a quarter clockwise.
    const uint8_t *right = side.at(side.width - 1, side.height / 2), *left = side.at(0, side.height / 2);
    EXPECT_GT(right[2], 200);
    EXPECT_LT(left[2], 60);

    // Smaller than the size: as it is.
    Magick({"-size", "20x10", "xc:orange"}, tmp_ / "small.png");
    ASSERT_EQ(RunExecLine(entry, tmp_ / "small.png", tmp_ / "small-thumb.png", 128).status, 0);
    const pxl::Pixels small = ReadPng(tmp_ / "small-thumb.png");
    EXPECT_EQ(small.width, 20u);
    EXPECT_EQ(small.height, 10u);

    // Half-transparent colour scaled down: the colour stays, not darkened by the filter.
    Magick({"-size", "200x100", "xc:rgba(40,200,120,0.5)", "-depth", "8"}, tmp_ / "half.png");
    ASSERT_EQ(RunExecLine(entry, tmp_ / "half.png", tmp_ / "half-thumb.png", 50).status, 0);
    const pxl::Pixels half = ReadPng(tmp_ / "half-thumb.png");
    ASSERT_EQ(half.width, 50u);
    for (const uint8_t *p : {half.at(0, 0), half.at(25, 12), half.at(49, 24)}) {
        EXPECT_NEAR(p[3], 128, 2);
        EXPECT_NEAR(p[2], 40, 2);
        EXPECT_NEAR(p[1], 200, 2);
        EXPECT_NEAR(p[0], 120, 2);
    }
}

TEST_F(ThumbnailTest, BadInputAndUsage) {
    pxltest::WriteFile(tmp_ / "junk.png", std::string(64, 'z'));
    const ChildResult junk = Pxl({"thumbnail", "junk.png", "t.png", "--size", "64"});
    EXPECT_EQ(junk.status, 1);
    EXPECT_NE(junk.err.find(Hex(PXL_ERR_UNKNOWN_FORMAT)), std::string::npos) << junk.err;
    EXPECT_FALSE(fs::exists(tmp_ / "t.png"));
    const ChildResult missing = Pxl({"thumbnail", "missing.png", "t.png"});
    EXPECT_EQ(missing.status, 1);
    EXPECT_NE(missing.err.find(Hex(ERROR_FILE_NOT_FOUND)), std::string::npos) << missing.err;
    for (const char *size : {"0", "4097", "x"}) {
        const ChildResult r = Pxl({"thumbnail", "junk.png", "t.png", "--size", size});
        EXPECT_EQ(r.status, 2) << size;
    }
    EXPECT_EQ(Pxl({"thumbnail", "junk.png"}).status, 2);
}

}  // namespace
