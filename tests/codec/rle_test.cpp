// RLE8, RLE4 and RLE24: hand-made streams with known pictures, malformed streams, encoders.
#include "codec/rle.h"

#include "canvas.h"

#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

using namespace pxl::codec;
using codectest::Canvas;
using Rows = std::vector<std::vector<uint32_t>>;

namespace {

// The order matters: the random sweep casts round % 3 to this type.
enum class Scheme { kRle8, kRle4, kRle24 };

uint32_t BitsOf(Scheme s) { return s == Scheme::kRle8 ? 8 : s == Scheme::kRle4 ? 4 : 24; }

// These entry points refuse a run that passes the row's end; the tests for cutting call DecodeRle
// with an explicit rule instead.
DecodeResult Decode(Scheme s, const std::vector<uint8_t> &in, const PelRows &out) {
    switch (s) {
    case Scheme::kRle8: return DecodeRle8(in, out);
    case Scheme::kRle4: return DecodeRle4(in, out);
    default: return DecodeRle24(in, out);
    }
}

// Shared by the tables for refused and for cut runs. The whole picture is compared, so expected
// needs height rows of width values each, even when the stream is faulty.
struct DecodeCase {
    std::string name;
    Scheme scheme;
    uint32_t width, height;
    std::vector<uint8_t> stream;
    Status status;
    Rows expected;  // bottom row first; for a fault, the partial picture
};

// Takes the bytes in stream order and packs them as Canvas::Pel does for 24 bits: P(0x10, 0x20,
// 0x30) is 0x302010.
constexpr uint32_t P(uint8_t b, uint8_t g, uint8_t r) { return b | g << 8 | r << 16; }

// A pair is a count and a value; a zero count starts an escape. In rle8_delta_skips_zero, one pel
// leaves the position at x = 1, the delta 2, 1 moves it to x = 3 of the next row, and the skipped
// pels stay 0. Absolute data is padded to an even number of bytes: five 4-bit pels take three
// bytes and one pad. A refused run, or an absolute run with missing data, writes none of its pels.
const std::vector<DecodeCase> kCases = {
    // Pictures that decode.
    {"rle8_runs_eol_eob", Scheme::kRle8, 4, 2, {3, 5, 1, 7, 0, 0, 4, 9, 0, 1}, Status::kOk,
     {{5, 5, 5, 7}, {9, 9, 9, 9}}},
    {"rle8_absolute_odd_padded", Scheme::kRle8, 5, 1, {0, 3, 1, 2, 3, 0, 2, 4, 0, 1},
     Status::kOk, {{1, 2, 3, 4, 4}}},
    {"rle8_absolute_even", Scheme::kRle8, 4, 1, {0, 4, 1, 2, 3, 4, 0, 1}, Status::kOk,
     {{1, 2, 3, 4}}},
    {"rle8_delta_skips_zero", Scheme::kRle8, 4, 3, {1, 1, 0, 2, 2, 1, 1, 2, 0, 1}, Status::kOk,
     {{1, 0, 0, 0}, {0, 0, 0, 2}, {0, 0, 0, 0}}},
    {"rle8_early_end_of_bitmap", Scheme::kRle8, 3, 2, {2, 8, 0, 1}, Status::kOk,
     {{8, 8, 0}, {0, 0, 0}}},
    {"rle8_eol_after_last_row", Scheme::kRle8, 1, 1, {1, 5, 0, 0, 0, 0, 0, 1}, Status::kOk,
     {{5}}},
    {"rle8_delta_to_row_end", Scheme::kRle8, 2, 2, {0, 2, 2, 0, 0, 0, 1, 3, 0, 1}, Status::kOk,
     {{0, 0}, {3, 0}}},
    {"rle4_alternating_run", Scheme::kRle4, 5, 1, {5, 0x12, 0, 1}, Status::kOk,
     {{1, 2, 1, 2, 1}}},
    {"rle4_absolute_even_bytes", Scheme::kRle4, 4, 1, {0, 3, 0xAB, 0xC0, 1, 0xD0, 0, 1},
     Status::kOk, {{0xA, 0xB, 0xC, 0xD}}},
    {"rle4_absolute_padded", Scheme::kRle4, 5, 1, {0, 5, 0x12, 0x34, 0x50, 0, 0, 1},
     Status::kOk, {{1, 2, 3, 4, 5}}},
    {"rle4_odd_start", Scheme::kRle4, 4, 1, {1, 0x70, 3, 0x9A, 0, 1}, Status::kOk,
     {{7, 9, 0xA, 9}}},
    {"rle24_runs", Scheme::kRle24, 3, 1, {2, 0x10, 0x20, 0x30, 1, 0x40, 0x50, 0x60, 0, 1},
     Status::kOk, {{P(0x10, 0x20, 0x30), P(0x10, 0x20, 0x30), P(0x40, 0x50, 0x60)}}},
    {"rle24_absolute_padded", Scheme::kRle24, 3, 1, {0, 3, 1, 2, 3, 4, 5, 6, 7, 8, 9, 0, 0, 1},
     Status::kOk, {{P(1, 2, 3), P(4, 5, 6), P(7, 8, 9)}}},
    {"rle24_delta", Scheme::kRle24, 2, 2, {0, 2, 1, 1, 1, 9, 9, 9, 0, 1}, Status::kOk,
     {{0, 0}, {0, P(9, 9, 9)}}},

    // Malformed streams: the status and what was decoded before the fault.
    {"run_past_row", Scheme::kRle8, 4, 1, {5, 1, 0, 1}, Status::kRunPastRow, {{0, 0, 0, 0}}},
    {"run_past_row_after_pels", Scheme::kRle8, 4, 1, {3, 1, 2, 2, 0, 1}, Status::kRunPastRow,
     {{1, 1, 1, 0}}},
    {"absolute_past_row", Scheme::kRle8, 4, 1, {0, 5, 1, 2, 3, 4, 5, 0, 0, 1},
     Status::kRunPastRow, {{0, 0, 0, 0}}},
    {"rle4_run_past_row", Scheme::kRle4, 3, 1, {4, 0x12, 0, 1}, Status::kRunPastRow,
     {{0, 0, 0}}},
    {"rle24_run_past_row", Scheme::kRle24, 1, 1, {2, 1, 2, 3, 0, 1}, Status::kRunPastRow, {{0}}},
    {"pels_past_bitmap", Scheme::kRle8, 2, 1, {2, 1, 0, 0, 1, 1, 0, 1}, Status::kPastBitmap,
     {{1, 1}}},
    {"absolute_past_bitmap", Scheme::kRle8, 3, 1, {0, 0, 0, 3, 1, 2, 3, 0, 0, 1},
     Status::kPastBitmap, {{0, 0, 0}}},
    {"delta_right_outside", Scheme::kRle8, 4, 2, {1, 1, 0, 2, 4, 0, 0, 1}, Status::kDeltaOutside,
     {{1, 0, 0, 0}, {0, 0, 0, 0}}},
    {"delta_up_outside", Scheme::kRle8, 4, 2, {0, 2, 0, 2, 0, 1}, Status::kDeltaOutside,
     {{0, 0, 0, 0}, {0, 0, 0, 0}}},
    {"delta_after_last_row", Scheme::kRle8, 1, 1, {0, 0, 0, 2, 0, 0, 0, 1}, Status::kDeltaOutside,
     {{0}}},
    {"delta_truncated", Scheme::kRle8, 4, 1, {0, 2, 1}, Status::kTruncated, {{0, 0, 0, 0}}},
    {"count_without_value", Scheme::kRle8, 4, 1, {3}, Status::kTruncated, {{0, 0, 0, 0}}},
    {"rle24_value_truncated", Scheme::kRle24, 2, 1, {2, 1, 2}, Status::kTruncated, {{0, 0}}},
    {"no_end_of_bitmap", Scheme::kRle8, 2, 1, {2, 6}, Status::kTruncated, {{6, 6}}},
    {"empty_stream", Scheme::kRle8, 2, 1, {}, Status::kTruncated, {{0, 0}}},
    {"absolute_missing_pad", Scheme::kRle8, 3, 1, {0, 3, 1, 2, 3}, Status::kTruncated,
     {{0, 0, 0}}},
    {"absolute_short_data", Scheme::kRle8, 4, 1, {0, 4, 1, 2}, Status::kTruncated,
     {{0, 0, 0, 0}}},
    {"rle4_absolute_short_data", Scheme::kRle4, 6, 1, {0, 6, 0x12, 0x34}, Status::kTruncated,
     {{0, 0, 0, 0, 0, 0}}},
};

// Found by argument-dependent lookup, so it has to stay in the namespace of DecodeCase.
void PrintTo(const DecodeCase &c, std::ostream *os) { *os << c.name; }

class RleDecode : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(RleDecode, GivesPictureAndStatus) {
    const DecodeCase &c = GetParam();
    const uint32_t bits = BitsOf(c.scheme);
    Canvas canvas(c.width, c.height, bits);
    const DecodeResult r = Decode(c.scheme, c.stream, canvas.Rows());
    EXPECT_EQ(r.status, c.status) << StatusText(r.status);
    EXPECT_LE(r.consumed, c.stream.size());
    // Canvas starts out filled with 0x5A, so the zeros expected for skipped or undecoded pels
    // prove that the decoder cleared them.
    EXPECT_EQ(canvas.Pels(bits), c.expected);
    EXPECT_TRUE(canvas.GuardsIntact());
    // Padding after the pels is cleared as well.
    const size_t used = (size_t(c.width) * bits + 7) / 8;
    // Five 4-bit pels use (20 + 7) / 8 = 3 bytes, so the check starts at byte 3 and runs to the
    // stride.
    for (uint32_t y = 0; y < c.height; ++y)
        for (size_t i = used; i < canvas.stride(); ++i) EXPECT_EQ(canvas.Row(y)[i], 0) << y;
}

INSTANTIATE_TEST_SUITE_P(Streams, RleDecode, ::testing::ValuesIn(kCases),
                         [](const auto &p) { return p.param.name; });

// Translates the test's own enum into the one DecodeRle takes.
RleScheme CodecScheme(Scheme s) {
    return s == Scheme::kRle8 ? RleScheme::k8 : s == Scheme::kRle4 ? RleScheme::k4 : RleScheme::k24;
}

// Runs beyond the row cut at the row's end: the pels that fit are written, the rest of the run
// and later runs of that row are dropped, and decoding goes on with the next row.
const std::vector<DecodeCase> kCutCases = {
    {"rle8_run_cut", Scheme::kRle8, 4, 2, {6, 3, 0, 0, 1, 5, 0, 1}, Status::kOk,
     {{3, 3, 3, 3}, {5, 0, 0, 0}}},
    {"rle8_run_cut_after_pels", Scheme::kRle8, 4, 1, {3, 1, 3, 2, 0, 1}, Status::kOk,
     {{1, 1, 1, 2}}},
    {"rle8_later_runs_of_the_row_dropped", Scheme::kRle8, 3, 2,
     {5, 1, 2, 7, 0, 3, 4, 4, 4, 0, 0, 0, 1, 6, 0, 1}, Status::kOk, {{1, 1, 1}, {6, 0, 0}}},
    {"rle8_absolute_cut", Scheme::kRle8, 3, 2, {0, 5, 1, 2, 3, 4, 5, 0, 0, 0, 1, 9, 0, 1},
     Status::kOk, {{1, 2, 3}, {9, 0, 0}}},
    {"rle8_cut_without_end_of_line", Scheme::kRle8, 2, 2, {3, 4, 0, 2, 0, 1, 1, 8, 0, 1},
     Status::kOk, {{4, 4}, {0, 0}}},
    {"rle4_run_cut_at_odd_pel", Scheme::kRle4, 3, 1, {1, 0x70, 4, 0x12, 0, 1}, Status::kOk,
     {{7, 1, 2}}},
    {"rle4_absolute_cut", Scheme::kRle4, 3, 1, {0, 5, 0x12, 0x34, 0x50, 0, 0, 1}, Status::kOk,
     {{1, 2, 3}}},
    {"rle24_run_cut", Scheme::kRle24, 1, 1, {2, 1, 2, 3, 0, 1}, Status::kOk, {{P(1, 2, 3)}}},
    // Pels after the last row stay an error; so does an absolute run whose data is missing.
    {"cut_then_pels_past_bitmap", Scheme::kRle8, 2, 1, {3, 1, 0, 0, 1, 1, 0, 1},
     Status::kPastBitmap, {{1, 1}}},
    {"absolute_cut_data_missing", Scheme::kRle8, 2, 1, {0, 5, 1, 2, 3}, Status::kTruncated,
     {{0, 0}}},
};

// A separate fixture, because these streams give different results under the two rules and are
// decoded with both.
class RleDecodeCut : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(RleDecodeCut, CutsAtTheRowEnd) {
    const DecodeCase &c = GetParam();
    const uint32_t bits = BitsOf(c.scheme);
    Canvas canvas(c.width, c.height, bits);
    // After a cut the position stays at the row's end. In rle8_cut_without_end_of_line, the run of
    // 3 fills both pels of the first row, the delta 0, 1 goes up one row but keeps x = 2, and the
    // next run therefore has no room and is dropped whole.
    const DecodeResult r = DecodeRle(CodecScheme(c.scheme), c.stream, canvas.Rows(), RunPastRow::kCut);
    EXPECT_EQ(r.status, c.status) << StatusText(r.status);
    // Expected for the faulty streams too: absolute_cut_data_missing reports the cut although its
    // data runs out and no pel is written.
    EXPECT_TRUE(r.runsCut);
    EXPECT_EQ(canvas.Pels(bits), c.expected);
    EXPECT_TRUE(canvas.GuardsIntact());
    // Refused, the same stream stops at the first run beyond its row.
    Canvas strict(c.width, c.height, bits);
    // The row check comes before the data check here, so absolute_cut_data_missing gives
    // kRunPastRow and not kTruncated.
    EXPECT_EQ(Decode(c.scheme, c.stream, strict.Rows()).status, Status::kRunPastRow);
}

INSTANTIATE_TEST_SUITE_P(Streams, RleDecodeCut, ::testing::ValuesIn(kCutCases),
                         [](const auto &p) { return p.param.name; });

// Streams without a run beyond the row decode alike under both rules, and report no cut.
TEST(RleDecodeCut, OtherStreamsDecodeAsWhenRefused) {
    for (const DecodeCase &c : kCases) {
        // These are the streams on which the two rules differ. All other cases stay in, including
        // the faulty ones, whose status and partial picture must be the same.
        if (c.status == Status::kRunPastRow) continue;
        SCOPED_TRACE(c.name);
        const uint32_t bits = BitsOf(c.scheme);
        Canvas canvas(c.width, c.height, bits);
        const DecodeResult r = DecodeRle(CodecScheme(c.scheme), c.stream, canvas.Rows(), RunPastRow::kCut);
        EXPECT_EQ(r.status, c.status) << StatusText(r.status);
        EXPECT_FALSE(r.runsCut);
        EXPECT_EQ(canvas.Pels(bits), c.expected);
    }
}

TEST(RleDecode, ConsumedEndsAfterEndOfBitmap) {
    // Bytes after the end-of-bitmap code are not part of the stream.
    Canvas canvas(2, 1, 8);
    const std::vector<uint8_t> in = {2, 4, 0, 1, 0xEE, 0xEE};
    const DecodeResult r = DecodeRle8(in, canvas.Rows());
    EXPECT_EQ(r.status, Status::kOk);
    // Two bytes for the run and two for the end-of-bitmap code.
    EXPECT_EQ(r.consumed, 4u);
}

TEST(RleDecode, RefusesBadOutput) {
    // A known fill value, so that any write by a refused call shows up at the end.
    std::vector<uint8_t> buffer(64, 0x77);
    const std::vector<uint8_t> in = {1, 1, 0, 1};
    // Each output is unusable at both 8 and 4 bits. Nine pels need 9 or 5 bytes, above the stride
    // of 4. Three rows of four pels need 2 * 4 + 4 = 12 or 2 * 4 + 2 = 10 bytes, above the span of
    // 9. With a stride of SIZE_MAX / 2, two strides plus 4 bytes wrap around to 2, which would
    // seem to fit into 64 bytes if the size were computed without an overflow check.
    struct Case {
        const char *name;
        PelRows out;
    } cases[] = {
        {"zero_width", {0, 1, 4, {buffer.data(), 4}}},
        {"zero_height", {1, 0, 4, {buffer.data(), 4}}},
        {"stride_below_row", {9, 2, 4, {buffer.data(), 64}}},
        {"span_too_short", {4, 3, 4, {buffer.data(), 9}}},
        {"stride_overflows", {4, 3, SIZE_MAX / 2, {buffer.data(), 64}}},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(DecodeRle8(in, c.out).status, Status::kBadArgument) << c.name;
        EXPECT_EQ(DecodeRle4(in, c.out).status, Status::kBadArgument) << c.name;
    }
    // Checked once after all calls, over the whole buffer and not only the spans handed out.
    for (uint8_t b : buffer) ASSERT_EQ(b, 0x77);  // nothing written
}

TEST(RleDecode, ArbitraryBytesStayInsideAndEnd) {
    // Streams of random bytes, biased towards escapes: every decode ends with some status,
    // reads no further than the input and writes nothing outside the picture.
    codectest::Lcg rng(12345);
    for (int round = 0; round < 3000; ++round) {
        // Cycles through the schemes, so each gets 1000 of the 3000 rounds.
        const Scheme scheme = Scheme(round % 3);
        const uint32_t w = 1 + rng.Next() % 40, h = 1 + rng.Next() % 20;
        std::vector<uint8_t> in(rng.Next() % 200);
        // About a third of the bytes are 0 (1/4 + 3/4 * 1/8), which makes escapes frequent. The
        // others stay below 8, so counts and deltas are small enough to land inside the picture
        // often and decoding gets further than the first code.
        for (auto &b : in) b = rng.Next() % 4 == 0 ? 0 : uint8_t(rng.Next() % 8);
        Canvas canvas(w, h, BitsOf(scheme));
        const DecodeResult r = Decode(scheme, in, canvas.Rows());
        ASSERT_NE(r.status, Status::kBadArgument);
        ASSERT_LE(r.consumed, in.size());
        ASSERT_TRUE(canvas.GuardsIntact()) << "round " << round;
        // The same bytes go through the cutting rule on a fresh canvas, so neither decode sees
        // what the other wrote.
        Canvas cut(w, h, BitsOf(scheme));
        const DecodeResult c = DecodeRle(CodecScheme(scheme), in, cut.Rows(), RunPastRow::kCut);
        ASSERT_NE(c.status, Status::kBadArgument);
        // Cutting replaces this fault, so it must not appear under that rule.
        ASSERT_NE(c.status, Status::kRunPastRow);
        ASSERT_LE(c.consumed, in.size());
        ASSERT_TRUE(cut.GuardsIntact()) << "round " << round;
    }
}

// ---- Encoders ---------------------------------------------------------------------------

struct Picture {
    std::string name;
    uint32_t width, height;
    // Holds width * height values, one byte each even for 4-bit pictures; Pack does the packing.
    std::vector<uint8_t> pels;  // one value per pel, bottom row first
};

// Builds the same set of shapes for either depth. maxValue is the largest pel value, 255 or 15,
// and values are reduced modulo maxValue + 1 so that they fit.
std::vector<Picture> Pictures(uint32_t maxValue) {
    std::vector<Picture> out;
    // Calls fn row by row from left to right. The random pictures draw from one generator inside
    // fn, so changing this order, or the order of the add calls that use it, changes their
    // content.
    auto add = [&](std::string name, uint32_t w, uint32_t h, auto fn) {
        Picture p{std::move(name), w, h, {}};
        for (uint32_t y = 0; y < h; ++y)
            for (uint32_t x = 0; x < w; ++x) p.pels.push_back(uint8_t(fn(x, y) % (maxValue + 1)));
        out.push_back(std::move(p));
    };
    add("single_pel", 1, 1, [](uint32_t, uint32_t) { return 3u; });
    add("flat", 17, 3, [](uint32_t, uint32_t) { return 9u; });
    add("all_distinct", 13, 2, [](uint32_t x, uint32_t y) { return x + 5 * y; });
    // Values 14 and 1 in turn: a single run for RLE4, whose value byte holds two alternating pels,
    // but no run at all for RLE8.
    add("alternating", 21, 2, [](uint32_t x, uint32_t) { return x % 2 ? 1u : 14u; });
    add("pairs", 15, 2, [](uint32_t x, uint32_t) { return x / 2; });
    // A count is one byte, so each run of 300 pels has to be split.
    add("runs_longer_than_255", 600, 2, [](uint32_t x, uint32_t) { return x < 300 ? 1u : 2u; });
    // Neighbours differ by 7 or 8, and pels two apart by 14 or 15, so neither equal nor
    // alternating runs appear, even modulo 16.
    add("literals_longer_than_255", 700, 1, [](uint32_t x, uint32_t) { return x * 7 + x / 3; });
    codectest::Lcg rng(99);
    add("random", 57, 9, [&](uint32_t, uint32_t) { return rng.Next() % 3 ? rng.Next() : 0u; });
    add("random_runs", 90, 7, [&](uint32_t x, uint32_t) { return (x / (1 + rng.Next() % 6)); });
    return out;
}

// Lays the pels out as the encoders read them. At 4 bits the even pel takes the high half: 1, 2, 3
// become 0x12, 0x30. Values must not exceed 15 there, or they would spill into the neighbouring
// pel.
std::vector<uint8_t> Pack(const Picture &p, uint32_t bits, size_t stride) {
    // Zero filling is needed twice: the 4-bit branch ORs into the bytes, and the round trip
    // compares the row padding with the decoder's cleared padding.
    std::vector<uint8_t> rows(stride * p.height, 0);
    for (uint32_t y = 0; y < p.height; ++y)
        for (uint32_t x = 0; x < p.width; ++x) {
            const uint8_t v = p.pels[size_t(y) * p.width + x];
            uint8_t *row = rows.data() + y * stride;
            if (bits == 8)
                row[x] = v;
            else
                row[x / 2] |= x % 2 ? v : uint8_t(v << 4);
        }
    return rows;
}

TEST(RleEncode, RoundTripsThroughTheDecoder) {
    for (uint32_t bits : {8u, 4u}) {
        for (const Picture &p : Pictures(bits == 8 ? 255 : 15)) {
            SCOPED_TRACE(p.name + (bits == 8 ? " rle8" : " rle4"));
            const size_t stride = static_cast<size_t>(RowBytes(p.width, bits));
            const std::vector<uint8_t> rows = Pack(p, bits, stride);
            const uint64_t bound = bits == 8 ? Rle8EncodedBound(p.width, p.height)
                                             : Rle4EncodedBound(p.width, p.height);
            // The output is exactly as large as the bound, so kNoSpace here would mean that the
            // bound is too small.
            std::vector<uint8_t> coded(bound);
            const ConstPelRows in{p.width, p.height, stride, rows};
            const EncodeResult e = bits == 8 ? EncodeRle8(in, coded) : EncodeRle4(in, coded);
            ASSERT_EQ(e.status, Status::kOk);
            ASSERT_LE(e.written, bound);
            // Trimming to the written length lets the consumed check below prove that the
            // end-of-bitmap code is the last thing in the stream.
            coded.resize(e.written);

            Canvas canvas(p.width, p.height, bits);
            const DecodeResult d = bits == 8 ? DecodeRle8(coded, canvas.Rows())
                                             : DecodeRle4(coded, canvas.Rows());
            ASSERT_EQ(d.status, Status::kOk) << StatusText(d.status);
            EXPECT_EQ(d.consumed, coded.size());
            // Compares whole strides, padding included.
            for (uint32_t y = 0; y < p.height; ++y)
                ASSERT_EQ(0, memcmp(canvas.Row(y), rows.data() + y * stride, stride)) << y;
        }
    }
}

TEST(RleEncode, ChoosesRunsAndAbsoluteRuns) {
    // Expected bytes, traced: 7, 7, 7 becomes the run 3, 7, and 1, 2, 3 an absolute run of 3 with
    // one pad byte. A lone 5 becomes 1, 5, because after a zero byte the counts 0, 1 and 2 are
    // escape codes, so absolute runs start at 3 pels. In RLE4 three bytes 0x12 are one run of 6
    // alternating pels. The last row closes with 0, 1 alone, without an end of line.
    struct Case {
        const char *name;
        uint32_t bits, width;
        std::vector<uint8_t> row;  // packed
        std::vector<uint8_t> expected;
    } cases[] = {
        {"rle8_run_then_literals", 8, 6, {7, 7, 7, 1, 2, 3, 0, 0},
         {3, 7, 0, 3, 1, 2, 3, 0, 0, 1}},
        {"rle8_two_literals_as_runs", 8, 3, {4, 4, 5, 0}, {2, 4, 1, 5, 0, 1}},
        {"rle4_alternating_then_pair", 4, 8, {0x12, 0x12, 0x12, 0x34}, {6, 0x12, 2, 0x34, 0, 1}},
        {"rle4_odd_literal", 4, 3, {0x12, 0x30, 0, 0}, {0, 3, 0x12, 0x30, 0, 1}},
    };
    for (const Case &c : cases) {
        std::vector<uint8_t> out(64);
        // The stride is the packed row's size, so the padding after the width is present in the
        // input but must not be encoded.
        const ConstPelRows in{c.width, 1, c.row.size(), c.row};
        const EncodeResult e = c.bits == 8 ? EncodeRle8(in, out) : EncodeRle4(in, out);
        ASSERT_EQ(e.status, Status::kOk) << c.name;
        out.resize(e.written);
        EXPECT_EQ(out, c.expected) << c.name;
    }
}

TEST(RleEncode, ReportsShortOutputAndBadInput) {
    const std::vector<uint8_t> rows = {1, 2, 3, 4, 5, 6, 7, 8};
    // Too small for either encoder: as one absolute run, the eight distinct 8-bit pels alone take
    // 2 + 8 bytes, plus 2 for the end code.
    std::vector<uint8_t> out(5, 0);
    const ConstPelRows in{8, 1, 8, rows};
    EXPECT_EQ(EncodeRle8(in, out).status, Status::kNoSpace);
    EXPECT_EQ(EncodeRle4(in, out).status, Status::kNoSpace);
    EXPECT_EQ(EncodeRle8({8, 2, 8, rows}, out).status, Status::kBadArgument);  // 2 rows, 1 given
    // A width of zero is refused as well, although the span is large enough.
    EXPECT_EQ(EncodeRle8({0, 1, 8, rows}, out).status, Status::kBadArgument);
    // A bound that does not fit in 64 bits is reported as 0.
    EXPECT_EQ(Rle8EncodedBound(UINT32_MAX, UINT32_MAX), 0u);
    EXPECT_EQ(Rle4EncodedBound(UINT32_MAX, UINT32_MAX), 0u);
    // The worst case is a run of one for every pel, two bytes each, plus a two-byte code at the
    // row's end: 2 * 10 + 2 = 22 per row. By the same sum the largest picture above needs 2^33
    // bytes for each of 2^32 - 1 rows, which is more than 64 bits can hold.
    EXPECT_EQ(Rle8EncodedBound(10, 3), 3u * 22u);
}

}  // namespace
