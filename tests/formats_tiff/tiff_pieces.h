// Writing the pels of a test TIFF with libtiff in tiles or strips, for the TIFF handler tests.
#pragma once

#include <tiffio.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

namespace tifftest {

// The samples of one piece: stored rows [y0, y0 + rows) and columns [x0, x0 + cols) of one
// plane, each row rowBytes long.
using PackPiece = std::function<std::vector<uint8_t>(uint32_t x0, uint32_t y0, uint32_t cols, uint32_t rows,
                                                     uint16_t plane, size_t rowBytes)>;

// Writes a width x height page whose fields are set: tiles of `tile` pels a side, or (tile 0)
// scanlines in strips of 3 rows; false when libtiff fails.
inline bool WritePieces(TIFF *tif, uint32_t width, uint32_t height, uint32_t tile, uint16_t planes,
                        const PackPiece &pack) {
    bool ok = true;
    if (tile) {
        TIFFSetField(tif, TIFFTAG_TILEWIDTH, tile);
        TIFFSetField(tif, TIFFTAG_TILELENGTH, tile);
        const size_t rowBytes = size_t(TIFFTileRowSize(tif));
        for (uint32_t y = 0; y < height; y += tile)
            for (uint32_t x = 0; x < width; x += tile)
                for (uint16_t p = 0; p < planes; ++p) {
                    auto data = pack(x, y, tile, tile, p, rowBytes);
                    ok = ok && TIFFWriteTile(tif, data.data(), x, y, 0, p) >= 0;
                }
    } else {
        TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, 3u);
        const size_t rowBytes = size_t(TIFFScanlineSize(tif));
        for (uint16_t p = 0; p < planes; ++p)
            for (uint32_t y = 0; y < height; ++y) {
                auto data = pack(0, y, width, 1, p, rowBytes);
                ok = ok && TIFFWriteScanline(tif, data.data(), y, p) >= 0;
            }
    }
    return ok;
}

}  // namespace tifftest
