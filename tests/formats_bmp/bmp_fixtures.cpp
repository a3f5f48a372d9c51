/*
 * Builds bitmap files in memory byte by byte, loads them through the handler library and compares
 * the resulting pels. A test packs its pel data with PackRows, EncodeRuns or EncodeHuffman, hands
 * it to BuildBmp as the layout's data, and may join several finished files with BuildArray. The
 * bytes then go through LoadBytes, or a file on disk through LoadFile, and both end in LoadStream,
 * which calls the shared library object of Lib(). Patch16 and Patch32 change a finished file in
 * place, so they come after BuildBmp.
 */
#include "bmp_fixtures.h"

#include "codec/huffman1d.h"

#include <cstring>

namespace bmptest {

using pxltest::Bitmap;
using pxltest::Pixels;
using pxltest::Stream;

// The static inside the function is constructed at the first call, so the library is not loaded
// during static initialisation, and the returned reference stays valid until the program ends.
const pxltest::HandlerLib &Lib() {
    static const pxltest::HandlerLib lib(pxltest::HandlerPath("pxlbmp.dll"));
    return lib;
}

void Put16(std::vector<uint8_t> &out, uint16_t v) {
    out.push_back(uint8_t(v));
    out.push_back(uint8_t(v >> 8));
}

void Put32(std::vector<uint8_t> &out, uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(uint8_t(v >> (8 * i)));
}

// Overwrites four bytes and leaves the length alone. at() throws std::out_of_range when the field
// would pass the end of the string.
void Patch32(std::string &bytes, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) bytes.at(at + i) = char(uint8_t(v >> (8 * i)));
}

void Patch16(std::string &bytes, size_t at, uint16_t v) {
    bytes.at(at) = char(uint8_t(v));
    bytes.at(at + 1) = char(uint8_t(v >> 8));
}

std::string BuildBmp(const BmpLayout &s) {
    std::vector<uint8_t> info;
    if (s.headerSize == 12) {
        Put32(info, 12);
        Put16(info, uint16_t(s.width));
        Put16(info, uint16_t(s.height));
        Put16(info, s.planes);
        Put16(info, s.bits);
    } else {
        std::vector<uint8_t> full;
        Put32(full, s.headerSize);
        Put32(full, uint32_t(s.width));
        Put32(full, uint32_t(s.height));
        Put16(full, s.planes);
        Put16(full, s.bits);
        Put32(full, s.compression);
        Put32(full, s.cbImage);
        Put32(full, 2835);
        Put32(full, 2835);
        Put32(full, s.colorsUsed);
        Put32(full, 0);
        full.insert(full.end(), s.extraHeader.begin(), s.extraHeader.end());
        // Padding to 128 bytes before the cut lets a long header be written without extraHeader.
        // headerSize may not exceed the larger of 128 and 40 plus the extra bytes, since the next
        // line copies that many. A headerSize of 16 keeps the fields up to the bit count and drops
        // the rest.
        full.resize(std::max<size_t>(full.size(), 128), 0);
        info.assign(full.begin(), full.begin() + s.headerSize);
    }
    for (uint32_t m : s.masksAfter) Put32(info, m);
    for (const RGB2 &c : s.palette) {
        info.push_back(c.bBlue);
        info.push_back(c.bGreen);
        info.push_back(c.bRed);
        if (s.headerSize != 12) info.push_back(c.fcOptions);
    }
    info.insert(info.end(), s.gap, 0x5A);
    // Without an override the offset is the 14-byte file header plus everything in info: a 12-byte
    // header with two palette triples gives 14 + 12 + 6 = 32. An override changes this field
    // alone; the data stays where it is.
    const uint32_t offBits = s.offBitsOverride.value_or(uint32_t(14 + info.size()));
    std::vector<uint8_t> file;
    Put16(file, 0x4D42);
    Put32(file, uint32_t(14 + info.size() + s.data.size()));
    Put32(file, 0);
    Put32(file, offBits);
    file.insert(file.end(), info.begin(), info.end());
    std::string out(file.begin(), file.end());
    return out + s.data;
}

std::string PackRows(uint32_t width, uint32_t height, uint32_t bits,
                     const std::function<uint32_t(uint32_t, uint32_t)> &pel, bool topDown) {
    // Rounds the row up to whole 32-bit words: 5 pels of 24 bits are 120 bits, (120 + 31) / 32 = 4
    // words, so 16 bytes.
    const size_t stride = ((size_t(width) * bits + 31) / 32) * 4;
    std::string out(stride * height, '\0');
    for (uint32_t row = 0; row < height; ++row) {
        const uint32_t y = topDown ? row : height - 1 - row;  // picture row stored at `row`
        auto *p = reinterpret_cast<uint8_t *>(&out[size_t(row) * stride]);
        for (uint32_t x = 0; x < width; ++x) {
            const uint32_t v = pel(x, y);
            switch (bits) {
            // The sub-byte cases OR their bits in, which works because the string starts zeroed.
            // The leftmost pel takes the highest bits of its byte.
            case 1: p[x / 8] |= uint8_t((v & 1) << (7 - x % 8)); break;
            case 2: p[x / 4] |= uint8_t((v & 3) << (6 - 2 * (x % 4))); break;
            case 4: p[x / 2] |= uint8_t((v & 15) << (x % 2 ? 0 : 4)); break;
            case 8: p[x] = uint8_t(v); break;
            case 16: p[2 * x] = uint8_t(v), p[2 * x + 1] = uint8_t(v >> 8); break;
            case 24: p[3 * x] = uint8_t(v), p[3 * x + 1] = uint8_t(v >> 8), p[3 * x + 2] = uint8_t(v >> 16); break;
            case 32: for (int i = 0; i < 4; ++i) p[4 * x + i] = uint8_t(v >> (8 * i)); break;
            }
        }
    }
    return out;
}

// Two passes are needed because an array header holds the position of the next one. Files of 100
// and 60 bytes start at 0 and 114; the first header points to 114 and the last holds 0 to end the
// chain. Files must have at least 14 bytes, as the offset at byte 10 is read from them.
std::string BuildArray(const std::vector<std::string> &files) {
    std::string out;
    std::vector<size_t> starts;
    size_t pos = 0;
    for (const std::string &f : files) {
        starts.push_back(pos);
        pos += 14 + f.size();
    }
    for (size_t i = 0; i < files.size(); ++i) {
        std::vector<uint8_t> head;
        Put16(head, 0x4142);
        Put32(head, 14 + 14 + 12);
        Put32(head, i + 1 < files.size() ? uint32_t(starts[i + 1]) : 0);
        Put16(head, 0);
        Put16(head, 0);
        std::string file = files[i];
        uint32_t off = 0;
        std::memcpy(&off, file.data() + 10, 4);
        // A lone file counts its data offset from its own start, an array entry from the start of
        // the array. An offset of 54 in the file whose array header is at 114 becomes 54 + 114 +
        // 14 = 182.
        Patch32(file, 10, off + uint32_t(starts[i] + 14));
        out.append(head.begin(), head.end());
        out += file;
    }
    return out;
}

std::string EncodeRuns(uint32_t width, uint32_t height, uint32_t bits,
                       const std::function<uint32_t(uint32_t, uint32_t)> &pel) {
    std::string out;
    auto put = [&](uint32_t b) { out.push_back(char(uint8_t(b))); };
    for (uint32_t row = 0; row < height; ++row) {
        const uint32_t y = height - 1 - row;
        uint32_t x = 0;
        while (x < width) {
            const uint32_t v = pel(x, y);
            // The count is one byte, so a run stops at 255: 300 equal pels become runs of 255 and
            // 45.
            uint32_t n = 1;
            while (x + n < width && n < 255 && pel(x + n, y) == v) ++n;
            put(n);
            if (bits == 24) {
                put(v), put(v >> 8), put(v >> 16);
            } else {
                // A 4-bit run alternates between the two halves of its byte, so the value goes
                // into both: 5 becomes 0x55.
                put(bits == 4 ? (v & 15) << 4 | (v & 15) : v);
            }
            x += n;
        }
        // The end-of-line code stands between rows; after the last row the end-of-bitmap code
        // takes its place.
        if (row + 1 < height) put(0), put(0);
    }
    put(0), put(1);
    return out;
}

namespace {
// Collects codes highest bit first and emits a byte whenever eight bits are gathered. Finish adds
// zero bits up to the next byte boundary, and adds none if the output already ends on one.
class BitWriter {
public:
    void Put(uint16_t code, uint8_t bits) {
        for (int i = bits - 1; i >= 0; --i) {
            acc_ = uint8_t(acc_ << 1 | ((code >> i) & 1));
            if (++n_ == 8) out_.push_back(char(acc_)), acc_ = 0, n_ = 0;
        }
    }
    std::string Finish() {
        while (n_ != 0) Put(0, 1);
        return out_;
    }

private:
    std::string out_;
    uint8_t acc_ = 0;
    int n_ = 0;
};

// Writes a make-up code for the whole multiples of 64 and then a terminating code for the rest,
// even when the rest is 0. A run of 200 takes make-up entry 200 / 64 - 1 = 2, worth 192, then
// terminating code 8. One make-up code is written per run, so run / 64 - 1 must lie inside the
// table.
void PutRun(BitWriter &w, uint32_t run, bool black) {
    namespace h = pxl::codec::huffman1d;
    if (run >= 64) {
        const auto &m = (black ? h::BlackMakeUp() : h::WhiteMakeUp())[run / 64 - 1];
        w.Put(m.code, m.bits);
        run %= 64;
    }
    const auto &t = (black ? h::BlackTerminating() : h::WhiteTerminating())[run];
    w.Put(t.code, t.bits);
}
}  // namespace

std::string EncodeHuffman(uint32_t width, uint32_t height,
                          const std::function<uint32_t(uint32_t, uint32_t)> &black) {
    using pxl::codec::huffman1d::kEol;
    BitWriter w;
    for (uint32_t row = 0; row < height; ++row) {
        const uint32_t y = height - 1 - row;
        w.Put(kEol.code, kEol.bits);
        bool colour = false;  // rows start white
        uint32_t x = 0;
        while (x < width) {
            // A row whose first pel is black gives n = 0 here, and the zero-length white run is
            // written, because the colours must alternate starting from white.
            uint32_t n = 0;
            while (x + n < width && (black(x + n, y) != 0) == colour) ++n;
            PutRun(w, n, colour);
            x += n;
            colour = !colour;
        }
    }
    // Six end-of-line codes in a row close the data. Rows are not aligned to bytes; Finish pads
    // the very end.
    for (int i = 0; i < 6; ++i) w.Put(kEol.code, kEol.bits);
    return w.Finish();
}

std::vector<RGB2> Palette(uint32_t n) {
    std::vector<RGB2> p(n);
    // Blue equals the index, which keeps entries distinct up to 256 of them. Entry 10 is blue 10,
    // green 73, red 245.
    for (uint32_t i = 0; i < n; ++i)
        p[i] = RGB2{uint8_t(i), uint8_t((i * 7 + 3) & 255), uint8_t(255 - i), 0};
    return p;
}

namespace {
// A load that succeeds but whose pels cannot be read back gets the code 0xFFFFFFFF, so a caller
// that checks rc alone notices both kinds of failure.
Loaded LoadStream(const Stream &s, USHORT p1, USHORT p2, bool readPixels) {
    Loaded out;
    out.rc = Lib().Load(s.get(), out.bitmap.out(), p1, p2);
    if (out.rc == NO_ERROR && readPixels && !pxltest::ReadPixels(out.bitmap.get(), &out.pixels))
        out.rc = 0xFFFFFFFF;
    return out;
}
}  // namespace

Loaded LoadBytes(const std::string &bytes, USHORT p1, USHORT p2, bool readPixels) {
    const Stream s = Stream::Memory(bytes);
    return LoadStream(s, p1, p2, readPixels);
}

Loaded LoadFile(const std::filesystem::path &path, USHORT p1, USHORT p2) {
    const Stream s = Stream::File(path);
    return LoadStream(s, p1, p2, true);
}

::testing::AssertionResult SamePixels(const Pixels &a, const Pixels &b, bool compareAlpha) {
    if (a.width != b.width || a.height != b.height)
        return ::testing::AssertionFailure() << "size " << a.width << "x" << a.height << " vs "
                                             << b.width << "x" << b.height;
    for (uint32_t y = 0; y < a.height; ++y)
        for (uint32_t x = 0; x < a.width; ++x) {
            const uint8_t *p = a.At(x, y), *q = b.At(x, y);
            // Bytes 0 to 2 are blue, green and red, byte 3 is alpha. Without compareAlpha the
            // alpha bytes may differ, though the message still prints them.
            if (p[0] != q[0] || p[1] != q[1] || p[2] != q[2] || (compareAlpha && p[3] != q[3]))
                return ::testing::AssertionFailure()
                       << "pel (" << x << "," << y << ") BGRA " << int(p[0]) << "," << int(p[1])
                       << "," << int(p[2]) << "," << int(p[3]) << " vs " << int(q[0]) << ","
                       << int(q[1]) << "," << int(q[2]) << "," << int(q[3]);
        }
    return ::testing::AssertionSuccess();
}

}  // namespace bmptest
