/*
 * Supplies JPEG files and pels that do not come from the handler under test, and edits files at
 * the level of their bytes. Cjpeg and Djpeg run the tools as child processes and pass data through
 * files in the caller's directory, with ParsePnm turning djpeg's output into pels; EncodeCmyk
 * calls libjpeg in memory. FindSegment walks the marker segments, and SofType rests on it as
 * WithComment rests on WithSegments. Failure or absence shows as an empty optional, an empty
 * string, npos or 0, so callers check before use.
 */
#include "jpeg_reference.h"

#include "testsupport.h"

#include <cstdio>
#include <cstdlib>
#include <sstream>

#include <jpeglib.h>

namespace jpegref {

std::optional<Pnm> ParsePnm(const std::string &bytes) {
    std::istringstream in(bytes);
    std::string magic;
    unsigned w = 0, h = 0, maxval = 0;
    in >> magic >> w >> h >> maxval;
    // A header with a comment line is refused too, since "#" does not read as a number.
    if ((magic != "P6" && magic != "P5") || maxval != 255 || !in) return std::nullopt;
    in.get();  // the single whitespace before the samples
    Pnm p;
    p.width = w;
    p.height = h;
    p.channels = magic == "P6" ? 3 : 1;
    const size_t n = size_t(w) * h * p.channels;
    const size_t at = static_cast<size_t>(in.tellg());
    if (bytes.size() < at + n) return std::nullopt;
    p.data.assign(bytes.begin() + at, bytes.begin() + at + n);
    return p;
}

std::optional<Pnm> Djpeg(const std::filesystem::path &jpeg, const std::filesystem::path &dir) {
    const auto out = dir / (jpeg.stem().string() + ".djpeg.pnm");
    const int rc = pxltest::RunChild({"/usr/bin/djpeg", "-pnm", "-outfile", out.string(), jpeg.string()});
    if (rc != 0) return std::nullopt;
    return ParsePnm(pxltest::ReadFile(out));
}

std::string Cjpeg(const std::vector<std::string> &options, const std::filesystem::path &ppm,
                  const std::filesystem::path &dir) {
    const auto out = dir / "cjpeg.out.jpg";
    std::vector<std::string> argv = {"/usr/bin/cjpeg"};
    argv.insert(argv.end(), options.begin(), options.end());
    argv.insert(argv.end(), {"-outfile", out.string(), ppm.string()});
    if (pxltest::RunChild(argv) != 0) return {};
    return pxltest::ReadFile(out);
}

std::string EncodeCmyk(uint32_t width, uint32_t height, const std::vector<uint8_t> &cmyk,
                       bool adobeMarker, int quality) {
    jpeg_compress_struct c{};
    jpeg_error_mgr err{};
    // libjpeg's standard error manager ends the process on a fatal error, so no return code is
    // checked below.
    c.err = jpeg_std_error(&err);
    jpeg_create_compress(&c);
    unsigned char *mem = nullptr;
    unsigned long size = 0;
    // libjpeg allocates the buffer and the caller owns it, so it is copied into the string and
    // then freed.
    jpeg_mem_dest(&c, &mem, &size);
    c.image_width = width;
    c.image_height = height;
    c.input_components = 4;
    c.in_color_space = JCS_CMYK;
    jpeg_set_defaults(&c);
    jpeg_set_quality(&c, quality, TRUE);
    // Has to follow jpeg_set_defaults, which sets this flag itself from the colour space.
    c.write_Adobe_marker = adobeMarker ? TRUE : FALSE;
    jpeg_start_compress(&c, TRUE);
    while (c.next_scanline < height) {
        JSAMPROW row = const_cast<JSAMPROW>(&cmyk[size_t(c.next_scanline) * width * 4]);
        jpeg_write_scanlines(&c, &row, 1);
    }
    jpeg_finish_compress(&c);
    std::string out(reinterpret_cast<char *>(mem), size);
    jpeg_destroy_compress(&c);
    std::free(mem);
    return out;
}

size_t FindSegment(const std::string &jpeg, uint16_t marker) {
    size_t pos = 2;  // past SOI
    while (pos + 4 <= jpeg.size() && uint8_t(jpeg[pos]) == 0xFF) {
        const unsigned m = uint8_t(jpeg[pos + 1]);
        if (m == (marker & 0xFF)) return pos;
        if (m == 0xDA) break;  // the first scan
        // The length counts its own two bytes but not the marker: length 16 at offset 2 puts the
        // next segment at 20.
        const size_t len = (size_t(uint8_t(jpeg[pos + 2])) << 8) | uint8_t(jpeg[pos + 3]);
        pos += 2 + len;
    }
    return std::string::npos;
}

std::string WithSegments(const std::string &jpeg, const std::vector<std::pair<int, std::string>> &segments) {
    std::string inserted;
    for (const auto &[marker, payload] : segments) {
        // The length has 16 bits, so a payload may hold 65533 bytes at most.
        const size_t len = payload.size() + 2;
        inserted += char(0xFF);
        inserted += char(marker);
        inserted.push_back(char(len >> 8));
        inserted.push_back(char(len & 0xFF));
        inserted += payload;
    }
    return jpeg.substr(0, 2) + inserted + jpeg.substr(2);
}

std::string WithComment(const std::string &jpeg, const std::string &text) { return WithSegments(jpeg, {{0xFE, text}}); }

int SofType(const std::string &jpeg) {
    // The lowest code found wins, not the first in the file.
    for (int m = 0xC0; m <= 0xCF; ++m) {
        if (m == 0xC4 || m == 0xC8 || m == 0xCC) continue;  // DHT, JPG, DAC
        if (FindSegment(jpeg, uint16_t(0xFF00 | m)) != std::string::npos) return m;
    }
    return 0;
}

}  // namespace jpegref
