// The C++ interface pxl.hpp over the real library, the real handler libraries of this build
// and test handler libraries, in a throw-away profile.
#include "sample.h"
#include "testsupport.h"

#include <pxl/pxl.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

fs::path HandlerDir() { return pxltest::BinaryDir() / "lib" / "pxl" / "handlers"; }
fs::path TestHandler(const std::string &name) {
    return pxltest::BinaryDir() / "tests" / "handlers" / (name + ".dll");
}

// Copies a stream's contents into a vector of its own, so the bytes can back a second stream
// without depending on the one that wrote them.
std::vector<std::byte> Bytes(std::span<const std::byte> s) { return {s.begin(), s.end()}; }

// The sides are compared too, because a 2x8 and a 4x4 picture could hold the same bytes.
bool SamePels(const pxl::Pixels &a, const pxl::Pixels &b) {
    return a.width == b.width && a.height == b.height && a.bgra == b.bgra;
}

// ---- Errors ------------------------------------------------------------------------------

TEST(PxlError, HexCodes) {
    // Codes that fit 16 bits get four digits, larger ones eight; 0xFFFF and below against 0x10000
    // is where the form changes.
    const std::pair<APIRET, const char *> cases[] = {
        {0, "0x0000"}, {2, "0x0002"}, {0xFF07, "0xFF07"}, {0xFE01, "0xFE01"},
        {0x10000, "0x00010000"}, {0xFFFFFFFF, "0xFFFFFFFF"}};
    for (const auto &[code, text] : cases) EXPECT_EQ(pxl::hexCode(code), text);
}

TEST(PxlError, CarriesCodeTextAndContext) {
    EXPECT_NO_THROW(pxl::check(NO_ERROR, "nothing"));
    // The last code stands at the top of the range, and it too must come with a text that is not
    // empty.
    for (APIRET code : {APIRET(ERROR_FILE_NOT_FOUND), APIRET(PXL_ERR_UNKNOWN_FORMAT),
                        APIRET(IFH_ERR_CORRUPT), APIRET(0xFFFFFFFF)}) {
        SCOPED_TRACE(code);
        try {
            pxl::check(code, "a.png");
            // Reached when check returns instead of throwing; without it a missing exception would
            // pass unnoticed.
            ADD_FAILURE() << "no throw";
        } catch (const pxl::Error &e) {
            EXPECT_EQ(e.code(), code);
            EXPECT_EQ(e.text(), PxlErrorText(code));
            EXPECT_FALSE(e.text().empty());
            EXPECT_EQ(e.context(), "a.png");
            // Pins the whole message: context, colon, hex code, a space and the text.
            EXPECT_EQ(std::string(e.what()), "a.png: " + pxl::hexCode(code) + " " + PxlErrorText(code));
        }
    }
}

// ---- Fixture: a throw-away profile --------------------------------------------------------

class PxlApi : public ::testing::Test {
protected:
    // The library read the registry at attach; the first change in this profile rebuilds it.
    pxltest::TempDir tmp_;
    // Declared after tmp_ because its value needs the folder. Members die in reverse order, so the
    // variable is restored before the folder is removed.
    pxltest::ScopedEnv ini_{"USER_INI", (tmp_ / "profile.db").string()};

    void SetUp() override {
        // The handler list still holds what the profile of the test's environment registered
        // when the library attached; a change in the new profile rebuilds it from there.
        pxl::install(TestHandler("th_two").string());
        // The install above forced the rebuild; now its library, and whatever else is listed, goes
        // again, so each test starts with an empty registry.
        for (const auto &l : pxl::libraries()) pxl::uninstall(l.path);
        ASSERT_TRUE(pxl::handlers().empty());
    }

    // Installs in the order the directory is listed, which the standard library leaves open. Tests
    // therefore look handlers up by name or extension and do not rely on fixed ids.
    void RegisterBundled() {
        for (const auto &e : fs::directory_iterator(HandlerDir()))
            if (e.path().extension() == ".dll") pxl::install(e.path().string());
        ASSERT_FALSE(pxl::handlers().empty());
    }

    // `n` copies of a test handler library in a directory of their own.
    fs::path Copies(const std::string &handler, int n, const std::string &dirName) {
        const fs::path dir = tmp_ / dirName;
        fs::create_directories(dir);
        for (int i = 0; i < n; ++i) {
            char name[32];
            // Numbered names such as lib000.dll and lib001.dll give each copy a path of its own,
            // so the copies can be registered side by side. With n 0 the directory is still made
            // and stays empty.
            std::snprintf(name, sizeof name, "lib%03d.dll", i);
            fs::copy_file(TestHandler(handler), dir / name);
        }
        return dir;
    }

    // Returns a reference into hs, so the vector must outlive the result. The name must match
    // exactly; when it is absent the exception ends the test, so callers need no check of their
    // own.
    const pxl::Handler &Named(const std::vector<pxl::Handler> &hs, std::string_view name) {
        for (const auto &h : hs)
            if (h.name == name) return h;
        throw std::runtime_error("no handler " + std::string(name));
    }
};

// ---- Streams and bitmaps -------------------------------------------------------------------

TEST_F(PxlApi, StreamsOverMemoryAndFiles) {
    const std::string text = "0123456789";
    pxl::Stream mem = pxl::Stream::memory(std::as_bytes(std::span(text)), "t.txt");
    EXPECT_EQ(mem.size(), 10u);
    EXPECT_EQ(mem.deviceName(), "t.txt");
    EXPECT_EQ(mem.seek(4), 4u);
    std::vector<std::byte> buf(100);
    // The buffer has room for 100 bytes, but from position 4 there are 10 - 4 = 6 left. The short
    // count is how the end shows itself.
    EXPECT_EQ(mem.read(buf), 6u);  // to the end, no error
    EXPECT_EQ(static_cast<char>(buf[0]), '4');
    EXPECT_EQ(mem.position(), 10u);

    pxl::Stream grow = pxl::Stream::growable();
    grow.write(std::as_bytes(std::span(text)));
    // The second write goes on where the first stopped, so the stream holds 10 + 10 bytes.
    grow.write(std::as_bytes(std::span(text)));
    EXPECT_EQ(grow.contents().size(), 20u);

    const std::string path = (tmp_ / "f.bin").string();
    pxl::Stream file = pxl::Stream::create(path);
    file.write(std::as_bytes(std::span(text)));
    // Closing comes before the file is read back by other means, and it leaves the object empty,
    // which the next line checks.
    file.close();
    EXPECT_FALSE(file);
    EXPECT_EQ(pxltest::ReadFile(path), text);
    pxl::Stream back = pxl::Stream::open(path);
    EXPECT_EQ(back.size(), 10u);
    // Compared in canonical form, since the temporary folder may be reached through a symbolic
    // link.
    EXPECT_EQ(back.deviceName(), fs::canonical(path).string());

    HGSI raw = 0;
    // The plain C call supplies the expected code, so the test checks that the wrapper passes it
    // on unchanged instead of fixing a number here.
    const APIRET direct = GsiOpenFile((tmp_ / "missing").string().c_str(), GSI_OPEN_READ, &raw);
    try {
        pxl::Stream::open((tmp_ / "missing").string());
        ADD_FAILURE() << "no throw";
    } catch (const pxl::Error &e) {
        EXPECT_EQ(e.code(), direct);
        EXPECT_NE(e.code(), 0u);
    }
}

TEST_F(PxlApi, StreamAndBitmapReleaseTheirHandlesOnce) {
    // The raw handles are kept outside the block so that they can be tried once their owners are
    // gone.
    HGSI hs = 0;
    HBITMAP hb = 0;
    {
        pxl::Stream a = pxl::Stream::growable();
        hs = a.get();
        pxl::Stream b = std::move(a);
        // The object moved from must be empty; if it still held the handle, both destructors would
        // release it.
        EXPECT_FALSE(a);
        EXPECT_EQ(b.get(), hs);
        pxl::Bitmap x = pxl::Bitmap::fromPixels(pxl::sample::Picture(4, 4));
        hb = x.get();
        pxl::Bitmap y;
        // Covers move assignment into an empty bitmap, where the stream above covered move
        // construction.
        y = std::move(x);
        EXPECT_FALSE(x);
        EXPECT_EQ(y.header().cx, 4u);
    }
    ULONG size = 0;
    // After the block both handles must be refused, which shows that the last owner released them.
    EXPECT_NE(GsiQuerySize(hs, &size), 0u);
    BITMAPINFOHEADER2 h{};
    h.cbFix = sizeof h;
    EXPECT_FALSE(GpiQueryBitmapInfoHeader(hb, &h));
}

TEST_F(PxlApi, BitmapsFromPixelsAndBack) {
    const pxl::Pixels original = pxl::sample::Picture(37, 23);  // odd width: padded rows
    // Goes through both depths, and each is also converted to the other: 24 to 32, then 32 to 24.
    // The pels must come back the same each time.
    for (USHORT bits : {USHORT(24), USHORT(32)}) {
        SCOPED_TRACE(bits);
        const pxl::Bitmap bm = pxl::Bitmap::fromPixels(original, bits);
        EXPECT_EQ(bm.bitCount(), bits);
        EXPECT_EQ(bm.width(), 37u);
        EXPECT_EQ(bm.height(), 23u);
        EXPECT_TRUE(SamePels(bm.pixels(), original));
        EXPECT_TRUE(bm.colorTable().empty());
        const pxl::Bitmap other = bm.convertTo(bits == 24 ? 32 : 24);
        EXPECT_NE(other.bitCount(), bits);
        EXPECT_TRUE(SamePels(other.pixels(), original));
    }
    pxl::Pixels wrong = original;
    // One byte short of 37 * 23 * 4 = 3404, so the buffer no longer fits the sides and must be
    // refused before a bitmap is made from it.
    wrong.bgra.pop_back();
    try {
        pxl::Bitmap::fromPixels(wrong);
        ADD_FAILURE() << "no throw";
    } catch (const pxl::Error &e) {
        EXPECT_EQ(e.code(), ERROR_INVALID_PARAMETER);
    }
}

// ---- Registered handlers and libraries -------------------------------------------------

TEST_F(PxlApi, HandlersAndLibrariesOfTheBundledLibraries) {
    RegisterBundled();
    const auto hs = pxl::handlers();
    const auto libs = pxl::libraries();
    // The list runs from the highest id down: with n handlers the first entry has id n and the
    // last has id 1.
    for (size_t i = 0; i < hs.size(); ++i) EXPECT_EQ(hs[i].id, hs.size() - i);
    size_t total = 0;
    for (size_t i = 0; i < libs.size(); ++i) {
        EXPECT_EQ(libs[i].number, i + 1);
        EXPECT_FALSE(libs[i].missing);
        total += libs[i].handlerCount;
    }
    // Ties the two queries together: the counts given for the libraries must add up to the length
    // of the handler list.
    EXPECT_EQ(total, hs.size());
    const pxl::Handler &png = Named(hs, "PNG");
    EXPECT_TRUE(png.hasExtension("png"));
    // Case does not matter, but the whole extension must match: "PN" is a beginning of "PNG" and
    // is refused. The same holds for the capability "sav" below.
    EXPECT_TRUE(png.hasExtension("PNG"));
    EXPECT_FALSE(png.hasExtension("PN"));
    EXPECT_EQ(png.flavor("mime"), "image/png");
    EXPECT_FALSE(png.flavor("nonesuch"));
    EXPECT_TRUE(png.hasCap("save"));
    EXPECT_FALSE(png.hasCap("sav"));
    EXPECT_EQ(png.signature, (std::vector<uint8_t>{0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A}));
    EXPECT_TRUE(pxl::caps(png.id) & IFH_CAP_SAVE);
    EXPECT_NE(pxl::propertyText(Named(hs, "JPEG").id, IFH_PROP_SAVE_OPTIONS).find("quality"),
              std::string::npos);
}

// Both queries page through the library's answers; counts around the page size.
TEST_F(PxlApi, QueriesPageThroughManyHandlers) {
    // Each library brings two handlers, so the handler list reaches 32 entries at 16 libraries and
    // the library list at 32. The values thus meet that length in both lists and then go beyond
    // it.
    for (int n : {1, 16, 32, 33, 40}) {
        SCOPED_TRACE(n);
        // Clears the round before, whose libraries would otherwise be counted in this one.
        for (const auto &l : pxl::libraries()) pxl::uninstall(l.path);
        const fs::path dir = Copies("th_two", n, "libs" + std::to_string(n));
        for (const auto &e : fs::directory_iterator(dir)) pxl::install(e.path().string());
        const auto hs = pxl::handlers();
        ASSERT_EQ(hs.size(), size_t(2 * n));
        for (size_t i = 0; i < hs.size(); ++i) EXPECT_EQ(hs[i].id, hs.size() - i);
        const auto libs = pxl::libraries();
        ASSERT_EQ(libs.size(), size_t(n));
        for (size_t i = 0; i < libs.size(); ++i) {
            EXPECT_EQ(libs[i].number, i + 1);
            EXPECT_EQ(libs[i].handlerCount, 2);
        }
        const auto scanned = pxl::scanDirectory(dir.string());
        EXPECT_EQ(scanned.size(), size_t(n));
    }
}

TEST_F(PxlApi, DirectoryScanSkipsWhatIsNoLibrary) {
    // Counts just below, at and above 32, and 0, where the directory holds nothing but the two
    // files that are no libraries.
    for (int n : {0, 1, 31, 32, 33}) {
        SCOPED_TRACE(n);
        const fs::path dir = Copies("th_three", n, "scan" + std::to_string(n));
        pxltest::WriteFile(dir / "junk.dll", "not a shared object");
        pxltest::WriteFile(dir / "readme.txt", "text");
        const auto libs = pxl::scanDirectory(dir.string());
        ASSERT_EQ(libs.size(), size_t(n));
        for (const auto &l : libs) {
            EXPECT_FALSE(l.registered);
            EXPECT_EQ(l.handlerCount, 3);
        }
        // Without libraries there is no front() to install.
        if (n == 0) continue;
        // Registered under the path the scan built, a library reads back as registered.
        pxl::install(libs.front().path);
        // Looks at the first entry again, so it relies on both scans listing the directory in the
        // same order.
        EXPECT_TRUE(pxl::scanDirectory(dir.string()).front().registered);
    }
}

TEST_F(PxlApi, LibraryScan) {
    const auto hs = pxl::scanLibrary(TestHandler("th_three").string());
    ASSERT_EQ(hs.size(), 3u);
    // A scan numbers the handlers upwards from 1 in list order, the reverse of the registered
    // list, whose ids run down.
    for (size_t i = 0; i < hs.size(); ++i) EXPECT_EQ(hs[i].id, i + 1);
    const fs::path junk = tmp_ / "junk.dll";
    pxltest::WriteFile(junk, "not a shared object");
    USHORT n = 0;
    // A null record pointer makes this a question for the count. It fails on the junk file, and
    // its code is the one the wrapper must throw.
    const APIRET direct = PxlQueryHandlerInfo(PXL_QUERY_HANDLERS, 0, &n, nullptr, junk.c_str());
    ASSERT_NE(direct, 0u);
    try {
        pxl::scanLibrary(junk.string());
        ADD_FAILURE() << "no throw";
    } catch (const pxl::Error &e) {
        EXPECT_EQ(e.code(), direct);
        // The error must name the file that was scanned, so that a message built from it tells
        // which one failed.
        EXPECT_EQ(e.context(), junk.string());
    }
    EXPECT_TRUE(pxl::handlers().empty());  // a scan registers nothing
}

TEST_F(PxlApi, UninstallByKeyAndNumber) {
    pxl::install(TestHandler("th_two").string());
    pxl::install(TestHandler("th_three").string());
    auto libs = pxl::libraries();
    ASSERT_EQ(libs.size(), 2u);
    // Remembered by path, because numbers shift: once library 1 is gone, the second one becomes
    // the first.
    const std::string second = libs[1].path;
    // The cast selects the overload that takes a number; the call with a string below removes by
    // path.
    pxl::uninstall(USHORT(1));
    libs = pxl::libraries();
    ASSERT_EQ(libs.size(), 1u);
    EXPECT_EQ(libs[0].path, second);
    pxl::uninstall(second);
    EXPECT_TRUE(pxl::libraries().empty());
    EXPECT_TRUE(pxl::handlers().empty());
    // The calls are stored and run in the loop below, with the registry already empty. That
    // matters for the second one: number 1 must fail because no library is left.
    const std::pair<std::function<void()>, APIRET> failures[] = {
        {[] { pxl::uninstall(std::string("NOT/REGISTERED.DLL")); }, PXL_ERR_PROFILE_READ},
        {[] { pxl::uninstall(USHORT(1)); }, PXL_ERR_NO_HANDLERS},
        {[&] { pxl::install((tmp_ / "none.dll").string()); }, PXL_ERR_FILE_NOT_FOUND},
    };
    for (const auto &[call, code] : failures) {
        SCOPED_TRACE(code);
        try {
            call();
            ADD_FAILURE() << "no throw";
        } catch (const pxl::Error &e) {
            EXPECT_EQ(e.code(), code);
        }
    }
}

TEST_F(PxlApi, InstallIntoADirectoryRegistersTheCopy) {
    fs::create_directories(tmp_ / "into");
    pxl::install(TestHandler("th_two").string(), (tmp_ / "into").string());
    EXPECT_TRUE(fs::exists(tmp_ / "into" / "th_two.dll"));
    const auto libs = pxl::libraries();
    ASSERT_EQ(libs.size(), 1u);
    // The registered path has capitals and backslashes, and it names the copy in the target
    // directory, not the library it was copied from.
    EXPECT_NE(libs[0].path.find("INTO\\TH_TWO.DLL"), std::string::npos) << libs[0].path;
}

// ---- Images ---------------------------------------------------------------------------------

TEST_F(PxlApi, SaverForAnExtension) {
    RegisterBundled();
    const auto hs = pxl::handlers();
    // A null name means that no saver may be found. "pn" and "jp" are beginnings of real
    // extensions and must not match, and neither may the empty one.
    const std::pair<const char *, const char *> cases[] = {
        {"bmp", "Bitmap"},  // not "Bitmap Array", which comes first but does not save
        {"BMP", "Bitmap"}, {"dib", "Bitmap"}, {"png", "PNG"}, {"jpg", "JPEG"}, {"jfif", "JPEG"},
        {"gif", "GIF"},     {"webp", "WebP"}, {"pn", nullptr}, {"jp", nullptr}, {"xyz", nullptr},
        {"", nullptr}};
    for (const auto &[ext, name] : cases) {
        SCOPED_TRACE(ext);
        const auto saver = pxl::saverFor(ext, hs);
        if (!name) {
            EXPECT_FALSE(saver);
            // Leaves before saver is dereferenced, since it is empty in these cases.
            continue;
        }
        ASSERT_TRUE(saver);
        EXPECT_EQ(saver->name, name);
    }
    const auto tiff = pxl::saverFor("tif", hs);
    ASSERT_TRUE(tiff);
    // Just the first four letters are compared, so the rest of the handler's name is left open.
    EXPECT_EQ(tiff->name.substr(0, 4), "TIFF");
}

TEST_F(PxlApi, SaveThenLoadThroughEveryFormat) {
    RegisterBundled();
    const auto hs = pxl::handlers();
    const pxl::Pixels original = pxl::sample::Picture(64, 48);
    const pxl::Bitmap bm = pxl::Bitmap::fromPixels(original, 24);
    struct Case {
        const char *ext;
        bool lossless;
    };
    // The flag chooses the test at the end of the loop: exact pels for the lossless formats, a
    // lower bound on the likeness for the others.
    for (const Case &c : {Case{"bmp", true}, Case{"png", true}, Case{"tif", true},
                          Case{"gif", false}, Case{"jpg", false}, Case{"webp", false}}) {
        SCOPED_TRACE(c.ext);
        const auto saver = pxl::saverFor(c.ext, hs);
        ASSERT_TRUE(saver);
        pxl::Stream out = pxl::Stream::growable();
        pxl::save(out, bm, saver->id);
        const std::vector<std::byte> bytes = Bytes(out.contents());
        const std::string name = std::string("in.") + c.ext;
        // The memory stream carries a name with the matching extension, as a file would have.
        pxl::Stream in = pxl::Stream::memory(bytes, name.c_str());
        const BITMAPINFOHEADER2 h = pxl::info(in);
        EXPECT_EQ(h.cx, 64u);
        EXPECT_EQ(h.cy, 48u);
        // info must put the stream back, because the load that follows starts without a seek.
        EXPECT_EQ(in.position(), 0u);
        const pxl::Image img = pxl::load(in);
        EXPECT_NE(img.handlerId, 0);
        const double psnr = pxl::sample::Psnr(original, img.bitmap.pixels());
        // Equal pictures have no error to divide by, so their ratio is infinite; one differing
        // sample would make it finite. The lossy formats have to stay above 20 dB.
        if (c.lossless) EXPECT_TRUE(std::isinf(psnr)) << psnr;
        else EXPECT_GT(psnr, 20.0);
    }
}

TEST_F(PxlApi, LoadOptionsAndNamedHandlers) {
    RegisterBundled();
    const auto hs = pxl::handlers();
    const std::string bmpBytes = pxl::sample::Bmp24(pxl::sample::Picture(16, 8));
    // Makes a fresh stream for each load, so none starts where another stopped. It refers to
    // bmpBytes, which must outlive the streams.
    auto stream = [&] { return pxl::Stream::memory(std::as_bytes(std::span(bmpBytes)), "a.bmp"); };

    pxl::Stream s1 = stream();
    EXPECT_EQ(pxl::load(s1).bitmap.bitCount(), 24);
    pxl::Stream s2 = stream();
    pxl::LoadOptions as32;
    // The same file loads at 24 bits when nothing is asked for, so 32 shows that the option takes
    // effect.
    as32.bitCount = 32;
    EXPECT_EQ(pxl::load(s2, as32).bitmap.bitCount(), 32);

    const USHORT bitmapId = Named(hs, "Bitmap").id;
    const USHORT pngId = Named(hs, "PNG").id;
    struct Case {
        USHORT id;
        APIRET code;  // 0: loads
    };
    // The handler that fits, one of another format and one that does not exist: ids run from 1 to
    // hs.size(), so hs.size() + 1 is the first free one. A named handler that declines must fail
    // the load, with no fallback to the right one.
    for (const Case &c : {Case{bitmapId, 0}, Case{pngId, PXL_ERR_UNKNOWN_FORMAT},
                          Case{USHORT(hs.size() + 1), PXL_ERR_BAD_INDEX}}) {
        SCOPED_TRACE(c.id);
        pxl::Stream s = stream();
        pxl::LoadOptions named;
        named.handlerId = c.id;
        if (c.code == 0) {
            EXPECT_EQ(pxl::load(s, named).handlerId, c.id);
            continue;
        }
        try {
            pxl::load(s, named);
            ADD_FAILURE() << "no throw";
        } catch (const pxl::Error &e) {
            EXPECT_EQ(e.code(), c.code);
        }
    }
}

TEST_F(PxlApi, PaletteOfAGifFromFileAndBitmap) {
    RegisterBundled();
    const auto hs = pxl::handlers();
    const pxl::Handler &gif = Named(hs, "GIF");
    pxl::Stream out = pxl::Stream::growable();
    pxl::save(out, pxl::Bitmap::fromPixels(pxl::sample::Picture(32, 32), 24), gif.id);
    const std::vector<std::byte> bytes = Bytes(out.contents());
    pxl::Stream in = pxl::Stream::memory(bytes, "p.gif");
    // Asks the handler for the table in the file, to be compared with the one the loaded bitmap
    // carries.
    const auto fromFile = pxl::colorTable(in, gif.id);
    EXPECT_EQ(pxl::imageCount(in, gif.id), 1u);
    // Rewinds explicitly, so the load does not depend on where the two queries left the stream.
    in.seek(0);
    const pxl::Image img = pxl::load(in);
    EXPECT_EQ(img.bitmap.bitCount(), 8);
    const auto fromBitmap = img.bitmap.colorTable();
    ASSERT_FALSE(fromFile.empty());
    ASSERT_LE(fromBitmap.size(), 256u);
    // The bitmap's table may be longer than the file's, so the loop compares the entries both
    // have. It looks at the three colours and leaves fcOptions out.
    ASSERT_GE(fromBitmap.size(), fromFile.size());
    for (size_t i = 0; i < fromFile.size(); ++i) {
        EXPECT_EQ(fromFile[i].bRed, fromBitmap[i].bRed) << i;
        EXPECT_EQ(fromFile[i].bGreen, fromBitmap[i].bGreen) << i;
        EXPECT_EQ(fromFile[i].bBlue, fromBitmap[i].bBlue) << i;
    }
}

// Loads on many threads at once, after warmUp() stored every handler's module.
TEST_F(PxlApi, LoadsOnManyThreads) {
    RegisterBundled();
    const auto hs = pxl::handlers();
    const pxl::Pixels original = pxl::sample::Picture(48, 32);
    std::vector<std::pair<std::string, std::vector<std::byte>>> files;
    for (const char *ext : {"png", "bmp", "tif", "gif"}) {
        pxl::Stream out = pxl::Stream::growable();
        // The id is copied out in the same expression, while the object that saverFor returned
        // still exists.
        pxl::save(out, pxl::Bitmap::fromPixels(original, 24), pxl::saverFor(ext, hs)->id);
        files.emplace_back(std::string("f.") + ext, Bytes(out.contents()));
    }
    pxl::warmUp();
    // Atomic because eight threads count into them at the same time.
    std::atomic<int> good{0}, bad{0};
    {
        // jthread joins in its destructor, so the end of this block waits for the loads. The
        // counts are then final, and the locals captured by reference are still alive while
        // threads use them.
        std::vector<std::jthread> threads;
        for (int t = 0; t < 8; ++t)
            threads.emplace_back([&, t] {
                for (int i = 0; i < 25; ++i) {
                    // Adding t starts neighbouring threads on different formats: with four files,
                    // thread 0 begins with png and thread 1 with bmp. The bytes are shared and
                    // just read, while each load has a stream of its own.
                    const auto &[name, bytes] = files[(t + i) % files.size()];
                    try {
                        pxl::Stream s = pxl::Stream::memory(bytes, name.c_str());
                        const pxl::Image img = pxl::load(s);
                        (img.bitmap.width() == 48 ? good : bad)++;
                    } catch (const pxl::Error &) {
                        // Caught inside the thread, since an exception that leaves a thread's
                        // function ends the whole program. It is counted and reported after the
                        // join.
                        bad++;
                    }
                }
            });
    }
    // 8 threads with 25 loads each make 200.
    EXPECT_EQ(good, 200);
    EXPECT_EQ(bad, 0);
}

}  // namespace

// ---- Metadata, orientation, deep pels, several images --------------------------------------

namespace {

// A big-endian EXIF block from its TIFF header: IFD0 with only the orientation.
std::vector<uint8_t> ExifWithOrientation(uint16_t orientation) {
    // The value goes in with its high byte first: orientation 6 is written as 0, 6.
    return {'M', 'M', 0, 42, 0, 0, 0, 8, 0, 1, 0x01, 0x12, 0, 3, 0, 0, 0, 1,
            uint8_t(orientation >> 8), uint8_t(orientation), 0, 0, 0, 0, 0, 0};
}

}  // namespace

TEST_F(PxlApi, MetadataTravelsThroughASaveAndIsReadWithoutALoad) {
    RegisterBundled();
    const auto hs = pxl::handlers();
    pxl::Bitmap bm = pxl::Bitmap::fromPixels(pxl::sample::Picture(30, 20), 24);
    std::vector<uint8_t> icc(700);
    // Steps of 7 modulo 256 repeat after 256 bytes at the earliest, so a lost, shifted or swapped
    // piece shows in the comparison. For example, i = 36 gives 255 and i = 37 wraps to 6.
    for (size_t i = 0; i < icc.size(); ++i) icc[i] = uint8_t(i * 7 + 3);
    const std::vector<uint8_t> exif = ExifWithOrientation(6);
    ASSERT_TRUE(bm.setMeta(GPI_META_ICC, icc));
    ASSERT_TRUE(bm.setMeta(GPI_META_EXIF, exif));
    const BYTE six = 6;
    // The orientation is stored as an item of its own, one byte long, beside the EXIF block; both
    // say 6, so they agree.
    ASSERT_TRUE(bm.setMeta(GPI_META_ORIENTATION, std::span(&six, 1)));
    // The names come back in alphabetical order, not in the order they were set, which began with
    // icc.
    EXPECT_EQ(bm.metaNames(), (std::vector<std::string>{"exif", "icc", "orientation"}));
    // One byte over the limit is refused with false rather than an exception.
    EXPECT_FALSE(bm.setMeta(GPI_META_ICC, std::vector<uint8_t>(GPI_META_MAX_ICC + 1)));  // above its limit
    EXPECT_EQ(bm.meta(GPI_META_ICC), icc);  // kept as it was

    for (const char *ext : {"png", "jpg"}) {
        SCOPED_TRACE(ext);
        const auto saver = pxl::saverFor(ext, hs);
        ASSERT_TRUE(saver);
        pxl::Stream out = pxl::Stream::growable();
        pxl::save(out, bm, saver->id);
        const std::vector<std::byte> bytes = Bytes(out.contents());
        // The stream gets no name this time, so no extension helps to find the format.
        pxl::Stream in = pxl::Stream::memory(bytes);
        // Read from the stream without decoding pels.
        ULONG size = 0;
        const auto iccProp = pxl::metaProperty(in, saver->id, IFH_PROP_ICC, &size);
        ASSERT_TRUE(iccProp);
        EXPECT_EQ(*iccProp, icc);
        EXPECT_EQ(size, icc.size());
        EXPECT_EQ(pxl::orientationProperty(in, saver->id), 6u);
        const auto stored = pxl::fileInfo(in, saver->id);
        ASSERT_TRUE(stored);
        EXPECT_EQ(stored->ulBitsPerSample, 8u);
        EXPECT_EQ(stored->ulImages, 1u);
        // And on the loaded bitmap.
        const pxl::Image img = pxl::load(in);
        EXPECT_EQ(img.bitmap.meta(GPI_META_ICC), icc);
        EXPECT_EQ(img.bitmap.orientation(), 6u);
        // Upright: the sides swap, the metadata stays, the orientation says 1.
        const pxl::Bitmap up = img.bitmap.oriented();
        EXPECT_EQ(up.width(), 20u);
        EXPECT_EQ(up.height(), 30u);
        EXPECT_EQ(up.orientation(), 1u);
        EXPECT_EQ(up.meta(GPI_META_ICC), icc);
        // Turned a quarter clockwise: the stored bottom-left pel is the upright top-left one.
        const pxl::Pixels a = img.bitmap.pixels(), b = up.pixels();
        // Compares the three colour bytes and not alpha. The loaded picture is 20 rows high, so
        // upright pel (0, 0) must equal stored pel (0, 19).
        EXPECT_EQ(0, std::memcmp(b.at(0, 0), a.at(0, a.height - 1), 3));
    }
    // A handler that does not tell (the BMP handler serves no metadata property): nullopt.
    const auto bmpSaver = pxl::saverFor("bmp", hs);
    pxl::Stream out = pxl::Stream::growable();
    pxl::save(out, bm, bmpSaver->id);
    const std::vector<std::byte> bytes = Bytes(out.contents());
    pxl::Stream in = pxl::Stream::memory(bytes);
    // Saving to BMP succeeds although the bitmap carries metadata; the question for it afterwards
    // gives an empty result and does not throw.
    EXPECT_FALSE(pxl::metaProperty(in, bmpSaver->id, IFH_PROP_ICC));
    EXPECT_FALSE(pxl::fileInfo(in, bmpSaver->id));
}

TEST_F(PxlApi, DeepPelsLoadAndSaveExactly) {
    RegisterBundled();
    pxl::Pixels16 deep;
    deep.width = 17;
    deep.height = 9;
    deep.bgra.resize(size_t(deep.width) * deep.height * 4);
    // Spreads the values over the whole 16-bit range: 17, 4116 and so on, wrapping to 65 at i =
    // 16. The low bytes vary, so a path that went through 8 bits would not give the samples back.
    for (size_t i = 0; i < deep.bgra.size(); ++i) deep.bgra[i] = uint16_t(i * 4099 + 17);
    for (USHORT bits : {USHORT(GPI_BITCOUNT_DEEP), USHORT(GPI_BITCOUNT_DEEP_ALPHA)})
        for (const char *ext : {"png", "tif"}) {
            SCOPED_TRACE(std::string(ext) + " " + std::to_string(bits));
            const pxl::Bitmap bm = pxl::Bitmap::fromPixels16(deep, bits);
            EXPECT_TRUE(bm.deep());
            pxl::Stream out = pxl::Stream::growable();
            pxl::save(out, bm, pxl::saverFor(ext, pxl::handlers())->id);
            const std::vector<std::byte> bytes = Bytes(out.contents());
            pxl::Stream in = pxl::Stream::memory(bytes);
            // The natural load is never deep; 48/64 give the samples back exactly.
            EXPECT_FALSE(pxl::load(in).bitmap.deep());
            // The natural load has moved the stream, so the second load has to start from the
            // beginning again.
            in.seek(0);
            const pxl::Image img = pxl::load(in, {.bitCount = bits});
            EXPECT_EQ(img.bitmap.bitCount(), bits);
            const pxl::Pixels16 back = img.bitmap.pixels16();
            ASSERT_EQ(back.bgra.size(), deep.bgra.size());
            for (size_t i = 0; i < deep.bgra.size(); ++i) {
                // Without alpha in the format, each fourth sample comes back as 65535, fully
                // opaque, whatever was put in. The other samples, and alpha in the deeper format,
                // must be unchanged.
                const uint16_t want = bits == GPI_BITCOUNT_DEEP && i % 4 == 3 ? 65535 : deep.bgra[i];
                ASSERT_EQ(back.bgra[i], want) << "sample " << i;
            }
        }
    // An 8-bit bitmap widened: v * 257.
    const pxl::Bitmap flat = pxl::Bitmap::fromPixels(pxl::sample::Picture(5, 4), 24);
    const pxl::Pixels p8 = flat.pixels();
    const pxl::Pixels16 p16 = flat.pixels16();
    // 257 maps the ends of the range onto each other: 0 stays 0 and 255 becomes 65535, while 128
    // becomes 32896.
    for (size_t i = 0; i < p8.bgra.size(); ++i) EXPECT_EQ(p16.bgra[i], p8.bgra[i] * 257);
}

TEST_F(PxlApi, SeveralImagesIntoOneStreamAndAnAbandonedSequence) {
    RegisterBundled();
    const auto hs = pxl::handlers();
    const auto gif = pxl::saverFor("gif", hs);
    ASSERT_TRUE(gif);
    ASSERT_TRUE(pxl::hasCapability(*gif, IFH_CAP_MULTISAVE));
    EXPECT_FALSE(pxl::hasCapability(*pxl::saverFor("png", hs), IFH_CAP_MULTISAVE));
    pxl::Stream out = pxl::Stream::growable();
    {
        pxl::SaveSequence sequence(out, gif->id);
        for (int i = 0; i < 3; ++i) {
            pxl::Pixels p = pxl::sample::Picture(12, 8);
            // Sets the red byte of each pel to 0, 80 or 160, so that the three frames differ.
            for (size_t k = 0; k < p.bgra.size(); k += 4) p.bgra[k + 2] = uint8_t(80 * i);
            pxl::Bitmap frame = pxl::Bitmap::fromPixels(p, 24);
            // Each frame gets its own delay, 100, 200 and 300 ms, so a frame returned for the
            // wrong index is noticed below.
            ASSERT_TRUE(frame.setFrameInfo(100 * (i + 1), GPI_DISPOSE_NONE, 2));
            // The second argument marks the last image and is true for i = 2 alone; it completes
            // the file.
            sequence.add(frame, i == 2);
        }
    }
    const std::vector<std::byte> bytes = Bytes(out.contents());
    pxl::Stream in = pxl::Stream::memory(bytes);
    EXPECT_EQ(pxl::imageCount(in, gif->id), 3u);
    for (USHORT i = 0; i < 3; ++i) {
        // The index counts from the start of the file, so each load begins there and not where the
        // frame before ended.
        in.seek(0);
        const pxl::Image img = pxl::load(in, {.index = i});
        const auto timing = img.bitmap.frameInfo();
        ASSERT_TRUE(timing) << i;
        EXPECT_EQ(timing->ulDelayMs, 100u * (i + 1));
        EXPECT_EQ(timing->ulLoopCount, 2u);
    }
    // A sequence left unfinished is abandoned: the handler lets go of the stream, whose bytes
    // are no file, and the next sequence on another stream starts afresh.
    pxl::Stream cut = pxl::Stream::growable();
    {
        pxl::SaveSequence sequence(cut, gif->id);
        // false promises another image that does not come; the block then ends and the destructor
        // gives the sequence up.
        sequence.add(pxl::Bitmap::fromPixels(pxl::sample::Picture(12, 8), 24), false);
    }
    const std::vector<std::byte> cutBytes = Bytes(cut.contents());
    pxl::Stream cutIn = pxl::Stream::memory(cutBytes);
    EXPECT_THROW(pxl::load(cutIn), pxl::LoadError);
    pxl::Stream again = pxl::Stream::growable();
    // There is no inner block here: the sequence is still alive when the bytes are read, so the
    // final add alone must have completed the file.
    pxl::SaveSequence one(again, gif->id);
    one.add(pxl::Bitmap::fromPixels(pxl::sample::Picture(12, 8), 24), true);
    const std::vector<std::byte> oneBytes = Bytes(again.contents());
    pxl::Stream oneIn = pxl::Stream::memory(oneBytes);
    EXPECT_EQ(pxl::imageCount(oneIn, gif->id), 1u);
    // A load's failure names the handler that took the file.
    pxl::Stream beyond = pxl::Stream::memory(oneBytes);
    try {
        // Indices start at 0, so the one image has index 0 and 4 lies beyond the end.
        pxl::load(beyond, {.index = 4});
        ADD_FAILURE() << "frame 4 of 1 loaded";
    } catch (const pxl::LoadError &e) {
        // The file was recognised before the load failed, so the error can tell which handler was
        // at work, though the caller named none.
        EXPECT_EQ(e.handlerId(), gif->id);
    }
}
