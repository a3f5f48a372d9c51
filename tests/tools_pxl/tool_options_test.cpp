// pxl convert's save options (-O, read from each handler's save-options property), the
// listing of them (list -v, convert --help-format), and pipes: standard input in, standard
// output out.
#include "tool_fixture.h"

#include <cstring>

namespace {

using namespace tooltest;

// Each test starts with the bundled handlers registered and a fresh 64x48 sample bitmap. The size
// matters beyond SetUp: PipesWorkForEverySaver checks for 64 and 48 after its round trips, so the
// two must change together.
class OptionsTest : public ToolTest {
protected:
    void SetUp() override {
        ToolTest::SetUp();
        RegisterBundled();
        bmp_ = Sample("pic.bmp", 64, 48);
    }
    // Converts the sample to `out` with the settings given as -O; the output's bytes.
    std::string ConvertWith(const std::string &out, const std::vector<std::string> &settings) {
        // Every setting becomes its own -O pair, so {"progressive", "quality=50"} runs as -O
        // progressive -O quality=50. The saver is picked by the extension of `out`.
        std::vector<std::string> args = {"convert", bmp_.string(), "-o", out, "--force"};
        for (const auto &s : settings) args.insert(args.end(), {"-O", s});
        const ChildResult r = Pxl(args);
        // EXPECT, not ASSERT: gtest's ASSERT macros return without a value and do not compile in a
        // function that returns a string. A failed conversion therefore still reaches the read
        // below, and callers that index into the bytes must check the size first.
        EXPECT_EQ(r.status, 0) << r.err;
        return pxltest::ReadFile(tmp_ / out);
    }
    fs::path bmp_;
};

// The four bytes are copied in the host's own order, so the result is the little-endian value on a
// little-endian machine. The caller guarantees that at + 4 lies within b; nothing is checked here.
uint32_t Le32(const std::string &b, size_t at) {
    uint32_t v = 0;
    std::memcpy(&v, b.data() + at, 4);
    return v;
}

// Whether a JPEG holds a progressive frame header (SOF2) among its markers.
bool JpegProgressive(const std::string &b) {
    // Starts after the two-byte start-of-image marker. The bound keeps the marker and the length
    // field, i to i + 3, inside the data.
    for (size_t i = 2; i + 4 <= b.size();) {
        if (static_cast<uint8_t>(b[i]) != 0xFF) return false;
        const uint8_t marker = static_cast<uint8_t>(b[i + 1]);
        if (marker == 0xC2) return true;
        // A sequential frame header (C0, C1) settles the answer. So does the start of scan (DA):
        // the frame header has to come before it, and the coded data after it can no longer be
        // walked as segments.
        if (marker == 0xC0 || marker == 0xC1 || marker == 0xDA) return false;
        // The big-endian length counts its own two bytes but not the marker's. A segment at i = 2
        // with length bytes 00 10 (16) puts the next marker at 2 + 2 + 16 = 20.
        i += 2 + (static_cast<uint8_t>(b[i + 2]) << 8 | static_cast<uint8_t>(b[i + 3]));
    }
    // False also stands for data that ended before any frame header, so only a true result proves
    // something about the file.
    return false;
}

// The TIFF Compression tag (259) of the first directory of a little-endian file.
uint32_t TiffCompression(const std::string &b) {
    // Bytes 4 to 7 of the header hold the offset of the first directory. Offsets read from the
    // file are used unchecked, so this expects a complete TIFF.
    const uint32_t ifd = Le32(b, 4);
    const uint16_t n = static_cast<uint16_t>(static_cast<uint8_t>(b[ifd]) | static_cast<uint8_t>(b[ifd + 1]) << 8);
    for (uint16_t i = 0; i < n; ++i) {
        // A directory is a two-byte entry count followed by 12-byte entries; entry 3 starts at ifd
        // + 2 + 36.
        const size_t e = ifd + 2 + size_t(i) * 12;
        const unsigned tag = static_cast<uint8_t>(b[e]) | static_cast<uint8_t>(b[e + 1]) << 8;
        // The value field starts 8 bytes into the entry, after tag, type and count. A 16-bit value
        // sits in its first two bytes, so the other two are ignored.
        if (tag == 259) return static_cast<uint8_t>(b[e + 8]) | static_cast<uint8_t>(b[e + 9]) << 8;
    }
    // No case expects 0, so a file without the tag fails whichever comparison it is used in.
    return 0;
}

TEST_F(OptionsTest, EveryHandlerThatSavesListsItsOptions) {
    const json doc = PxlJson({"list", "-v", "--json"});
    size_t savers = 0;
    for (const json &h : doc["handlers"]) {
        const bool saves = std::find(h["caps"].begin(), h["caps"].end(), "save") != h["caps"].end();
        // Checked in both directions: a saver must have the key, and a handler that cannot save
        // must not have it, not even as an empty list.
        EXPECT_EQ(h.contains("save_options"), saves) << h["name"];
        if (!saves) continue;
        ++savers;
        EXPECT_FALSE(h["save_options"].empty()) << h["name"];
        for (const json &o : h["save_options"]) {
            EXPECT_FALSE(o["description"].get<std::string>().empty()) << h["name"] << " " << o["name"];
            EXPECT_TRUE(o["type"] == "int" || o["type"] == "enum" || o["type"] == "flag") << o;
        }
    }
    // Keeps the loop from passing on an empty or shortened handler list.
    EXPECT_GE(savers, 6u);
    // Without -v, no library is asked.
    const json plain = PxlJson({"list", "--json"});
    for (const json &h : plain["handlers"]) EXPECT_FALSE(h.contains("save_options"));

    const ChildResult text = Pxl({"list", "-v"});
    ASSERT_EQ(text.status, 0) << text.err;
    // The text form shows each type its own way: an int as a range, an enum as its values joined
    // by bars, a flag as the bare name.
    for (const char *shown : {"-O level=1-10", "-O interlace", "-O scheme=lzw|none|deflate|packbits",
                              "-O header=win3|os2v1|os2v2|win4|win5", "-O quality=1-100", "-O lossless"})
        EXPECT_NE(text.out.find(shown), std::string::npos) << shown << "\n" << text.out;
}

TEST_F(OptionsTest, HelpFormatShowsTheSaversOptions) {
    const ChildResult webp = Pxl({"convert", "--help-format", "webp"});
    EXPECT_EQ(webp.status, 0) << webp.err;
    EXPECT_NE(webp.out.find("WebP"), std::string::npos) << webp.out;
    EXPECT_NE(webp.out.find("-O lossless"), std::string::npos) << webp.out;
    EXPECT_NE(webp.out.find("-O quality=1-100"), std::string::npos) << webp.out;
    // The format is accepted with a leading dot as well as without one, as in the webp call above.
    const json tif = PxlJson({"convert", "--help-format", ".tif", "--json"});
    // Exact counts: a new TIFF option or compression scheme has to be added here too.
    ASSERT_EQ(tif["save_options"].size(), 1u);
    EXPECT_EQ(tif["save_options"][0]["name"], "scheme");
    EXPECT_EQ(tif["save_options"][0]["values"].size(), 4u);
    const ChildResult none = Pxl({"convert", "--help-format", "xyz"});
    // A format nobody saves ends with status 1, while a wrong option name or value ends with 2 in
    // the usage test below.
    EXPECT_EQ(none.status, 1);
    EXPECT_NE(none.err.find("no registered handler saves .xyz"), std::string::npos) << none.err;
}

// Each option reaches its handler: what it changes is read back from the written file.
TEST_F(OptionsTest, OptionsChangeWhatIsWritten) {
    struct Case {
        const char *out;
        std::vector<std::string> settings;
        std::function<bool(const std::string &)> holds;
    };
    // Each predicate reads a fixed place in the format. PNG byte 28 is the interlace method, the
    // last byte of IHDR: 8 signature, 8 chunk length and type, then 12 bytes of other fields. A
    // BMP has its info header's size at 14, and a WebP the name of its first chunk at 12. Rows
    // with empty settings pin the defaults, which shows that the option made the difference.
    const std::vector<Case> cases = {
        {"i.png", {"interlace"}, [](const std::string &b) { return b[28] == 1; }},
        {"n.png", {}, [](const std::string &b) { return b[28] == 0; }},
        {"n0.png", {"interlace=0"}, [](const std::string &b) { return b[28] == 0; }},
        {"p.jpg", {"progressive", "quality=50"}, JpegProgressive},
        {"b.jpg", {}, [](const std::string &b) { return !JpegProgressive(b); }},
        {"n.tif", {"scheme=none"}, [](const std::string &b) { return TiffCompression(b) == 1; }},
        {"d.tif", {"scheme=deflate"}, [](const std::string &b) { return TiffCompression(b) == 8; }},
        {"k.tif", {"scheme=packbits"}, [](const std::string &b) { return TiffCompression(b) == 32773; }},
        {"l.tif", {}, [](const std::string &b) { return TiffCompression(b) == 5; }},
        {"c.bmp", {"header=os2v1"}, [](const std::string &b) { return Le32(b, 14) == 12; }},
        {"v.bmp", {"header=win5"}, [](const std::string &b) { return Le32(b, 14) == 124; }},
        {"w.bmp", {}, [](const std::string &b) { return Le32(b, 14) == 40; }},
        {"l.webp", {"lossless"}, [](const std::string &b) { return b.substr(12, 4) == "VP8L"; }},
        {"y.webp", {}, [](const std::string &b) { return b.substr(12, 4) == "VP8 "; }},
        {"i.gif", {"interlace", "dither=nearest"},
         [](const std::string &b) {
             // The image descriptor after the header, the global table and any extensions.
             size_t at = 13 + ((b[10] & 0x80) ? 3u << ((b[10] & 7) + 1) : 0);
             // With a global table, `at` starts behind it: size bits of 7 give 3 << 8 = 768 bytes,
             // so 13 + 768 = 781. Each pass then skips one extension, which begins with '!'.
             while (at < b.size() && b[at] == '!') {
                 // Past the introducer and the label come sub-blocks, each a length byte and that
                 // many bytes. A zero length ends them, and the increment after the loop steps
                 // over it.
                 at += 2;
                 while (at < b.size() && b[at]) at += 1 + static_cast<uint8_t>(b[at]);
                 ++at;
             }
             // The descriptor is a comma, four 16-bit fields for position and size, then the flags
             // at offset 9, where 0x40 marks interlacing.
             return at + 9 < b.size() && b[at] == ',' && (b[at + 9] & 0x40) != 0;
         }},
    };
    for (const Case &c : cases) {
        std::string shown = c.out;
        for (const auto &s : c.settings) shown += " -O " + s;
        SCOPED_TRACE(shown);
        const std::string bytes = ConvertWith(c.out, c.settings);
        // Stops before the predicates index fixed offsets as high as 28 in a truncated or missing
        // output.
        ASSERT_GT(bytes.size(), 32u);
        EXPECT_TRUE(c.holds(bytes));
    }
    // Stored uncompressed, the PNG is larger than at the strongest level.
    EXPECT_GT(ConvertWith("s.png", {"level=10"}).size(), ConvertWith("9.png", {"level=9"}).size());
}

TEST_F(OptionsTest, AWrongNameOrValueIsWrongUsageNamingTheValidOnes) {
    struct Case {
        const char *out;
        std::vector<std::string> extra;
        const char *said;
    };
    // An unknown name is answered with the saver's whole option list, a known name with a bad
    // value only with that option's form. Levels 0 and 11 lie just outside 1-10, so both ends of
    // the range are tested.
    const std::vector<Case> cases = {
        {"x.png", {"-O", "bogus"}, "the options are level=1-10, interlace"},
        {"x.png", {"-O", "level=0"}, "level=1-10"},
        {"x.png", {"-O", "level=11"}, "level=1-10"},
        {"x.png", {"-O", "level=x"}, "level=1-10"},
        {"x.png", {"-O", "level"}, "level=1-10"},
        {"x.png", {"-O", "interlace=2"}, "interlace or interlace=0"},
        {"x.tif", {"-O", "scheme=zip"}, "lzw|none|deflate|packbits"},
        {"x.bmp", {"-O", "header=os2"}, "win3|os2v1|os2v2|win4|win5"},
        {"x.jpg", {"-O", "quality=101"}, "quality=1-100"},
        {"x.webp", {"-O", "progressive"}, "the options are quality=1-100, lossless"},
        // --quality is the quality option: given twice differently it is refused as well.
        {"x.jpg", {"--quality", "50", "-O", "quality=101"}, "quality=1-100"},
    };
    for (const Case &c : cases) {
        std::vector<std::string> args = {"convert", bmp_.string(), "-o", c.out};
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        SCOPED_TRACE(std::string(c.out) + " " + c.extra.back());
        const ChildResult r = Pxl(args);
        EXPECT_EQ(r.status, 2);
        EXPECT_NE(r.err.find(c.said), std::string::npos) << r.err;
        EXPECT_EQ(r.out, "");
        // Refusal has to come before the output is created. Several rows share x.png, so one row
        // that wrote it would make the later ones fail here too.
        EXPECT_FALSE(fs::exists(tmp_ / c.out));
    }
}

// An input stored lossless (its file information says "lossless") is saved with the saver's
// lossless option unless -O turns it off; a lossy input stays lossy.
TEST_F(OptionsTest, LosslessInLosslessOut) {
    // These two outputs are the inputs of the cases below, so the test stops if either has the
    // wrong kind of chunk.
    ASSERT_EQ(ConvertWith("ll.webp", {"lossless"}).substr(12, 4), "VP8L");
    ASSERT_EQ(ConvertWith("lossy.webp", {}).substr(12, 4), "VP8 ");
    struct Case {
        const char *in, *out;
        std::vector<std::string> extra;
        const char *chunk;
    };
    // --quality alone does not turn lossless off: the third row still expects VP8L, and only
    // lossless=0 gives a lossy file from a lossless one.
    for (const Case &c : {Case{"ll.webp", "ll-again.webp", {}, "VP8L"},
                          Case{"ll.webp", "ll-lossy.webp", {"-O", "lossless=0"}, "VP8 "},
                          Case{"ll.webp", "ll-q.webp", {"--quality", "60"}, "VP8L"},
                          Case{"lossy.webp", "lossy-again.webp", {}, "VP8 "},
                          Case{"lossy.webp", "lossy-ll.webp", {"-O", "lossless"}, "VP8L"}}) {
        SCOPED_TRACE(c.out);
        std::vector<std::string> args = {"convert", c.in, "-o", c.out};
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        const ChildResult r = Pxl(args);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(pxltest::ReadFile(tmp_ / c.out).substr(12, 4), c.chunk);
    }
    // Lossless to lossless: the very pels.
    ASSERT_EQ(Pxl({"convert", "ll-again.webp", "-o", "ll-back.bmp"}).status, 0);
    // Skips the 14-byte file header and 40-byte info header, so header fields may differ.
    // Comparing inside EXPECT_TRUE keeps the raw pels out of a failure message.
    EXPECT_TRUE(pxltest::ReadFile(tmp_ / "ll-back.bmp").substr(54) == pxltest::ReadFile(bmp_).substr(54));
}

// ---- Pipes --------------------------------------------------------------------------------

TEST_F(OptionsTest, StandardInputToStandardOutput) {
    const std::string in = pxltest::ReadFile(bmp_);
    for (const char *to : {"png", "tif", "bmp"}) {
        SCOPED_TRACE(to);
        ChildOptions o;
        o.input = in;
        // With no file name on either side, --to alone gives the output format, and the input's
        // format has to come from its bytes.
        const ChildResult r = Pxl({"convert", "-", "--to", to, "-o", "-"}, o);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        // Only the picture goes to standard output: it converts back to the very pels.
        const std::string piped = std::string("piped.") + to;
        pxltest::WriteFile(tmp_ / piped, r.out);
        ASSERT_EQ(Pxl({"convert", piped, "-o", std::string("back-") + to + ".bmp"}).status, 0);
        const std::string back = pxltest::ReadFile(tmp_ / (std::string("back-") + to + ".bmp"));
        // Must come before the comparison: substr(54) throws on a string shorter than 54 bytes.
        ASSERT_EQ(back.size(), in.size());
        EXPECT_TRUE(back.substr(54) == in.substr(54));
    }
    // Standard input detected by its leading bytes, into a named file; options apply.
    ChildOptions o;
    o.input = in;
    // No --to is needed here, since the output's name gives the format.
    const ChildResult named = Pxl({"convert", "-", "-o", "from-stdin.png", "-O", "interlace"}, o);
    ASSERT_EQ(named.status, 0) << named.err;
    EXPECT_EQ(pxltest::ReadFile(tmp_ / "from-stdin.png")[28], 1);
}

// Every handler that saves, through a pipe both ways: what comes out is a file of its format
// (detected again by its leading bytes) of the picture's size.
TEST_F(OptionsTest, PipesWorkForEverySaver) {
    const json doc = PxlJson({"list", "--json"});
    const std::string in = pxltest::ReadFile(bmp_);
    size_t savers = 0;
    for (const json &h : doc["handlers"]) {
        if (std::find(h["caps"].begin(), h["caps"].end(), "save") == h["caps"].end()) continue;
        const std::string ext = h["extensions"][0];
        SCOPED_TRACE(h["name"].get<std::string>() + " ." + ext);
        ++savers;
        ChildOptions o;
        o.input = in;
        const ChildResult r = Pxl({"convert", "-", "--to", ext, "-o", "-"}, o);
        ASSERT_EQ(r.status, 0) << r.err;
        ASSERT_FALSE(r.out.empty());
        ChildOptions back;
        // The first run's output becomes the second run's input without a name or a format, so it
        // must be recognised from its content alone.
        back.input = r.out;
        const ChildResult again = Pxl({"convert", "-", "--to", "bmp", "-o", "-"}, back);
        ASSERT_EQ(again.status, 0) << again.err;
        pxltest::WriteFile(tmp_ / "piped.bmp", again.out);
        const json f = PxlJson({"info", "--json", "piped.bmp"})["files"][0];
        // Only the size is compared, because a lossy saver does not give back the same pels.
        EXPECT_EQ(f["width"], 64);
        EXPECT_EQ(f["height"], 48);
    }
    EXPECT_GE(savers, 6u);
}

TEST_F(OptionsTest, PipesRefuseATerminalAndWhatCannotWork) {
    ChildOptions tty;
    tty.stdoutTerminal = true;
    const ChildResult t = Pxl({"convert", bmp_.string(), "--to", "png", "-o", "-"}, tty);
    EXPECT_EQ(t.status, 2);
    EXPECT_NE(t.err.find("standard output is a terminal"), std::string::npos) << t.err;
    EXPECT_EQ(t.out.find("PNG"), std::string::npos);  // no picture bytes on the terminal

    const std::vector<std::vector<std::string>> usage = {
        {"convert", "-", "--to", "png"},                      // standard input needs -o
        {"convert", bmp_.string(), "-o", "-"},                // -o - needs --to
        {"convert", "-", "--to", "png", "-o", "-", "--json"}, // both on standard output
        {"convert", "-", bmp_.string(), "--to", "png"},
    };
    for (const auto &args : usage) {
        // Reads args[1], so each row needs at least two arguments.
        SCOPED_TRACE(args[1] + " " + args.back());
        const ChildResult r = Pxl(args);
        EXPECT_EQ(r.status, 2) << r.err;
        EXPECT_FALSE(r.err.empty());
    }
    ChildOptions junk;
    junk.input = std::string(100, 'z');
    const ChildResult u = Pxl({"convert", "-", "--to", "png", "-o", "-"}, junk);
    // The command line is correct and only the data is bad, hence 1 and not the 2 of the usage
    // errors above. Standard output stays empty, so a program further down the pipe gets no
    // partial picture.
    EXPECT_EQ(u.status, 1);
    EXPECT_NE(u.err.find(Hex(PXL_ERR_UNKNOWN_FORMAT)), std::string::npos) << u.err;
    EXPECT_EQ(u.out, "");
    ChildOptions empty;
    empty.input = "";
    const ChildResult e = Pxl({"convert", "-", "--to", "png", "-o", "-"}, empty);
    // Empty input is reported in its own words, so the text is checked here and not the
    // unknown-format code.
    EXPECT_EQ(e.status, 1);
    EXPECT_NE(e.err.find("standard input is empty"), std::string::npos) << e.err;
}

}  // namespace
