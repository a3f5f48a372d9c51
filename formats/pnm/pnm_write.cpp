// Writing PPM, PGM and PAM from a bitmap.
#include "pnm.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

namespace pnm {
namespace {

// Only the name is folded to lower case, so `ext` must be given in lower case or nothing matches.
bool EndsWith(std::string_view name, std::string_view ext) {
    if (name.size() < ext.size()) return false;
    for (size_t i = 0; i < ext.size(); ++i) {
        char c = name[name.size() - ext.size() + i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != ext[i]) return false;
    }
    return true;
}

// Goes by the palette, not the pels: one coloured entry makes the answer false even if no pel uses
// it. Bitmaps without a palette count as colour, so a 24-bit picture of nothing but greys is not
// seen as grey.
bool GreyPalette(const kit::BitmapView &view) {
    if (view.bits > 8 || view.palette.empty()) return false;
    return std::all_of(view.palette.begin(), view.palette.end(), [](const RGB2 &c) {
        return c.bRed == c.bGreen && c.bGreen == c.bBlue;
    });
}

// saveParam1 0: the stream's name decides (a file "x.pgm" is a graymap), else (".pnm", no name)
// the bitmap.
SaveFormat ChooseFormat(HGSI stream, const kit::BitmapView &view) {
    char name[CCHMAXPATH] = "";
    // A failed query is no error for the save; the choice then falls to the bitmap below.
    if (GsiQueryDeviceName(stream, name) == NO_ERROR) {
        if (EndsWith(name, ".pgm")) return kSavePgm;
        if (EndsWith(name, ".pam")) return kSavePam;
        if (EndsWith(name, ".ppm")) return kSavePpm;
    }
    // PAM is the one format here that can store the alpha of 32-bit and 64-bit bitmaps, so this
    // test comes before the palette one.
    if (view.bits == 32 || view.bits == 64) return kSavePam;
    return GreyPalette(view) ? kSavePgm : kSavePpm;
}

// Output in pieces of about the I/O buffer's size.
class Output {
public:
    explicit Output(HGSI stream) : writer_(stream) {}
    void Put(std::string_view text) { buffer_.insert(buffer_.end(), text.begin(), text.end()); }
    void Byte(uint8_t b) { buffer_.push_back(b); }
    // The limit is a threshold, not a cap: what the caller put in since the last check goes out
    // with it. What stays below the limit waits for an explicit Flush.
    APIRET MaybeFlush() { return buffer_.size() >= kTable.limits.ioBufferBytes ? Flush() : NO_ERROR; }
    APIRET Flush() {
        APIRET rc = writer_.Write(buffer_);
        buffer_.clear();
        return rc;
    }

private:
    kit::StreamWriter writer_;
    std::vector<uint8_t> buffer_;
};

// The weights add up to 1000, so a grey pel keeps its exact value and white stays 65535; the 500
// rounds to nearest. Pure red at 65535 gives (19594965 + 500) / 1000 = 19595.
uint32_t Luma16(const uint16_t *p) {
    return static_cast<uint32_t>((299ull * p[0] + 587ull * p[1] + 114ull * p[2] + 500) / 1000);
}

// What the first call of a multi-image save chose, for the calls that follow on its stream.
struct Sequence {
    USHORT saveParam1 = 0;
    ULONG saveParam2 = 0;
};
kit::SaveSequences<Sequence> sequences;

APIRET WriteImage(const SaveImageBlock &block);

}  // namespace

// Netpbm files may hold several images one after another: each call of a sequence writes its
// image at once, with the options of the first call.
APIRET Save(const SaveImageBlock &block) {
    // Taken out before anything can fail, and put back only after a successful write with
    // IFH_SAVE_MORE. An abandoned, failed or last call thus leaves no options behind for a later
    // save on the same stream.
    std::unique_ptr<Sequence> sequence = sequences.Take(block.stream);
    if (block.saveParam2 & IFH_SAVE_ABANDON) return NO_ERROR;  // what was written stays
    SaveImageBlock image = block;
    if (sequence) {
        image.saveParam1 = sequence->saveParam1;
        // IFH_SAVE_MORE describes the current call, so it comes from `block`; every other flag
        // comes from the first. A first call with plain and MORE, then one with 0, writes the
        // second image as plain text without MORE.
        image.saveParam2 = (sequence->saveParam2 & ~ULONG{IFH_SAVE_MORE}) | (block.saveParam2 & IFH_SAVE_MORE);
    } else {
        // The options are kept as given, so an automatic format stays automatic and is chosen anew
        // for each image of the sequence.
        sequence = std::make_unique<Sequence>(Sequence{block.saveParam1, block.saveParam2});
    }
    if (APIRET rc = WriteImage(image)) return rc;
    if (block.saveParam2 & IFH_SAVE_MORE) sequences.Put(block.stream, std::move(sequence));
    return NO_ERROR;
}

namespace {

APIRET WriteImage(const SaveImageBlock &block) {
    if (block.saveParam1 > kSavePam) return IFH_ERR_BAD_PARAM;
    kit::BitmapView view;
    if (APIRET rc = kit::ViewBitmap(block.bitmap, &view)) return rc;
    const bool plain = (block.saveParam2 & kSavePlain) != 0;
    SaveFormat format = block.saveParam1 == kSaveAuto ? ChooseFormat(block.stream, view)
                                                       : static_cast<SaveFormat>(block.saveParam1);
    // Tested after the automatic choice and before any output: a plain save of a 32-bit bitmap
    // whose name has no telling extension ends here with nothing written.
    if (plain && format == kSavePam) return IFH_ERR_UNSUPPORTED;

    // Deep bitmaps are written with 16-bit samples, the others with 8-bit ones.
    const bool deep = view.bits > 32;
    const uint32_t maxval = deep ? 65535 : 255;
    const bool alpha = view.bits == 32 || view.bits == 64;
    uint32_t depth = 3;
    std::string tupltype = "RGB";
    if (format == kSavePgm) depth = 1;
    if (format == kSavePam) {
        // A grey palette gives depth 1, a 24-bit bitmap 3, and a 32-bit one 4 with RGB_ALPHA.
        const bool grey = GreyPalette(view);
        depth = (grey ? 1 : 3) + (alpha ? 1 : 0);
        tupltype = std::string(grey ? "GRAYSCALE" : "RGB") + (alpha ? "_ALPHA" : "");
    }

    // The comment blob as "#" lines after the magic number, unless the save strips metadata.
    std::string comments;
    if (!(block.saveParam2 & IFH_SAVE_STRIP)) {
        const std::vector<uint8_t> text = kit::QueryMeta(block.bitmap, GPI_META_COMMENT);
        std::string line;
        // Runs one step past the end so that a last line without a newline is still written.
        // Starting a new "#" line at each CR or LF keeps comment text from being read as header
        // fields.
        for (size_t i = 0; i <= text.size(); ++i) {
            if (i == text.size() || text[i] == '\n' || text[i] == '\r') {
                // Empty lines inside the text are kept, but the end adds none: "a\n" gives one
                // comment line, "a\nb" two.
                if (i < text.size() || !line.empty()) comments += "# " + line + "\n";
                line.clear();
            } else if (text[i] != 0) {
                line += static_cast<char>(text[i]);
            }
        }
    }

    Output out(block.stream);
    const std::string size = std::to_string(view.width) + " " + std::to_string(view.height);
    if (format == kSavePam) {
        out.Put("P7\n" + comments + "WIDTH " + std::to_string(view.width) + "\nHEIGHT " + std::to_string(view.height) +
                "\nDEPTH " + std::to_string(depth) + "\nMAXVAL " + std::to_string(maxval) +
                "\nTUPLTYPE " + tupltype + "\nENDHDR\n");
    } else {
        const char *magic = format == kSavePgm ? (plain ? "P2" : "P5") : (plain ? "P3" : "P6");
        // Exactly one newline may follow maxval: in the binary formats the raster starts at the
        // very next byte.
        out.Put(std::string(magic) + "\n" + comments + size + "\n" + std::to_string(maxval) + "\n");
    }

    // GetRow gives four 16-bit samples a pel, red, green, blue and alpha, whatever the bitmap's
    // own depth.
    std::vector<uint16_t> row(static_cast<size_t>(view.width) * 4);
    std::vector<uint32_t> samples;
    for (uint32_t y = 0; y < view.height; ++y) {
        GetRow(view, y, row.data());
        samples.clear();
        for (uint32_t x = 0; x < view.width; ++x) {
            const uint16_t *p = &row[static_cast<size_t>(x) * 4];
            if (depth == 1 || (depth == 2)) samples.push_back(Luma16(p));
            else samples.insert(samples.end(), {p[0], p[1], p[2]});
            if (format == kSavePam && alpha) samples.push_back(p[3]);
        }
        size_t column = 0;
        for (uint32_t v16 : samples) {
            // Samples must not exceed the maxval in the header, so they are brought down to 8 bits
            // when that is 255.
            const uint32_t v = deep ? v16 : kit::To8(static_cast<uint16_t>(v16));
            if (plain) {
                const std::string text = std::to_string(v);
                // Keeps text lines within the 70 characters the plain formats allow, counting the
                // space before the number. At column 66 "255" still fits and ends at 70; at column
                // 67 it would reach 71 and goes to a new line.
                if (column + text.size() + 1 > 70) {
                    out.Byte('\n');
                    column = 0;
                } else if (column > 0) {
                    out.Byte(' ');
                    ++column;
                }
                out.Put(text);
                column += text.size();
            } else if (deep) {
                // Two-byte samples go high byte first, as Netpbm defines them.
                out.Byte(static_cast<uint8_t>(v >> 8));
                out.Byte(static_cast<uint8_t>(v));
            } else {
                out.Byte(static_cast<uint8_t>(v));
            }
        }
        if (plain) out.Byte('\n');
        if (APIRET rc = out.MaybeFlush()) return rc;
    }
    // Writes what the checks after each row left in the buffer; without it the end of the picture
    // would be lost.
    return out.Flush();
}

}  // namespace
}  // namespace pnm
