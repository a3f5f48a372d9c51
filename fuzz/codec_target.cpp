/*
 * Turns one fuzz input into one decoder call and reports broken rules as findings. MakeLayout
 * reads the leading header bytes into a Layout, and CheckDecode runs the decoder on the rest,
 * checking status, consumed count, an untouched buffer on refusal and cleared padding. For RLE8
 * and RLE4 a picture decoded with kOk goes on to CheckRoundTrip, which encodes it and decodes it
 * again with the same layout. Nothing is kept here between calls.
 */
#include "codec_target.h"

#include "codec/huffman1d.h"
#include "codec/rle.h"

#include <algorithm>
#include <string>
#include <vector>

namespace pxlfuzz {
namespace {

using pxl::codec::ConstPelRows;
using pxl::codec::DecodeResult;
using pxl::codec::PelRows;
using pxl::codec::Status;

// Nonzero, with the lowest bit set, so a padding bit or byte the decoder failed to clear shows up:
// every mask in CheckPadding includes that bit.
constexpr uint8_t kFill = 0xA5;  // what the output holds before a decode
constexpr uint64_t kMaxPelBytes = 256u << 10;

struct Layout {
    uint32_t width = 0, height = 0, bits = 0;
    size_t stride = 0;
    size_t used = 0;      // bytes of a row's pels proper: ceil(width * bits / 8)
    size_t required = 0;  // (height - 1) * stride + used: what the decoder must be given
    size_t span = 0;      // what it is given
    bool valid = true;    // span >= required
};

uint32_t Le16(const uint8_t *p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8; }

// Needs at least kCodecHeaderBytes of input, which both callers check first, since it reads up to
// input[6]. Width and height are at least 1, so required is never 0.
Layout MakeLayout(std::span<const uint8_t> input, uint32_t bits) {
    Layout l;
    l.bits = bits;
    const uint8_t flags = input[1];
    l.width = 1 + Le16(&input[2]) % 2048;
    l.height = 1 + Le16(&input[4]) % 2048;
    const uint64_t row = pxl::codec::RowBytes(l.width, bits);
    l.stride = static_cast<size_t>(row + 4 * (flags & 3));
    // Keep the pels within a quarter MiB: fewer rows rather than a refusal.
    while (l.height > 1 && uint64_t{l.height} * l.stride > kMaxPelBytes) l.height /= 2;
    // Rounds up to whole bytes: 13 pels of 4 bits are 52 bits, so 7 bytes, the last one half used.
    l.used = static_cast<size_t>((uint64_t{l.width} * bits + 7) / 8);
    // The last row counts without its padding: 3 rows with a stride of 8 and 7 bytes used need 2 *
    // 8 + 7 = 23, while the full span is 24.
    l.required = (size_t(l.height) - 1) * l.stride + l.used;
    l.span = size_t(l.height) * l.stride;
    if (flags & 0x20) l.span = l.required;
    // Tested last, so it wins over the 0x20 flag. The min keeps the subtraction from wrapping:
    // with 23 required, a shortfall byte of 4 gives a span of 18, and one of 200 is cut to 22 and
    // gives 0.
    if (flags & 0x10) {
        l.span = l.required - 1 - std::min<size_t>(input[6], l.required - 1);
        l.valid = false;
    }
    return l;
}

// Relies on kNoSpace having the highest value; a status added after it would be reported as
// unknown until this changes.
bool KnownStatus(Status s) { return static_cast<uint8_t>(s) <= static_cast<uint8_t>(Status::kNoSpace); }

std::string Describe(const char *codec, const Layout &l) {
    return std::string(codec) + " " + std::to_string(l.width) + "x" + std::to_string(l.height) +
           " stride " + std::to_string(l.stride) + " span " + std::to_string(l.span);
}

// Bits after the row's last pel are padding: a decoder clears them and writes no pel there.
void CheckPadding(const std::vector<uint8_t> &pels, const Layout &l, const std::string &what,
                  Findings &findings) {
    const uint64_t pelBits = uint64_t{l.width} * l.bits;
    for (uint32_t y = 0; y < l.height; ++y) {
        const size_t start = size_t(y) * l.stride;
        // The last row's padding may be absent from the span, so the end is cut to what the buffer
        // holds.
        const size_t end = std::min(start + l.stride, pels.size());
        if (pelBits % 8 != 0) {
            // Pels fill a byte from its high bits: 13 pels of 1 bit leave 5 in the second byte,
            // and the mask 0xFF >> 5 = 0x07 covers the three unused ones.
            const uint8_t mask = uint8_t(0xFFu >> (pelBits % 8));
            if (pels[start + pelBits / 8] & mask) {
                findings.Add(what + ": pel bits past the width in row " + std::to_string(y));
                return;
            }
        }
        for (size_t i = start + l.used; i < end; ++i) {
            if (pels[i] != 0) {
                findings.Add(what + ": padding byte set in row " + std::to_string(y));
                return;
            }
        }
    }
}

// Hands the pels to the caller only when the layout was valid, the decoder returned kOk and
// decoded is not null; otherwise *decoded stays as it was.
template <typename Decoder>
void CheckDecode(const char *codec, Decoder decode, std::span<const uint8_t> data, const Layout &l,
                 Findings &findings, std::vector<uint8_t> *decoded) {
    std::vector<uint8_t> pels(l.span, kFill);
    const PelRows rows{l.width, l.height, l.stride, std::span<uint8_t>(pels)};
    const DecodeResult r = decode(data, rows);
    const std::string what = Describe(codec, l);
    if (!KnownStatus(r.status)) findings.Add(what + ": unknown status " + std::to_string(int(r.status)));
    if (r.consumed > data.size())
        findings.Add(what + ": consumed " + std::to_string(r.consumed) + " of " + std::to_string(data.size()));
    if (!l.valid) {
        if (r.status != Status::kBadArgument) findings.Add(what + ": a short span was accepted");
        if (std::any_of(pels.begin(), pels.end(), [](uint8_t b) { return b != kFill; }))
            findings.Add(what + ": a refused call wrote pels");
        return;
    }
    if (r.status == Status::kBadArgument) {
        findings.Add(what + ": a valid layout was refused");
        return;
    }
    if (r.status == Status::kNoSpace) findings.Add(what + ": a decoder reported kNoSpace");
    // Runs after data errors too: a picture cut short must still have its padding cleared.
    CheckPadding(pels, l, what, findings);
    if (decoded && r.status == Status::kOk) *decoded = std::move(pels);
}

// The decoded picture, encoded and decoded again, is the same picture.
template <typename Encoder, typename Decoder>
void CheckRoundTrip(const char *codec, Encoder encode, uint64_t bound, Decoder decode,
                    const std::vector<uint8_t> &pels, const Layout &l, Findings &findings) {
    const std::string what = Describe(codec, l) + " round trip";
    if (bound == 0 || bound > (64u << 20)) return;
    std::vector<uint8_t> coded(static_cast<size_t>(bound));
    const ConstPelRows in{l.width, l.height, l.stride, std::span<const uint8_t>(pels)};
    const auto e = encode(in, std::span<uint8_t>(coded));
    if (e.status != Status::kOk || e.written > coded.size()) {
        findings.Add(what + ": the encoder gave " + std::string(pxl::codec::StatusText(e.status)));
        return;
    }
    std::vector<uint8_t> again(l.span, kFill);
    const PelRows out{l.width, l.height, l.stride, std::span<uint8_t>(again)};
    const DecodeResult d = decode(std::span<const uint8_t>(coded.data(), e.written), out);
    if (d.status != Status::kOk || d.consumed != e.written) {
        findings.Add(what + ": the encoded data decodes with " +
                     std::string(pxl::codec::StatusText(d.status)));
        return;
    }
    // Compares padding as well, which works because both buffers started as kFill and have the
    // same layout.
    if (again != pels) findings.Add(what + ": the picture changed");
}

}  // namespace

Findings ExerciseRle(std::span<const uint8_t> input) {
    Findings findings;
    if (input.size() < kCodecHeaderBytes) return findings;
    const std::span<const uint8_t> data = input.subspan(kCodecHeaderBytes);
    switch (input[0] % 3) {
    case 0: {
        const Layout l = MakeLayout(input, 8);
        std::vector<uint8_t> pels;
        CheckDecode("RLE8", pxl::codec::DecodeRle8, data, l, findings, &pels);
        // A valid span is at least one byte, so an empty vector means there is no accepted picture
        // to encode.
        if (!pels.empty())
            CheckRoundTrip("RLE8", pxl::codec::EncodeRle8,
                           pxl::codec::Rle8EncodedBound(l.width, l.height), pxl::codec::DecodeRle8,
                           pels, l, findings);
        break;
    }
    case 1: {
        const Layout l = MakeLayout(input, 4);
        std::vector<uint8_t> pels;
        CheckDecode("RLE4", pxl::codec::DecodeRle4, data, l, findings, &pels);
        if (!pels.empty())
            CheckRoundTrip("RLE4", pxl::codec::EncodeRle4,
                           pxl::codec::Rle4EncodedBound(l.width, l.height), pxl::codec::DecodeRle4,
                           pels, l, findings);
        break;
    }
    default:
        CheckDecode("RLE24", pxl::codec::DecodeRle24, data, MakeLayout(input, 24), findings, nullptr);
        break;
    }
    return findings;
}

Findings ExerciseHuffman1D(std::span<const uint8_t> input) {
    Findings findings;
    if (input.size() < kCodecHeaderBytes) return findings;
    CheckDecode("Huffman1D", pxl::codec::DecodeHuffman1D, input.subspan(kCodecHeaderBytes),
                MakeLayout(input, 1), findings, nullptr);
    return findings;
}

}  // namespace pxlfuzz
