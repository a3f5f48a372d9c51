// pxl check: the pictures it works with — the test pattern, the engine's view of a loaded
// bitmap, and pictures of other formats that a library must decline.
#include "check.h"
#include "tool.h"

#include <pxl/pxlutil.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <random>

namespace pxl::tool::check {

// Builds bitmaps and byte streams for the checks and measures how far pictures differ. MakePattern
// draws a fixed block picture at a given bit depth. Digest turns a bitmap into a string for exact
// comparison, while Samples converts it to a flat list of samples that Compare scores against
// another list. ForeignPictures gathers byte strings in other formats, some built in and some made
// by saving the 24-bit pattern through handlers of other registered libraries, and drops those
// that begin with one of the caller's own signatures. OwnedBitmap and MemStream hold the engine
// handles, with 0 meaning none, and release them when destroyed.
OwnedBitmap::~OwnedBitmap() {
    if (h_) GpiDeleteBitmap(h_);
}

OwnedBitmap &OwnedBitmap::operator=(OwnedBitmap &&o) noexcept {
    // Without this test a self-move would delete the bitmap and then zero the handle. Zeroing the
    // source afterwards keeps two owners from deleting one bitmap.
    if (this != &o) {
        if (h_) GpiDeleteBitmap(h_);
        h_ = o.h_;
        o.h_ = 0;
    }
    return *this;
}

MemStream::MemStream(const std::vector<uint8_t> &bytes, const char *name) {
    // data() of an empty vector may be null, so an empty stream is opened on the address of this
    // byte with size 0. It is static so that the address outlives the constructor.
    static const uint8_t kNone = 0;
    if (GsiOpenMemory(bytes.empty() ? &kNone : bytes.data(), static_cast<ULONG>(bytes.size()),
                      GSI_MEM_READONLY, name, &h_) != NO_ERROR)
        h_ = 0;
}

MemStream::MemStream() {
    if (GsiOpenMemory(nullptr, 0, GSI_MEM_GROWABLE, nullptr, &h_) != NO_ERROR) h_ = 0;
}

MemStream::~MemStream() {
    if (h_) GsiClose(h_);
}

// 0xFFFFFFFF stands for a position that could not be read; it is not an offset.
ULONG MemStream::Pos() const {
    ULONG pos = 0xFFFFFFFF;
    if (GsiQueryPos(h_, &pos) != NO_ERROR) return 0xFFFFFFFF;
    return pos;
}

void MemStream::Seek(ULONG pos) const { GsiSetPos(h_, static_cast<LONG>(pos), GSI_SEEK_BEGIN, nullptr); }

// Returns a copy, so the bytes stay usable after the stream is closed. A failed query and an empty
// stream both give an empty vector.
std::vector<uint8_t> MemStream::Contents() const {
    const void *data = nullptr;
    ULONG size = 0;
    if (GsiQueryMemory(h_, &data, &size) != NO_ERROR || !data) return {};
    const auto *p = static_cast<const uint8_t *>(data);
    return std::vector<uint8_t>(p, p + size);
}

std::string Hex(APIRET code) {
    char buf[16];
    // Pads to at least four digits, so 5 gives 0x0005; a full 32-bit code takes 11 bytes with its
    // terminator and fits.
    std::snprintf(buf, sizeof buf, "0x%04X", static_cast<unsigned>(code));
    return buf;
}

std::string CodeText(APIRET code) { return Hex(code) + " (" + PxlErrorText(code) + ")"; }

// ---- The pattern -------------------------------------------------------------------------

namespace {

// Neither side is a multiple of 8 or 16, so rows end inside a byte at 1 and 4 bits, and the last
// blocks are cut to 5 pels wide and 7 high.
constexpr uint32_t kWidth = 37, kHeight = 23;

// Colours of moderate contrast, so that lossy formats keep flat blocks close.
constexpr uint8_t kColours[16][3] = {
    {200, 60, 60},  {60, 200, 60},  {60, 60, 200},  {220, 220, 80}, {80, 220, 220}, {220, 80, 220},
    {240, 240, 240}, {20, 20, 20},  {128, 128, 128}, {180, 120, 60}, {60, 120, 180}, {120, 180, 60},
    {100, 40, 140}, {240, 160, 160}, {160, 240, 160}, {160, 160, 240}};

// Numbers the 16x16 blocks from the top left, three to a row. Pel (36, 22) gives 2 + 1 * 3 = 5, so
// the pattern uses blocks 0 to 5.
uint32_t BlockOf(uint32_t x, uint32_t yFromTop) { return (x / 16) + (yFromTop / 16) * 3; }

// Stores the low byte first, the order in which Samples reads 16-bit values back.
void Put16(uint8_t *p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}

}  // namespace

// Returns a bitmap the caller must delete, or 0 on failure. Depths of 1, 4 and 8 get a colour
// table; any depth not named in the switch below is drawn as 16-bit samples, so only 48 and 64
// belong there.
HBITMAP MakePattern(uint32_t bits) {
    BITMAPINFOHEADER2 h{};
    h.cbFix = sizeof h;
    h.cx = kWidth;
    h.cy = kHeight;
    h.cPlanes = 1;
    h.cBitCount = static_cast<USHORT>(bits);
    const uint32_t colours = bits == 1 ? 2 : bits == 4 ? 16 : bits == 8 ? 256 : 0;
    // BITMAPINFO2 ends in a colour array, so the buffer has room for 256 more entries behind the
    // structure.
    std::vector<uint8_t> table(sizeof(BITMAPINFO2) + 256 * sizeof(RGB2), 0);
    auto *info = reinterpret_cast<BITMAPINFO2 *>(table.data());
    std::memcpy(info, &h, sizeof h);
    // The header was copied before the count was known, so both copies are given it.
    info->cclrUsed = colours;
    h.cclrUsed = colours;
    for (uint32_t i = 0; i < colours; ++i) {
        RGB2 &c = info->argbColor[i];
        if (bits == 1) {
            c.bRed = c.bGreen = c.bBlue = i ? 255 : 0;
        } else {
            // At 8 bits the 16 colours repeat through all 256 entries: entry 17 equals entry 1.
            c.bRed = kColours[i % 16][0];
            c.bGreen = kColours[i % 16][1];
            c.bBlue = kColours[i % 16][2];
        }
    }
    PBYTE data = nullptr;
    HBITMAP hbm = GpiCreateBitmapInPlace(&h, colours ? info : nullptr, &data);
    if (!hbm || !data) return 0;
    const size_t stride = GpiRowBytes(kWidth, bits);
    for (uint32_t y = 0; y < kHeight; ++y) {
        // Rows are stored bottom up: the top row, y = 0, lies at row 22 of the data.
        uint8_t *row = data + static_cast<size_t>(kHeight - 1 - y) * stride;
        // The 1-bit and 4-bit cases only OR bits in, so the row must start at zero. This also
        // gives the padding a fixed value, which Digest includes.
        std::memset(row, 0, stride);
        for (uint32_t x = 0; x < kWidth; ++x) {
            const uint32_t b = BlockOf(x, y);
            const uint8_t *c = kColours[b % 16];
            switch (bits) {
            case 1:
                // The leftmost pel is the highest bit: x = 17 in block 1 sets 0x40 in byte 2. Odd
                // blocks are white.
                if (b % 2) row[x / 8] |= static_cast<uint8_t>(0x80 >> (x % 8));
                break;
            // The even pel of each pair takes the high half of the byte.
            case 4: row[x / 2] |= static_cast<uint8_t>((b % 16) << (x % 2 ? 0 : 4)); break;
            case 8: row[x] = static_cast<uint8_t>(b % 16); break;
            case 24:
            case 32: {
                uint8_t *p = row + x * (bits / 8);
                p[0] = c[2];
                p[1] = c[1];
                p[2] = c[0];
                // Block 1 is fully transparent, block 4 half transparent, and the others opaque,
                // so a saver that drops or inverts alpha shows up in Compare.
                if (bits == 32) p[3] = b == 1 ? 0 : b == 4 ? 128 : 255;
                break;
            }
            default: {  // 48, 64
                uint8_t *p = row + x * (bits / 8);
                const uint32_t fine = (x * 7 + y * 3) % 97;  // below one 8-bit step
                // Multiplying by 257 spreads 0..255 over 0..65535. The largest colour, 240, gives
                // 61680 + 96 = 61776 at most, so the added detail cannot overflow.
                for (int i = 0; i < 3; ++i) Put16(p + i * 2, c[2 - i] * 257u + fine);
                if (bits == 64) Put16(p + 6, b == 1 ? 0 : b == 4 ? 32768 + fine : 65535);
            }
            }
        }
    }
    return hbm;
}

// Clears *out and sets its size field before the query; a zero handle gives false with the header
// otherwise blank.
bool HeaderOf(HBITMAP hbm, BITMAPINFOHEADER2 *out) {
    *out = BITMAPINFOHEADER2{};
    out->cbFix = sizeof *out;
    return hbm && GpiQueryBitmapInfoHeader(hbm, out);
}

// The result holds raw bytes, NULs included, so it is for comparing and not for printing. Size,
// depth, compression, colour table and pels all count, row padding too.
std::string Digest(HBITMAP hbm) {
    BITMAPINFOHEADER2 h;
    if (!HeaderOf(hbm, &h)) return "no bitmap";
    std::string out = std::to_string(h.cx) + "x" + std::to_string(h.cy) + "x" +
                      std::to_string(h.cBitCount) + "/" + std::to_string(h.ulCompression) + ":";
    RGB2 colours[256];
    const LONG n = GpiQueryBitmapColors(hbm, colours, 256);
    // The reported count is capped at the array's 256 entries before it is used as a length.
    if (n > 0) out.append(reinterpret_cast<const char *>(colours), std::min<LONG>(n, 256) * sizeof(RGB2));
    PBYTE data = nullptr;
    ULONG size = 0;
    if (GpiQueryBitmapPointer(hbm, &data, &size) && data) out.append(reinterpret_cast<const char *>(data), size);
    return out;
}

// Gives four samples a pel in the order blue, green, red, alpha, top row first and without
// padding. `bits` must be 32 or 64. Nullopt means the bitmap could not be read or converted.
std::optional<std::vector<uint32_t>> Samples(HBITMAP hbm, uint32_t bits) {
    BITMAPINFOHEADER2 h;
    if (!HeaderOf(hbm, &h)) return std::nullopt;
    BITMAPINFOHEADER2 want{};
    want.cbFix = sizeof want;
    want.cx = h.cx;
    want.cy = h.cy;
    want.cPlanes = 1;
    want.cBitCount = static_cast<USHORT>(bits);
    OwnedBitmap copy(PxlCopyBitmap(hbm, &want, PXL_COPY_CONVERT));
    if (!copy) return std::nullopt;
    PBYTE data = nullptr;
    ULONG size = 0;
    if (!GpiQueryBitmapPointer(copy.get(), &data, &size) || !data) return std::nullopt;
    const size_t stride = GpiRowBytes(h.cx, bits);
    // Checks that the rows about to be read fit in the buffer the engine reports.
    if (static_cast<uint64_t>(stride) * h.cy > size) return std::nullopt;
    std::vector<uint32_t> out;
    out.reserve(static_cast<size_t>(h.cx) * h.cy * 4);
    for (uint32_t y = 0; y < h.cy; ++y) {
        const uint8_t *row = data + static_cast<size_t>(h.cy - 1 - y) * stride;
        for (uint32_t i = 0; i < h.cx * 4; ++i)
            out.push_back(bits == 64 ? static_cast<uint32_t>(row[i * 2] | (row[i * 2 + 1] << 8)) : row[i]);
    }
    return out;
}

// `a` is the reference: its alpha decides which pels have their colours compared. Lists of
// different length get 1e9 as mean and max, so they exceed any sensible limit.
Difference Compare(const std::vector<uint32_t> &a, const std::vector<uint32_t> &b, uint32_t bits, bool alpha) {
    Difference d;
    if (a.size() != b.size()) {
        d.mean = d.max = 1e9;
        return d;
    }
    const uint32_t full = bits == 64 ? 65535 : 255;
    double sum = 0;
    size_t count = 0;
    for (size_t i = 0; i + 3 < a.size(); i += 4) {
        ++d.pels;
        const uint32_t alphaA = a[i + 3], alphaB = b[i + 3];
        // Only fully transparent or fully opaque reference pels are judged, with a quarter of the
        // range as tolerance. At 8 bits a 0 may become up to 63, and a 255 may fall to 192.
        if (alpha && ((alphaA == 0 && alphaB > full / 4) || (alphaA == full && alphaB < full - full / 4)))
            ++d.alphaFaults;
        // Colour under partial or no alpha is not compared. In the 32-bit pattern, blocks 1 and 4
        // take out 256 + 112 of the 851 pels, leaving 483.
        if (alphaA != full) continue;
        for (size_t c = 0; c < 3; ++c) {
            const double diff = std::fabs(double(a[i + c]) - double(b[i + c]));
            sum += diff;
            d.max = std::max(d.max, diff);
            ++count;
        }
    }
    // With no opaque pel in `a` there is nothing to average, and the mean is 0.
    d.mean = count ? sum / double(count) : 0;
    return d;
}

// ---- Foreign pictures --------------------------------------------------------------------

namespace {

bool BeginsWithOwn(const std::vector<uint8_t> &bytes, const std::vector<HandlerInfo> &own) {
    for (const HandlerInfo &r : own) {
        // The length comes from the handler's record, so it is capped at the size of the array it
        // describes.
        const size_t n = std::min<size_t>(r.signatureLength, sizeof r.signature);
        if (n == 0) continue;  // matches every stream: nothing would be left
        if (bytes.size() >= n && std::memcmp(bytes.data(), r.signature, n) == 0) return true;
    }
    return false;
}

// Takes a string_view because the literals hold NULs: with the sv suffix their full length is
// kept, where a plain char pointer would end at the first one.
std::vector<uint8_t> Bytes(std::string_view text) { return std::vector<uint8_t>(text.begin(), text.end()); }

// Short files of well-known formats: enough of each that a reader of another format sees what
// it is; a handler must decline them whatever follows.
std::vector<Sample> BuiltIn() {
    std::vector<Sample> out;
    using namespace std::string_view_literals;
    // A 2x2 24-bit bitmap.
    std::vector<uint8_t> bmp = Bytes("BM\x46\0\0\0\0\0\0\0\x36\0\0\0\x28\0\0\0\2\0\0\0\2\0\0\0\1\0\x18\0"
                                     "\0\0\0\0\x10\0\0\0\x13\x0b\0\0\x13\x0b\0\0\0\0\0\0\0\0\0\0"sv);
    // Two rows of 6 bytes, each padded to 8, make 16 bytes of pels; with the 54 header bytes that
    // is 70, the 0x46 in the file header.
    bmp.resize(bmp.size() + 16, 0x7F);
    out.push_back({"bmp (made here)", bmp});
    out.push_back({"png signature and IHDR (made here)",
                   Bytes("\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR\0\0\0\2\0\0\0\2\x08\x02\0\0\0\xfd\xd4\x9a\x73"sv)});
    out.push_back({"gif header (made here)", Bytes("GIF89a\2\0\2\0\x80\0\0\0\0\0\xff\xff\xff,\0\0\0\0\2\0\2\0\0\2\2\x44\x01\0;"sv)});
    out.push_back({"jpeg start (made here)", Bytes("\xff\xd8\xff\xe0\0\x10JFIF\0\1\1\0\0\1\0\1\0\0\xff\xd9"sv)});
    out.push_back({"tiff header (made here)", Bytes("II*\0\x08\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0"sv)});
    out.push_back({"riff wave (made here)", Bytes("RIFF\x24\0\0\0WAVEfmt \x10\0\0\0\1\0\1\0\x44\xac\0\0"sv)});
    out.push_back({"ppm (made here)", Bytes("P6\n2 2\n255\n\1\2\3\4\5\6\7\x08\x09\x0a\x0b\x0c"sv)});
    out.push_back({"text (made here)", Bytes("This is plain text, no picture at all.\n"sv)});
    out.push_back({"zeros (made here)", std::vector<uint8_t>(64, 0)});
    // The fixed seed makes these bytes the same on every run, so a failure can be repeated.
    std::mt19937 random(20261231);
    for (size_t size : {17u, 300u, 4096u}) {
        std::vector<uint8_t> bytes(size);
        for (auto &b : bytes) b = static_cast<uint8_t>(random());
        out.push_back({"random bytes (" + std::to_string(size) + ")", bytes});
    }
    return out;
}

}  // namespace

std::vector<Sample> ForeignPictures(const std::string &library, const std::vector<HandlerInfo> &own,
                                    Report &report) {
    std::vector<Sample> out;
    // A built-in sample in a format the checked library handles is no foreign picture, so it is
    // left out.
    for (Sample &s : BuiltIn())
        if (!BeginsWithOwn(s.bytes, own)) out.push_back(std::move(s));
    // What the registered handlers of other libraries write.
    std::error_code ec;
    std::vector<Library> libs;
    std::vector<Handler> handlers;
    try {
        libs = pxl::libraries();
        handlers = pxl::handlers();
    } catch (const Error &) {
        return out;  // nothing registered, or the profile cannot be read
    }
    OwnedBitmap picture(MakePattern(24));
    if (!picture) return out;
    for (const Library &lib : libs) {
        if (lib.missing) continue;
        const auto file = FileOfKey(lib.path);
        // Compares the files and not their paths, so the checked library is skipped even when
        // registered through a link. An error in the comparison counts as a different file.
        if (!file || std::filesystem::equivalent(*file, library, ec)) continue;
        for (const Handler &h : handlers) {
            // A library's handlers have consecutive ids: a first id of 5 and a count of 3 cover 5,
            // 6 and 7.
            if (h.id < lib.firstHandlerId || h.id >= lib.firstHandlerId + lib.handlerCount) continue;
            if (!h.hasCap("save")) continue;
            report.Step("making a picture with " + h.name + " of " + lib.path);
            MemStream stream;
            if (!stream.ok() || PxlSaveImage(stream.get(), picture.get(), h.id, 0, 0) != NO_ERROR) continue;
            std::vector<uint8_t> bytes = stream.Contents();
            // Another library may write a format the checked one also reads; such output must not
            // be expected to be declined.
            if (bytes.empty() || BeginsWithOwn(bytes, own)) continue;
            // Handlers that write identical bytes add one sample, named after the first of them.
            const bool seen = std::any_of(out.begin(), out.end(), [&](const Sample &s) { return s.bytes == bytes; });
            if (!seen) out.push_back({h.name + " (saved by " + file->filename().string() + ")", bytes});
        }
    }
    return out;
}

}  // namespace pxl::tool::check
