// Modified Huffman 1D: the code tables, hand-made streams with known pictures, malformed ones.
#include "codec/huffman1d.h"

#include "canvas.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

using namespace pxl::codec;
using codectest::Canvas;

namespace {

// Bytes from a string of '0' and '1' (spaces ignored), most significant bit first, the last
// byte filled with 0 bits.
std::vector<uint8_t> Bits(const std::string &text) {
    // The string need not fill whole bytes: W4, "1011 ", becomes the single byte 0xB0.
    std::vector<uint8_t> out;
    int n = 0;
    for (char c : text) {
        if (c == ' ') continue;
        // Every eighth counted bit opens a new zero byte, so only '1' characters have to be
        // written and the tail of the last byte is already 0. Spaces are skipped before this point
        // and do not advance n.
        if (n % 8 == 0) out.push_back(0);
        if (c == '1') out.back() |= uint8_t(0x80 >> (n % 8));
        ++n;
    }
    return out;
}

// Codes used below, by name, as their bits.
const std::string EOL = "000000000001 ";
// The trailing space in each string keeps joined codes apart for a reader; Bits drops it. kCases
// is built from these strings during static initialisation, which runs in order of definition
// within one file, so they must stay above it.
const std::string W0 = "00110101 ", W1 = "000111 ", W2 = "0111 ", W3 = "1000 ", W4 = "1011 ",
                  W8 = "10011 ", W36 = "00010101 ", W64 = "11011 ";
const std::string B2 = "11 ", B3 = "10 ", B4 = "011 ", B6 = "0010 ", B8 = "000101 ",
                  B64 = "0000001111 ";
// One code serves both colours; the colour comes from the position in the row, as the two
// extended_make_up cases show.
const std::string X1792 = "00000001000 ";

// One stream with the outcome it must give. For a faulty stream, rows holds the partial picture
// left behind, with undecoded pels expected as 0.
struct Case {
    std::string name;
    uint32_t width, height;
    std::string stream;
    Status status;
    std::vector<std::string> rows;  // bottom row first, '1' for a black pel; empty: not checked
};

std::string Repeat(char c, size_t n) { return std::string(n, c); }

// Runs alternate from white in every row, so a row that begins black needs W0 first. A make-up
// code adds to the terminating code after it: W64 + W36 gives 100 pels. A row ends when its runs
// reach the width, with or without an EOL. In runs_past_row, 2 + 3 pels exceed the width 4, and
// the refused black run must leave no pel behind.
const std::vector<Case> kCases = {
    {"white_row", 8, 1, W8, Status::kOk, {"00000000"}},
    {"black_row_after_empty_white", 8, 1, W0 + B8, Status::kOk, {"11111111"}},
    {"mixed_runs", 8, 1, W2 + B3 + W3, Status::kOk, {"00111000"}},
    {"eol_before_each_row", 4, 2, EOL + W4 + EOL + W1 + B3, Status::kOk, {"0000", "0111"}},
    {"eol_with_fill_bits", 4, 1, "000" + EOL + W4, Status::kOk, {"0000"}},
    {"rows_without_eol", 3, 2, W3 + W1 + B2, Status::kOk, {"000", "011"}},
    {"row_ending_black", 2, 2, W0 + B2 + W2, Status::kOk, {"11", "00"}},
    {"trailing_return_to_control", 4, 1, W4 + EOL + EOL + EOL + EOL + EOL + EOL, Status::kOk,
     {"0000"}},
    {"white_make_up", 100, 1, W64 + W36, Status::kOk, {Repeat('0', 100)}},
    {"white_make_up_then_black", 70, 1, W64 + W2 + B4, Status::kOk,
     {Repeat('0', 66) + "1111"}},
    {"black_make_up", 70, 1, W0 + B64 + B6, Status::kOk, {Repeat('1', 70)}},
    {"extended_make_up_white", 1800, 1, X1792 + W8, Status::kOk, {Repeat('0', 1800)}},
    {"extended_make_up_black", 1800, 1, W0 + X1792 + B8, Status::kOk, {Repeat('1', 1800)}},

    {"unknown_code", 8, 1, "000000001 0000", Status::kUnknownCode, {"00000000"}},
    {"unknown_code_second_row", 4, 2, W4 + "000000001", Status::kUnknownCode,
     {"0000", "0000"}},
    {"runs_past_row", 4, 1, W2 + B3, Status::kRunPastRow, {"0000"}},
    {"make_up_past_row", 60, 1, W64 + W0, Status::kRunPastRow, {}},
    {"eol_inside_row", 4, 1, W2 + EOL + W2, Status::kShortRow, {"0000"}},
    {"eol_after_make_up", 70, 1, W64 + EOL, Status::kShortRow, {}},
    {"missing_row", 8, 2, W0 + B8, Status::kTruncated, {"11111111", "00000000"}},
    {"code_cut_short", 8, 1, W0 + "00001101", Status::kTruncated, {"00000000"}},
    {"only_eols", 8, 1, EOL + EOL, Status::kTruncated, {"00000000"}},
    {"empty", 8, 1, "", Status::kTruncated, {"00000000"}},
};

// GoogleTest calls this to show the parameter of a failing test; without it the struct would be
// printed as raw bytes.
void PrintTo(const Case &c, std::ostream *os) { *os << c.name; }

class Huffman1DDecode : public ::testing::TestWithParam<Case> {};

TEST_P(Huffman1DDecode, GivesPictureAndStatus) {
    const Case &c = GetParam();
    Canvas canvas(c.width, c.height, 1);
    const std::vector<uint8_t> in = Bits(c.stream);
    const DecodeResult r = DecodeHuffman1D(in, canvas.Rows());
    EXPECT_EQ(r.status, c.status) << StatusText(r.status);
    // Only an upper bound is checked, because the last byte may hold fill bits and some streams
    // stop at a fault.
    EXPECT_LE(r.consumed, in.size());
    EXPECT_TRUE(canvas.GuardsIntact());
    // The loop follows the expected rows, not the height, so a case with an empty list checks only
    // status, consumed bytes and guards.
    for (size_t y = 0; y < c.rows.size(); ++y) {
        std::string got;
        for (uint32_t x = 0; x < c.width; ++x) got += char('0' + canvas.Pel(uint32_t(y), x, 1));
        EXPECT_EQ(got, c.rows[y]) << "row " << y;
    }
}

// The case name becomes the end of the test's name, so names must be unique and use only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Streams, Huffman1DDecode, ::testing::ValuesIn(kCases),
                         [](const auto &p) { return p.param.name; });

// The tables as transcribed: every run has one code, and within one colour (terminating,
// make-up, extended make-up and EOL together) no code is the prefix of another, so the
// decoding is unambiguous. A mistyped bit almost always breaks one of these.
TEST(Huffman1DTables, AreCompleteAndPrefixFree) {
    using namespace huffman1d;
    // A failed ASSERT returns from this lambda only, so the other colour is still checked.
    auto check = [](const char *colour, std::span<const Code> term, std::span<const Code> makeUp) {
        SCOPED_TRACE(colour);
        ASSERT_EQ(term.size(), 64u);
        // The index must equal the run, because the test below looks up codes by position: entry n
        // for a terminating run, entry n / 64 - 1 for a make-up run.
        for (size_t i = 0; i < term.size(); ++i) EXPECT_EQ(term[i].run, i);
        ASSERT_EQ(makeUp.size(), 27u);
        for (size_t i = 0; i < makeUp.size(); ++i) EXPECT_EQ(makeUp[i].run, 64 * (i + 1));
        const auto ext = ExtendedMakeUp();
        ASSERT_EQ(ext.size(), 13u);
        for (size_t i = 0; i < ext.size(); ++i) EXPECT_EQ(ext[i].run, 1792 + 64 * i);

        std::vector<Code> all(term.begin(), term.end());
        all.insert(all.end(), makeUp.begin(), makeUp.end());
        all.insert(all.end(), ext.begin(), ext.end());
        all.push_back(kEol);
        // Kraft sum: a code of n bits takes 2^-n of the code space, so a 2-bit code takes 0.25. A
        // prefix-free set cannot take more than 1.
        double kraft = 0;
        for (size_t i = 0; i < all.size(); ++i) {
            ASSERT_GE(all[i].bits, 2);
            ASSERT_LE(all[i].bits, 13);
            ASSERT_LT(all[i].code, 1u << all[i].bits);
            kraft += 1.0 / double(1u << all[i].bits);
            for (size_t j = 0; j < all.size(); ++j) {
                // Only codes at least as long as code i can begin with it. Equal lengths are
                // compared too, which also catches duplicates.
                if (i == j || all[i].bits > all[j].bits) continue;
                const unsigned prefix = all[j].code >> (all[j].bits - all[i].bits);
                EXPECT_NE(prefix, all[i].code)
                    << "code of run " << all[i].run << " is a prefix of run " << all[j].run;
            }
        }
        EXPECT_LE(kraft, 1.0);
    };
    check("white", WhiteTerminating(), WhiteMakeUp());
    check("black", BlackTerminating(), BlackMakeUp());
}

// Every terminating and make-up code decodes to its run: a row per code, the run in the
// code's colour, the rest of the row in the other colour.
TEST(Huffman1DTables, EveryCodeDecodesToItsRun) {
    using namespace huffman1d;
    // Writes exactly c.bits digits, so leading zeros, which are part of the code, are kept.
    auto bitsOf = [](const Code &c) {
        std::string s;
        for (int i = c.bits - 1; i >= 0; --i) s += char('0' + ((c.code >> i) & 1));
        return s + " ";
    };
    const Code &w0 = WhiteTerminating()[0];
    const Code &b0 = BlackTerminating()[0];
    constexpr uint32_t kWidth = 2600;
    // The black pels are the half-open range from blackFrom to blackTo; equal values mean an
    // all-white row.
    auto check = [&](const std::string &stream, uint32_t blackFrom, uint32_t blackTo,
                     uint16_t run) {
        Canvas canvas(kWidth, 1, 1);
        const std::vector<uint8_t> in = Bits(stream);
        ASSERT_EQ(DecodeHuffman1D(in, canvas.Rows()).status, Status::kOk) << "run " << run;
        for (uint32_t x = 0; x < kWidth; ++x)
            ASSERT_EQ(canvas.Pel(0, x, 1), x >= blackFrom && x < blackTo ? 1u : 0u)
                << "run " << run << " x " << x;
    };
    // White run r, then black for the rest of the row (as make-up codes + terminating).
    auto blackRest = [&](uint32_t n) {
        std::string s;
        const auto ext = ExtendedMakeUp();
        while (n >= 1792) {
            // Picks the largest extended code that fits: for n = 2599, n / 64 is 40, the index is
            // 12 and its run 2560, leaving 39 for a terminating code. The cap at 40 keeps the
            // index inside the 13 entries.
            const uint32_t k = std::min<uint32_t>(n / 64, 40) - 28;  // extended index
            s += bitsOf(ext[k]);
            n -= ext[k].run;
        }
        if (n >= 64) {
            s += bitsOf(BlackMakeUp()[n / 64 - 1]);
            n %= 64;
        }
        return s + bitsOf(BlackTerminating()[n]);
    };
    for (const Code &c : WhiteTerminating()) check(bitsOf(c) + blackRest(kWidth - c.run), c.run, kWidth, c.run);
    // A make-up code does not finish a run, so the zero-length terminating code closes it before
    // the colour changes.
    for (const Code &c : WhiteMakeUp())
        check(bitsOf(c) + bitsOf(w0) + blackRest(kWidth - c.run), c.run, kWidth, c.run);
    // Black run r after an empty white run, then white for the rest.
    auto whiteRest = [&](uint32_t n) {
        std::string s;
        // One subtraction is enough: n is at most 2600, which leaves 808, then make-up 768 and
        // terminating 40.
        if (n >= 1792) {
            s += bitsOf(ExtendedMakeUp()[0]);
            n -= 1792;
        }
        if (n >= 64) {
            s += bitsOf(WhiteMakeUp()[n / 64 - 1]);
            n %= 64;
        }
        return s + bitsOf(WhiteTerminating()[n]);
    };
    for (const Code &c : BlackTerminating())
        check(bitsOf(w0) + bitsOf(c) + whiteRest(kWidth - c.run), 0, c.run, c.run);
    for (const Code &c : BlackMakeUp())
        check(bitsOf(w0) + bitsOf(c) + bitsOf(b0) + whiteRest(kWidth - c.run), 0, c.run, c.run);
}

// A plain TEST, so it runs once and does not use the parameterised fixture. The fixed seed makes a
// failing round repeatable.
TEST(Huffman1DDecode, ArbitraryBytesStayInsideAndEnd) {
    codectest::Lcg rng(777);
    std::map<Status, int> seen;
    for (int round = 0; round < 3000; ++round) {
        const uint32_t w = 1 + rng.Next() % 90, h = 1 + rng.Next() % 12;
        std::vector<uint8_t> in(rng.Next() % 120);
        for (auto &b : in) b = uint8_t(rng.Next());
        Canvas canvas(w, h, 1);
        const DecodeResult r = DecodeHuffman1D(in, canvas.Rows());
        // The canvas is always a valid output, so any status but this one is acceptable for random
        // input.
        ASSERT_NE(r.status, Status::kBadArgument);
        ASSERT_LE(r.consumed, in.size());
        ASSERT_TRUE(canvas.GuardsIntact()) << "round " << round;
        ++seen[r.status];
    }
    // The sweep reaches the decoder's fault paths, not only one of them.
    EXPECT_GE(seen.size(), 3u);
}

}  // namespace
