// The handler kit across every handler library of ours: the records it makes from each
// library's table (pinned byte for byte, since stored profiles keep them), the capability
// bits and words agreeing, null blocks and outputs refused by every entry point, and every
// stream call that declines a foreign stream leaving its position as it found it.
#include "handler_harness.h"

#include <pxl/pxl.hpp>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace {

using pxltest::BuiltHandler;
using pxltest::HandlerLib;
using pxltest::Stream;
using namespace std::string_view_literals;

// What a library must answer for one handler. The signature is a view with its own length because
// it may contain NULs: "II*\0"sv is 4 bytes, while the same literal without the suffix would end
// at the NUL and give 3.
struct Record {
    std::string_view name, extensions, signature, flavors;
    ULONG handlerData;
    USHORT handlerId;
};

struct Library {
    const char *dll;
    // Has to equal the union of the caps= words of all the records. In pxlbmp.dll no single record
    // has every bit: "Bitmap" brings save and "Bitmap Array" brings multi and multisave.
    ULONG caps;  // IFH_PROP_CAPS
    std::vector<Record> records;
};

// Everything except IFH_CAP_MULTISAVE, which the libraries that write several images add
// themselves.
constexpr ULONG kAll = IFH_CAP_LOAD | IFH_CAP_INFO | IFH_CAP_SAVE | IFH_CAP_PROP | IFH_CAP_PALETTE |
                       IFH_CAP_MULTI | IFH_CAP_ALPHA;

// The order of the records matters, since they are compared by index with what the library
// returns. In this table a handler's id is its handlerData plus 1, so ids start at 1 in each
// library. A change to any text here means that the stored form of a record has changed too.
const std::vector<Library> &Libraries() {
    static const std::vector<Library> libs = {
        {"pxlbmp.dll", kAll | IFH_CAP_MULTISAVE,
         {{"Bitmap", "BMP DIB VGA RLE", "BM",
           "caps=load,info,save,prop,palette,alpha;mime=image/bmp;"
           "desc=Bitmap: 1.x, 2.x and Windows headers, 1 to 32 bits, RLE4, RLE8, RLE24, "
           "Huffman 1D, bit fields, top-down rows, embedded PNG and JPEG",
           0, 1},
          {"Bitmap Array", "BMP", "BA",
           "caps=load,info,prop,palette,multi,alpha,multisave;mime=image/bmp;"
           "desc=Bitmap array: a chain of bitmaps, icons and pointers, loadParam1 picks one, "
           "written by a save of several images",
           1, 2},
          {"OS/2 Icon", "ICO", "IC",
           "caps=load,info,prop,alpha;mime=image/x-os2-icon;"
           "desc=OS/2 icon, monochrome: AND and XOR masks, inverted pels as black",
           2, 3},
          {"OS/2 Colour Icon", "ICO", "CI",
           "caps=load,info,prop,alpha;mime=image/x-os2-icon;"
           "desc=OS/2 colour icon: mask and colour bitmap, 1.x and 2.x headers",
           3, 4},
          {"OS/2 Pointer", "PTR", "PT",
           "caps=load,info,prop,alpha;mime=image/x-os2-pointer;"
           "desc=OS/2 pointer, monochrome: AND and XOR masks, the hotspot as a property",
           4, 5},
          {"OS/2 Colour Pointer", "PTR", "CP",
           "caps=load,info,prop,alpha;mime=image/x-os2-pointer;"
           "desc=OS/2 colour pointer: mask and colour bitmap, the hotspot as a property",
           5, 6}}},
        {"pxlpng.dll", kAll & ~ULONG{IFH_CAP_MULTI},
         {{"PNG", "PNG", "\x89PNG\r\n\x1A\n"sv,
           "caps=load,info,save,prop,palette,alpha;mime=image/png;"
           "desc=Portable Network Graphics, samples as stored (no gamma correction), "
           "16-bit samples kept at 48/64 bits, ICC, EXIF, XMP and comment kept, "
           "file info compression deflate, deflate-adam7 when interlaced",
           0, 1}}},
        {"pxljpeg.dll", IFH_CAP_LOAD | IFH_CAP_INFO | IFH_CAP_SAVE | IFH_CAP_PROP | IFH_CAP_PALETTE,
         {{"JPEG", "JPG JPEG JPE JFIF", "\xFF\xD8\xFF"sv,
           "caps=load,info,save,prop,palette;mime=image/jpeg;"
           "desc=JPEG/JFIF: baseline, progressive, arithmetic, in grey, colour or CMYK",
           0, 1}}},
        {"pxlgif.dll", kAll | IFH_CAP_MULTISAVE,
         {{"GIF", "GIF", "GIF8",
           "caps=load,info,save,prop,palette,multi,alpha,multisave;mime=image/gif;"
           "desc=Graphics Interchange Format: frames composited on the logical screen",
           0, 1}}},
        {"pxltiff.dll", kAll | IFH_CAP_MULTISAVE,
         {{"TIFF Intel", "TIF TIFF", "II*\0"sv,
           "caps=load,info,save,prop,palette,multi,alpha,multisave;mime=image/tiff;"
           "desc=Tag Image File Format, little-endian: pages, strips and tiles, the usual "
           "compressions, 1 to 32-bit integer and floating-point samples, 16 bits kept, "
           "floating point clamped to 0..1",
           0, 1},
          {"TIFF Motorola", "TIF TIFF", "MM\0*"sv,
           "caps=load,info,save,prop,palette,multi,alpha,multisave;mime=image/tiff;"
           "desc=Tag Image File Format, big-endian: pages, strips and tiles, the usual "
           "compressions, 1 to 32-bit integer and floating-point samples, 16 bits kept, "
           "floating point clamped to 0..1",
           1, 2}}},
        {"pxlwebp.dll", IFH_CAP_LOAD | IFH_CAP_INFO | IFH_CAP_SAVE | IFH_CAP_PROP | IFH_CAP_MULTI | IFH_CAP_ALPHA |
                            IFH_CAP_MULTISAVE,
         {{"WebP", "WEBP", "RIFF",
           "caps=load,info,save,prop,multi,alpha,multisave;mime=image/webp;"
           "desc=WebP: lossy, lossless and alpha, animations with every frame composed on the canvas",
           0, 1}}},
        {"pxlico.dll", IFH_CAP_LOAD | IFH_CAP_INFO | IFH_CAP_SAVE | IFH_CAP_PROP | IFH_CAP_MULTI | IFH_CAP_ALPHA |
                           IFH_CAP_MULTISAVE,
         {{"ICO", "ICO", "\0\0\1\0"sv,
           "caps=load,info,save,prop,multi,alpha,multisave;mime=image/vnd.microsoft.icon;"
           "desc=Windows icon: every entry an image, bitmap entries of 1 to 32 bits with their "
           "AND mask as alpha, PNG entries",
           0, 1},
          {"CUR", "CUR", "\0\0\2\0"sv,
           "caps=load,info,save,prop,multi,alpha,multisave;mime=image/x-win-bitmap;"
           "desc=Windows cursor: every entry an image, the hotspot as a property, saved from "
           "each bitmap's hotspot blob",
           1, 2}}},
        {"pxltga.dll", IFH_CAP_LOAD | IFH_CAP_INFO | IFH_CAP_SAVE | IFH_CAP_PROP | IFH_CAP_PALETTE | IFH_CAP_ALPHA,
         {{"TGA", "TGA ICB VDA VST", ""sv,
           "caps=load,info,save,prop,palette,alpha;mime=image/x-tga;"
           "desc=Truevision TGA: raw and RLE, colour-mapped, grey, 15/16/24/32-bit, every origin, "
           "the footer's alpha type",
           0, 1}}},
        {"pxlqoi.dll", IFH_CAP_LOAD | IFH_CAP_INFO | IFH_CAP_SAVE | IFH_CAP_PROP | IFH_CAP_ALPHA,
         {{"QOI", "QOI", "qoif",
           "caps=load,info,save,prop,alpha;mime=image/qoi;desc=Quite OK Image: RGB and RGBA, lossless",
           0, 1}}},
    };
    return libs;
}

// A load error is recorded against the library's name but does not stop the test here; the caller
// still gets the reference.
const HandlerLib &Lib(const Library &l) {
    const HandlerLib &lib = BuiltHandler(l.dll);
    EXPECT_EQ(lib.loadError(), NO_ERROR) << l.dll;
    return lib;
}

// The bits that a flavors text's caps= words name, through the public word table.
ULONG BitsOfWords(std::string_view flavors) {
    // Expects the text to begin with "caps=", five characters, and takes what follows up to the
    // first semicolon. For "caps=load,info;mime=..." the semicolon is at 14, so 14 - 5 = 9
    // characters, "load,info", are left.
    const size_t end = flavors.find(';');
    std::string_view words = flavors.substr(5, end - 5);
    ULONG bits = 0;
    while (!words.empty()) {
        const size_t comma = words.find(',');
        const std::string_view word = words.substr(0, comma);
        bool known = false;
        for (const auto &[bit, text] : pxl::kIfhCapWords) {
            if (word == text) {
                bits |= bit;
                known = true;
            }
        }
        // A word missing from the public table fails the test and adds no bit, so a misspelt
        // capability is reported by name and not just as a wrong sum.
        EXPECT_TRUE(known) << word;
        // The last word has no comma and needs its own case: npos + 1 wraps to 0, so substr would
        // return the same text again and the loop would never end.
        words = comma == std::string_view::npos ? std::string_view{} : words.substr(comma + 1);
    }
    return bits;
}

TEST(HandlerKit, RecordsOfEveryLibraryAreTheStoredOnes) {
    for (const Library &l : Libraries()) {
        SCOPED_TRACE(l.dll);
        std::vector<HandlerInfo> records;
        ASSERT_EQ(Lib(l).Describe(&records), NO_ERROR);
        // Fatal, because the loop below indexes both lists with the same i.
        ASSERT_EQ(records.size(), l.records.size());
        ULONG unionOfWords = 0;
        for (size_t i = 0; i < records.size(); ++i) {
            const HandlerInfo &r = records[i];
            const Record &want = l.records[i];
            SCOPED_TRACE(want.name);
            EXPECT_EQ(std::string_view(r.name), want.name);
            EXPECT_EQ(std::string_view(r.extensions), want.extensions);
            EXPECT_EQ(std::string_view(r.flavors), want.flavors);
            // Compared over signatureLength and not up to a NUL, since the TIFF, ICO and CUR
            // signatures contain NULs. The texts above are NUL-terminated fields and can be
            // compared as strings.
            EXPECT_EQ(std::string_view(reinterpret_cast<const char *>(r.signature), r.signatureLength),
                      want.signature);
            EXPECT_EQ(r.flags, 0u);
            EXPECT_EQ(r.handlerData, want.handlerData);
            EXPECT_EQ(r.handlerId, want.handlerId);
            // Nothing but NULs after each text.
            for (const auto &[field, size] : {std::pair{r.name, sizeof r.name},
                                              std::pair{r.flavors, sizeof r.flavors},
                                              std::pair{r.extensions, sizeof r.extensions}}) {
                // Starts at the terminator and runs to the end of the array. The string
                // comparisons above stop at the first NUL and would miss leftover bytes behind it,
                // which would still alter a record that is kept as raw bytes.
                for (size_t k = std::strlen(field); k < size; ++k) ASSERT_EQ(field[k], '\0') << k;
            }
            // Collected over all handlers of the library for the comparison after the loop.
            unionOfWords |= BitsOfWords(r.flavors);
        }
        // The capability property is what the handlers' words say together.
        ULONG caps = 0;
        ASSERT_EQ(Lib(l).Prop(0, 1, IFH_PROP_CAPS, &caps, sizeof caps), NO_ERROR);
        EXPECT_EQ(caps, l.caps);
        // Together with the line above this ties three sources to each other: the expected table,
        // the property and the words in the records. A capability added in one place only fails
        // here.
        EXPECT_EQ(caps, unionOfWords);
    }
}

TEST(HandlerKit, TablePropertiesNeedNoStreamAndRefuseBadBuffers) {
    for (const Library &l : Libraries()) {
        SCOPED_TRACE(l.dll);
        const HandlerLib &lib = Lib(l);
        ULONG caps = 0;
        // A null buffer and a short one have different codes: the first is refused as a null
        // pointer although its size is right, the second as a bad parameter for being one byte
        // short of a ULONG.
        EXPECT_EQ(lib.Prop(0, 1, IFH_PROP_CAPS, nullptr, sizeof caps), APIRET(IFH_ERR_NULL_POINTER));
        EXPECT_EQ(lib.Prop(0, 1, IFH_PROP_CAPS, &caps, sizeof caps - 1), APIRET(IFH_ERR_BAD_PARAM));
        char text[1024];
        ASSERT_EQ(lib.Prop(0, 1, IFH_PROP_SAVE_OPTIONS, text, sizeof text), NO_ERROR);
        // The length without the NUL. It sets the two buffer sizes tried below, length + 1 and
        // length.
        const size_t length = std::strlen(text);
        // Machine-readable: every entry in the grammar of the save-options property.
        const auto options = pxl::parseSaveOptions(text);
        // Fatal, as options is dereferenced next.
        ASSERT_TRUE(options.has_value()) << text;
        EXPECT_FALSE(options->empty()) << text;
        for (const pxl::SaveOption &o : *options) EXPECT_FALSE(o.description.empty()) << o.name;
        // Exactly the text and its NUL fit; one byte less is refused with nothing written.
        std::vector<char> exact(length + 1, 'x');
        EXPECT_EQ(lib.Prop(0, 1, IFH_PROP_SAVE_OPTIONS, exact.data(), exact.size()), NO_ERROR);
        EXPECT_EQ(std::string_view(exact.data()), std::string_view(text));
        std::vector<char> shorter(length, 'x');
        EXPECT_EQ(lib.Prop(0, 1, IFH_PROP_SAVE_OPTIONS, shorter.data(), shorter.size()),
                  APIRET(IFH_ERR_BAD_PARAM));
        // Compared with an explicit size because the buffer should still be all 'x', with no NUL
        // to end a string. This rules out a shortened copy as well as a stray terminator.
        EXPECT_EQ(std::string_view(shorter.data(), shorter.size()), std::string(length, 'x'));
        // Properties 0 and 99 are refused although the buffer is good, so the property number
        // itself is the reason.
        EXPECT_EQ(lib.Prop(0, 1, 0, text, sizeof text), APIRET(IFH_ERR_BAD_PARAM));
        EXPECT_EQ(lib.Prop(0, 1, 99, text, sizeof text), APIRET(IFH_ERR_BAD_PARAM));
    }
}

TEST(HandlerKit, NullBlocksAndOutputsAreRefusedByEveryEntryPoint) {
    // A stream of the library's own signature: the checks come before the stream is read.
    for (const Library &l : Libraries()) {
        SCOPED_TRACE(l.dll);
        const HandlerLib &lib = Lib(l);
        // The signature makes the library recognise the stream as its own, so a refusal cannot
        // come from an unknown format. If a call did start reading before checking its arguments,
        // the position tested at the end could give it away.
        const Stream s = Stream::Memory(std::string(l.records[0].signature) + std::string(64, '\0'));
        // The entry points are called directly here, so that null blocks and null outputs reach
        // the library exactly as written.
        auto load = lib.Entry<PFN_IfhLoadImage>("IfhLoadImage");
        auto info = lib.Entry<PFN_IfhQueryImageInfo>("IfhQueryImageInfo");
        auto save = lib.Entry<PFN_IfhSaveImage>("IfhSaveImage");
        auto prop = lib.Entry<PFN_IfhImageProp>("IfhImageProp");
        auto table = lib.Entry<PFN_IfhGetColorTable>("IfhGetColorTable");
        auto query = lib.Entry<PFN_IfhQueryHandlerInfo>("IfhQueryHandlerInfo");
        // Fatal, since each of these pointers is called below.
        ASSERT_TRUE(load && info && save && prop && table && query);

        USHORT p1 = 0, p2 = 0, id = 1;
        // Every pointer set up here is valid except pBitmap, which leaves that one as the only
        // reason for the load to be refused.
        LoadImageBlock block{};
        block.stream = s.get();
        block.pHandlerId = &id;
        block.pLoadParam1 = &p1;
        block.pLoadParam2 = &p2;
        block.pBitmap = nullptr;
        EXPECT_EQ(load(nullptr), APIRET(IFH_ERR_NULL_POINTER));
        EXPECT_EQ(load(&block), APIRET(IFH_ERR_NULL_POINTER)) << "pBitmap null";
        EXPECT_EQ(info(s.get(), 0, nullptr), APIRET(IFH_ERR_NULL_POINTER));
        EXPECT_EQ(save(nullptr), APIRET(IFH_ERR_NULL_POINTER));
        // First no block at all, then a usable block with the last argument still null: each null
        // has to be caught by itself.
        EXPECT_EQ(table(nullptr, 1, 0, nullptr), APIRET(IFH_ERR_NULL_POINTER));
        EXPECT_EQ(table(&block, 1, 0, nullptr), APIRET(IFH_ERR_NULL_POINTER));
        // The buffer is null but its stated size is 64, so the size cannot be what is refused. One
        // property yields a number and the other a text, and both must give the same code.
        for (USHORT property : {USHORT{IFH_PROP_IMAGE_COUNT}, USHORT{IFH_PROP_COMMENT}})
            EXPECT_EQ(prop(s.get(), 1, property, 0, 64, 0), APIRET(IFH_ERR_NULL_POINTER)) << property;
        EXPECT_EQ(query(nullptr, nullptr), APIRET(IFH_ERR_NULL_POINTER));
        // Starts at 1 so that the 0 expected below must have been written by the query.
        ULONG pos = 1;
        ASSERT_EQ(GsiQueryPos(s.get(), &pos), NO_ERROR);
        EXPECT_EQ(pos, 0u) << "nothing was read";
    }
}

TEST(HandlerKit, DeclinedStreamsAreLeftWhereTheyWere) {
    // Foreign data behind a prefix, and streams too short for any signature.
    const std::string foreign = std::string(100, 'p') + "not an image of any kind, just text\n";
    for (const Library &l : Libraries()) {
        SCOPED_TRACE(l.dll);
        const HandlerLib &lib = Lib(l);
        // Each pair is a stream's contents and the position to start from. "B" is only half of the
        // "BM" signature and must not pass as a match. The third stream holds at most the first
        // byte of the library's own signature and starts after it, and the last is empty.
        for (const auto &[bytes, at] : {std::pair{foreign, ULONG{100}}, std::pair{std::string("B"), ULONG{0}},
                                        std::pair{std::string(l.records[0].signature.substr(0, 1)), ULONG{1}},
                                        std::pair{std::string(), ULONG{0}}}) {
            SCOPED_TRACE(at);
            Stream s = Stream::Memory(bytes);
            // Checks the code and the position together after each call. The calls share one
            // stream and nothing sets the position again in between, so each must restore it for
            // the next one; after a failure, later messages may only be repeating the first.
            auto expectDeclinedAt = [&](APIRET rc, const char *call) {
                EXPECT_EQ(rc, APIRET(PXL_ERR_UNKNOWN_FORMAT)) << call;
                ULONG pos = 0;
                // A fatal failure here leaves only the lambda, and the calls after it still run.
                ASSERT_EQ(GsiQueryPos(s.get(), &pos), NO_ERROR);
                EXPECT_EQ(pos, at) << call;
            };
            // Has to succeed, or the position checks below would be measured against the wrong
            // starting point.
            ASSERT_EQ(GsiSetPos(s.get(), LONG(at), GSI_SEEK_BEGIN, nullptr), NO_ERROR);
            BITMAPINFOHEADER2 hdr{};
            // The structure states its own size, so the header is well formed and the format is
            // the only thing left to decline.
            hdr.cbFix = sizeof hdr;
            expectDeclinedAt(lib.Info(s.get(), &hdr), "info");
            std::vector<RGB2> palette;
            expectDeclinedAt(lib.ColorTable(s.get(), &palette), "colour table");
            ULONG count = 0;
            // Valid buffers are passed for both properties, so the answer must be the unknown
            // format and not a complaint about the buffer.
            expectDeclinedAt(lib.Prop(s.get(), 1, IFH_PROP_IMAGE_COUNT, &count, sizeof count), "count");
            char text[64];
            expectDeclinedAt(lib.Prop(s.get(), 1, IFH_PROP_COMMENT, text, sizeof text), "comment");
            pxltest::Bitmap bmp;
            expectDeclinedAt(lib.Load(s.get(), bmp.out()), "load");
        }
    }
}

}  // namespace
