#include "bmp_decode.h"

#include "bmp_embedded.h"
#include "bmp_pels.h"
#include "bmp_table.h"
#include "codec/huffman1d.h"
#include "codec/rle.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace pxl::bmp {
namespace {

APIRET CodecError(codec::Status status) {
    switch (status) {
    case codec::Status::kOk: return NO_ERROR;
    case codec::Status::kTruncated: return IFH_ERR_TRUNCATED;
    case codec::Status::kBadArgument:
    case codec::Status::kNoSpace: return IFH_ERR_INTERNAL;
    default: return IFH_ERR_CORRUPT;  // runs or deltas beyond the picture, unknown codes
    }
}

// Run-length runs that reach beyond their row are cut at the row's end, as bitmap readers
// commonly show such files; pels after the last row stay an error.
codec::DecodeResult RunDecoder(Scheme scheme, std::span<const uint8_t> data, const codec::PelRows &rows) {
    constexpr auto kCut = codec::RunPastRow::kCut;
    switch (scheme) {
    case Scheme::kRle8: return codec::DecodeRle(codec::RleScheme::k8, data, rows, kCut);
    case Scheme::kRle4: return codec::DecodeRle(codec::RleScheme::k4, data, rows, kCut);
    case Scheme::kRle24: return codec::DecodeRle(codec::RleScheme::k24, data, rows, kCut);
    case Scheme::kHuffman1D: return codec::DecodeHuffman1D(data, rows);
    default: return {codec::Status::kBadArgument, 0};
    }
}

// Reads the compressed data and decodes it into `rows`. The header's data size is tried first;
// when the data it bounds ends too early and the stream holds more, the rest of the stream is
// tried (writers get that field wrong). *result receives the decoder's account: the bytes it
// used and whether runs were cut.
APIRET ReadAndDecode(kit::StreamReader &in, uint64_t end, const ImageHeader &h,
                     const codec::PelRows &rows, std::vector<uint8_t> *data,
                     codec::DecodeResult *result) {
    const uint64_t available = std::min<uint64_t>(end - h.dataPos, GPI_MAX_BITMAP_BYTES);
    uint64_t size = h.declaredDataBytes && h.declaredDataBytes <= available ? h.declaredDataBytes
                                                                            : available;
    if (size == 0) return IFH_ERR_TRUNCATED;
    for (;;) {
        data->resize(static_cast<size_t>(size));
        if (APIRET rc = in.Seek(h.dataPos)) return rc;
        if (APIRET rc = in.Read(data->data(), data->size())) return rc;
        const codec::DecodeResult r = RunDecoder(h.scheme, *data, rows);
        if (r.status == codec::Status::kTruncated && size < available) {
            size = available;
            continue;
        }
        if (APIRET rc = CodecError(r.status)) return rc;
        *result = r;
        return NO_ERROR;
    }
}

// A bitmap that keeps the compressed data as it is; 0 when the engine cannot hold it.
HBITMAP KeepCompressed(const ImageHeader &h, std::span<const RGB2> palette,
                       std::span<const uint8_t> data) {
    std::vector<uint8_t> info(sizeof(BITMAPINFOHEADER2) + 256 * sizeof(RGB2), 0);
    auto *bmi = reinterpret_cast<BITMAPINFO2 *>(info.data());
    bmi->cbFix = sizeof(BITMAPINFOHEADER2);
    bmi->cx = h.width;
    bmi->cy = h.height;
    bmi->cPlanes = 1;
    bmi->cBitCount = static_cast<USHORT>(h.fileBits);
    bmi->ulCompression = h.EngineCompression();
    bmi->cbImage = static_cast<ULONG>(data.size());
    const size_t colors = std::min<size_t>(palette.size(), 256);
    bmi->cclrUsed = static_cast<ULONG>(colors);
    if (colors) std::memcpy(info.data() + sizeof(BITMAPINFOHEADER2), palette.data(), colors * sizeof(RGB2));
    return GpiCreateBitmap(0, reinterpret_cast<const BITMAPINFOHEADER2 *>(bmi), CBM_INIT,
                           data.data(), bmi);
}

std::span<const RGB2> OutputPalette(uint32_t outBits, std::span<const RGB2> palette) {
    return outBits <= 8 ? palette : std::span<const RGB2>();
}

APIRET DecodeCompressed(kit::StreamReader &in, uint64_t end, const ImageHeader &h,
                        std::span<const RGB2> palette, uint32_t outBits, bool keep,
                        HBITMAP *bitmap) {
    std::vector<uint8_t> data;
    codec::DecodeResult decodedBy;
    kit::BitmapBuilder bm;
    if (outBits == h.fileBits && !keep) {
        // The decoder writes the bitmap's own rows.
        if (APIRET rc = bm.Create(h.width, h.height, outBits, OutputPalette(outBits, palette))) return rc;
        const codec::PelRows rows{h.width, h.height, bm.stride(),
                                  {bm.data(), bm.stride() * h.height}};
        if (APIRET rc = ReadAndDecode(in, end, h, rows, &data, &decodedBy)) return rc;
        *bitmap = bm.Release();
        return NO_ERROR;
    }

    const size_t stride = static_cast<size_t>(kit::RowBytes(h.width, h.fileBits));
    std::vector<uint8_t> decoded(stride * h.height);
    const codec::PelRows rows{h.width, h.height, stride, decoded};
    if (APIRET rc = ReadAndDecode(in, end, h, rows, &data, &decodedBy)) return rc;
    // The engine refuses runs beyond their row when it decodes kept data, so data with cut
    // runs is not kept: the decoded rows serve instead.
    if (keep && !decodedBy.runsCut) {
        const HBITMAP hbm = KeepCompressed(h, palette, {data.data(), decodedBy.consumed});
        if (hbm) {
            *bitmap = hbm;
            return NO_ERROR;
        }
        // The engine cannot hold this scheme: the decoded rows serve instead.
    }
    RowConverter conv;
    if (APIRET rc = conv.Init(h.width, h.fileBits, {}, palette, outBits)) return rc;
    if (APIRET rc = bm.Create(h.width, h.height, outBits, OutputPalette(outBits, palette))) return rc;
    for (uint32_t y = 0; y < h.height; ++y)
        conv.Convert(decoded.data() + size_t(y) * stride, bm.RowFromBottom(y));
    *bitmap = bm.Release();
    return NO_ERROR;
}

APIRET DecodeRows(kit::StreamReader &in, uint64_t end, const ImageHeader &h,
                  std::span<const RGB2> palette, uint32_t outBits, HBITMAP *bitmap) {
    const size_t stride = static_cast<size_t>(kit::RowBytes(h.width, h.fileBits));
    uint64_t need = 0;
    if (!kit::CheckedMul(stride, h.height, &need) || need > end - h.dataPos) return IFH_ERR_TRUNCATED;
    RowConverter conv;
    if (APIRET rc = conv.Init(h.width, h.fileBits, h.masks, palette, outBits)) return rc;
    kit::BitmapBuilder bm;
    if (APIRET rc = bm.Create(h.width, h.height, outBits, OutputPalette(outBits, palette))) return rc;
    if (APIRET rc = in.Seek(h.dataPos)) return rc;

    if (conv.Identity() && bm.stride() == stride) {
        if (!h.topDown) {
            // The file's rows are the bitmap's rows: one read.
            if (APIRET rc = in.Read(bm.data(), static_cast<size_t>(need))) return rc;
        } else {
            for (uint32_t y = 0; y < h.height; ++y)
                if (APIRET rc = in.Read(bm.RowFromTop(y), stride)) return rc;
        }
        *bitmap = bm.Release();
        return NO_ERROR;
    }

    const uint32_t chunk = static_cast<uint32_t>(std::clamp<size_t>(kTable.limits.rowBufferBytes / stride, 1, h.height));
    std::vector<uint8_t> buffer(size_t(chunk) * stride);
    for (uint32_t y0 = 0; y0 < h.height; y0 += chunk) {
        const uint32_t n = std::min(chunk, h.height - y0);
        if (APIRET rc = in.Read(buffer.data(), size_t(n) * stride)) return rc;
        for (uint32_t i = 0; i < n; ++i) {
            const uint32_t y = y0 + i;
            conv.Convert(buffer.data() + size_t(i) * stride,
                         h.topDown ? bm.RowFromTop(y) : bm.RowFromBottom(y));
        }
    }
    *bitmap = bm.Release();
    return NO_ERROR;
}

}  // namespace

APIRET DecodeImage(kit::StreamReader &in, uint64_t end, const ImageHeader &header,
                   std::span<const RGB2> palette, const LoadChoice &choice, HBITMAP *bitmap) {
    const uint32_t outBits = choice.wantBits ? choice.wantBits : header.NaturalBits();
    // The file's rows (an embedded image's smallest bitmap, 1 bit a pel) and the bitmap asked
    // for must both fit the engine's cap before the data is looked at: the rows of a 32-bit
    // file loaded at 24 bits are wider than the bitmap's.
    if (APIRET rc = kit::CheckDimensions(header.width, header.height, header.Embedded() ? 1 : header.fileBits)) return rc;
    if (APIRET rc = kit::CheckDimensions(header.width, header.height, outBits)) return rc;
    // The engine holds no PNG or JPEG data: embedded images are always decoded.
    if (header.Embedded()) return DecodeEmbedded(in, header, palette, outBits, bitmap);
    if (header.Compressed()) {
        // Kept compressed only in the data's own format.
        const bool keep = choice.keepCompressed && outBits == header.fileBits;
        return DecodeCompressed(in, end, header, palette, outBits, keep, bitmap);
    }
    return DecodeRows(in, end, header, palette, outBits, bitmap);
}

}  // namespace pxl::bmp
