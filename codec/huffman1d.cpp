/*
 * Decodes a 1-bit picture stored as alternating white and black runs in the modified Huffman codes
 * known from fax. The code lists are expanded once into two lookup tables, one per colour.
 * DecodeHuffman1D checks and clears the output, then for each code BitReader supplies the next 13
 * bits, the table gives run and code length, and SetBits writes the run if it is black. Reading
 * only moves forward, and the first error ends the decoding with the pels written so far left in
 * place.
 */
#include "codec/huffman1d.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace pxl::codec {
namespace huffman1d {
namespace {

// A code written as its bits, for a table that can be read against the code lists.
constexpr Code C(uint16_t run, const char *bits) {
    uint8_t n = 0;
    uint16_t v = 0;
    while (bits[n] != '\0') {
        v = uint16_t(v << 1 | (bits[n] - '0'));
        ++n;
    }
    return {run, n, v};
}

// Runs 0 to 63. A code of this kind ends every run, and run 0 lets a row begin with black, since
// rows start out white.
constexpr Code kWhiteTerm[] = {
    C(0, "00110101"), C(1, "000111"),   C(2, "0111"),     C(3, "1000"),     C(4, "1011"),
    C(5, "1100"),     C(6, "1110"),     C(7, "1111"),     C(8, "10011"),    C(9, "10100"),
    C(10, "00111"),   C(11, "01000"),   C(12, "001000"),  C(13, "000011"),  C(14, "110100"),
    C(15, "110101"),  C(16, "101010"),  C(17, "101011"),  C(18, "0100111"), C(19, "0001100"),
    C(20, "0001000"), C(21, "0010111"), C(22, "0000011"), C(23, "0000100"), C(24, "0101000"),
    C(25, "0101011"), C(26, "0010011"), C(27, "0100100"), C(28, "0011000"), C(29, "00000010"),
    C(30, "00000011"), C(31, "00011010"), C(32, "00011011"), C(33, "00010010"),
    C(34, "00010011"), C(35, "00010100"), C(36, "00010101"), C(37, "00010110"),
    C(38, "00010111"), C(39, "00101000"), C(40, "00101001"), C(41, "00101010"),
    C(42, "00101011"), C(43, "00101100"), C(44, "00101101"), C(45, "00000100"),
    C(46, "00000101"), C(47, "00001010"), C(48, "00001011"), C(49, "01010010"),
    C(50, "01010011"), C(51, "01010100"), C(52, "01010101"), C(53, "00100100"),
    C(54, "00100101"), C(55, "01011000"), C(56, "01011001"), C(57, "01011010"),
    C(58, "01011011"), C(59, "01001010"), C(60, "01001011"), C(61, "00110010"),
    C(62, "00110011"), C(63, "00110100"),
};

constexpr Code kBlackTerm[] = {
    C(0, "0000110111"),    C(1, "010"),           C(2, "11"),            C(3, "10"),
    C(4, "011"),           C(5, "0011"),          C(6, "0010"),          C(7, "00011"),
    C(8, "000101"),        C(9, "000100"),        C(10, "0000100"),      C(11, "0000101"),
    C(12, "0000111"),      C(13, "00000100"),     C(14, "00000111"),     C(15, "000011000"),
    C(16, "0000010111"),   C(17, "0000011000"),   C(18, "0000001000"),   C(19, "00001100111"),
    C(20, "00001101000"),  C(21, "00001101100"),  C(22, "00000110111"),  C(23, "00000101000"),
    C(24, "00000010111"),  C(25, "00000011000"),  C(26, "000011001010"), C(27, "000011001011"),
    C(28, "000011001100"), C(29, "000011001101"), C(30, "000001101000"), C(31, "000001101001"),
    C(32, "000001101010"), C(33, "000001101011"), C(34, "000011010010"), C(35, "000011010011"),
    C(36, "000011010100"), C(37, "000011010101"), C(38, "000011010110"), C(39, "000011010111"),
    C(40, "000001101100"), C(41, "000001101101"), C(42, "000011011010"), C(43, "000011011011"),
    C(44, "000001010100"), C(45, "000001010101"), C(46, "000001010110"), C(47, "000001010111"),
    C(48, "000001100100"), C(49, "000001100101"), C(50, "000001010010"), C(51, "000001010011"),
    C(52, "000000100100"), C(53, "000000110111"), C(54, "000000111000"), C(55, "000000100111"),
    C(56, "000000101000"), C(57, "000001011000"), C(58, "000001011001"), C(59, "000000101011"),
    C(60, "000000101100"), C(61, "000001011010"), C(62, "000001100110"), C(63, "000001100111"),
};

// Multiples of 64, to be followed by a terminating code: a white run of 200 is 192 (010111) and
// then 8 (10011). A run of exactly 64 still needs the code for run 0 after it.
constexpr Code kWhiteMakeUp[] = {
    C(64, "11011"),       C(128, "10010"),      C(192, "010111"),     C(256, "0110111"),
    C(320, "00110110"),   C(384, "00110111"),   C(448, "01100100"),   C(512, "01100101"),
    C(576, "01101000"),   C(640, "01100111"),   C(704, "011001100"),  C(768, "011001101"),
    C(832, "011010010"),  C(896, "011010011"),  C(960, "011010100"),  C(1024, "011010101"),
    C(1088, "011010110"), C(1152, "011010111"), C(1216, "011011000"), C(1280, "011011001"),
    C(1344, "011011010"), C(1408, "011011011"), C(1472, "010011000"), C(1536, "010011001"),
    C(1600, "010011010"), C(1664, "011000"),    C(1728, "010011011"),
};

constexpr Code kBlackMakeUp[] = {
    C(64, "0000001111"),      C(128, "000011001000"),   C(192, "000011001001"),
    C(256, "000001011011"),   C(320, "000000110011"),   C(384, "000000110100"),
    C(448, "000000110101"),   C(512, "0000001101100"),  C(576, "0000001101101"),
    C(640, "0000001001010"),  C(704, "0000001001011"),  C(768, "0000001001100"),
    C(832, "0000001001101"),  C(896, "0000001110010"),  C(960, "0000001110011"),
    C(1024, "0000001110100"), C(1088, "0000001110101"), C(1152, "0000001110110"),
    C(1216, "0000001110111"), C(1280, "0000001010010"), C(1344, "0000001010011"),
    C(1408, "0000001010100"), C(1472, "0000001010101"), C(1536, "0000001011010"),
    C(1600, "0000001011011"), C(1664, "0000001100100"), C(1728, "0000001100101"),
};

// These go into both colour tables, so none of them may be a prefix of a white or black code, or
// have one as its prefix.
constexpr Code kExtendedMakeUp[] = {
    C(1792, "00000001000"),  C(1856, "00000001100"),  C(1920, "00000001101"),
    C(1984, "000000010010"), C(2048, "000000010011"), C(2112, "000000010100"),
    C(2176, "000000010101"), C(2240, "000000010110"), C(2304, "000000010111"),
    C(2368, "000000011100"), C(2432, "000000011101"), C(2496, "000000011110"),
    C(2560, "000000011111"),
};

}  // namespace

std::span<const Code> WhiteTerminating() { return kWhiteTerm; }
std::span<const Code> BlackTerminating() { return kBlackTerm; }
std::span<const Code> WhiteMakeUp() { return kWhiteMakeUp; }
std::span<const Code> BlackMakeUp() { return kBlackMakeUp; }
std::span<const Code> ExtendedMakeUp() { return kExtendedMakeUp; }

}  // namespace huffman1d

namespace {

using huffman1d::Code;

constexpr unsigned kPeekBits = 13;  // the longest code

// kInvalid comes first and is the default of Entry, so a slot that Fill never reaches rejects its
// bits.
enum class EntryKind : uint8_t { kInvalid, kTerminating, kMakeUp };

struct Entry {
    EntryKind kind = EntryKind::kInvalid;
    uint8_t bits = 0;
    uint16_t run = 0;
};

// Direct lookup by the next 13 bits, one table per colour. EOL is recognised before the lookup
// (by its leading zeros), so it has no entry here.
struct Tables {
    std::array<Entry, 1u << kPeekBits> white, black;

    static void Fill(std::array<Entry, 1u << kPeekBits> &t, std::span<const Code> codes,
                     EntryKind kind) {
        for (const Code &c : codes) {
            // A code shorter than 13 bits owns every slot that starts with it, whatever bits
            // follow. White run 2 (0111) has shift 9 and first 7 << 9 = 3584, so it fills the 512
            // slots 3584 to 4095. No code is the prefix of another in its table, so no slot is
            // written twice.
            const unsigned shift = kPeekBits - c.bits;
            const unsigned first = unsigned(c.code) << shift;
            for (unsigned s = 0; s < (1u << shift); ++s) t[first | s] = {kind, c.bits, c.run};
        }
    }

    Tables() {
        Fill(white, huffman1d::WhiteTerminating(), EntryKind::kTerminating);
        Fill(white, huffman1d::WhiteMakeUp(), EntryKind::kMakeUp);
        Fill(white, huffman1d::ExtendedMakeUp(), EntryKind::kMakeUp);
        Fill(black, huffman1d::BlackTerminating(), EntryKind::kTerminating);
        Fill(black, huffman1d::BlackMakeUp(), EntryKind::kMakeUp);
        Fill(black, huffman1d::ExtendedMakeUp(), EntryKind::kMakeUp);
    }
};

const Tables &GetTables() {
    // Built on the first call and only read afterwards; the language makes this initialisation
    // safe when several threads arrive at once.
    static const Tables tables;
    return tables;
}

class BitReader {
public:
    explicit BitReader(std::span<const uint8_t> in) : in_(in), size_(in.size() * 8) {}

    size_t Remaining() const { return size_ - pos_; }
    size_t Position() const { return pos_; }
    // Does not check the end. The caller compares with Remaining() first, or that subtraction
    // would wrap.
    void Skip(size_t bits) { pos_ += bits; }

    // The next 13 bits, zeros past the end.
    unsigned Peek13() const {
        const size_t byte = pos_ >> 3;
        uint32_t v = 0;
        // Three bytes always suffice: at most 7 bits of the first are already used, and 7 + 13 =
        // 20 of 24. At bit offset 5 the shift is 24 - 13 - 5 = 6.
        for (size_t i = 0; i < 3; ++i)
            v = v << 8 | (byte + i < in_.size() ? in_[byte + i] : 0u);
        return (v >> (24 - kPeekBits - (pos_ & 7))) & ((1u << kPeekBits) - 1);
    }

    // Skips 0 bits; returns how many were skipped, stopping at the end of the data.
    size_t SkipZeros() {
        const size_t start = pos_;
        while (pos_ < size_ && !Bit(pos_)) ++pos_;
        return pos_ - start;
    }

private:
    bool Bit(size_t p) const { return (in_[p >> 3] >> (7 - (p & 7))) & 1; }

    std::span<const uint8_t> in_;
    size_t size_;
    size_t pos_ = 0;
};

// Sets bits x .. x + n - 1 of a 1-bit row (most significant bit first) to 1.
void SetBits(uint8_t *row, uint32_t x, uint32_t n) {
    while (n > 0 && (x & 7) != 0) {
        row[x >> 3] |= uint8_t(0x80u >> (x & 7));
        ++x;
        --n;
    }
    if (n >= 8) {
        std::memset(row + (x >> 3), 0xFF, n / 8);
        x += n / 8 * 8;
        n %= 8;
    }
    while (n > 0) {
        row[x >> 3] |= uint8_t(0x80u >> (x & 7));
        ++x;
        --n;
    }
}

}  // namespace

DecodeResult DecodeHuffman1D(std::span<const uint8_t> in, const PelRows &out) {
    const uint32_t w = out.width, h = out.height;
    if (!detail::RowsFit(w, h, out.stride, out.pels.size(), 1)) return {Status::kBadArgument, 0};
    // White runs are never written, so their pels get their 0 here.
    detail::ClearRows(out);

    const Tables &tables = GetTables();
    BitReader br(in);
    // Counts a partly read byte as used: bit position 17 gives 3 bytes.
    auto result = [&](Status s) { return DecodeResult{s, (br.Position() + 7) / 8}; };

    // Every code consumes at least two bits, so the loops end within the data's bit count.
    for (uint32_t y = 0; y < h; ++y) {
        uint8_t *row = out.pels.data() + size_t(y) * out.stride;
        uint32_t x = 0;
        // The colour is not stored in the data; it restarts at white here and flips after each
        // run. The next row follows at the very next bit, without byte alignment.
        bool white = true;
        while (x < w) {
            uint64_t run = 0;
            bool madeUp = false;
            // Gathers one run: any number of make-up codes add to it until a terminating code
            // breaks the loop.
            for (;;) {
                if (br.Remaining() == 0) return result(Status::kTruncated);
                const unsigned peek = br.Peek13();
                if ((peek >> (kPeekBits - 11)) == 0) {  // eleven zeros: an EOL, or the end
                    const size_t zeros = br.SkipZeros();
                    // The zeros Peek13 supplies past the end can look like an EOL, so zeros that
                    // reach the end of the data count as truncation.
                    if (br.Remaining() == 0) return result(Status::kTruncated);
                    if (zeros < 11) return result(Status::kUnknownCode);
                    // Steps over the 1 that ends the EOL. Extra zeros before it are accepted as
                    // fill.
                    br.Skip(1);
                    // Holds only while no code of the row has been read. After a white run of 0, x
                    // is still 0 but white is false, so an EOL there is an error.
                    if (x == 0 && white && !madeUp) continue;  // EOL before a row
                    return result(Status::kShortRow);
                }
                const Entry &e = (white ? tables.white : tables.black)[peek];
                if (e.kind == EntryKind::kInvalid) return result(Status::kUnknownCode);
                // A match may rest on zeros past the end: a lone last bit 1 peeks as 1000...,
                // white run 3 with 4 bits, though 1 remains.
                if (e.bits > br.Remaining()) return result(Status::kTruncated);
                br.Skip(e.bits);
                run += e.run;
                // Checked after every code, so x never exceeds w, w - x cannot wrap, and SetBits
                // stays inside the row.
                if (run > w - x) return result(Status::kRunPastRow);
                if (e.kind == EntryKind::kTerminating) break;
                madeUp = true;
            }
            if (!white) SetBits(row, x, uint32_t(run));
            x += uint32_t(run);
            white = !white;
        }
    }
    // Data after the last row, such as a closing EOL, is neither read nor counted.
    return result(Status::kOk);
}

}  // namespace pxl::codec
