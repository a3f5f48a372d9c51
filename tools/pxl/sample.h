// A generated test picture (gradients and shapes) and a plain 24-bit BMP writer, shared by
// pxl-demo and the tool's tests. The writer is independent of every handler library, so the
// sample is a fixed point the handlers are measured against.
#pragma once

#include <pxl/pxl.hpp>

#include <cmath>
#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

namespace pxl::sample {

// width x height pels, top-down BGRA, opaque: a diagonal colour gradient, a grey ramp along
// the bottom, a filled circle, a ring, a rectangle with a checker pattern and thin stripes.
inline Pixels Picture(uint32_t width = 320, uint32_t height = 240) {
    Pixels p;
    p.width = width;
    p.height = height;
    p.bgra.resize(size_t(width) * height * 4);
    const double w = width, h = height;
    for (uint32_t y = 0; y < height; ++y) {
        for (uint32_t x = 0; x < width; ++x) {
            uint8_t *px = p.at(x, y);
            const double fx = x / w, fy = y / h;
            double r = 255 * fx, g = 255 * fy, b = 255 * (1 - fx) * (1 - fy) + 64 * fx * fy;
            // Grey ramp in the bottom eighth.
            if (fy > 7.0 / 8) r = g = b = 255 * fx;
            // A filled circle and a ring around it.
            const double cx = 0.3 * w, cy = 0.4 * h, rad = 0.18 * std::min(w, h);
            const double d = std::hypot(x - cx, y - cy);
            if (d < rad) {
                r = 250;
                g = 210;
                b = 40;
            } else if (std::abs(d - rad * 1.4) < 3) {
                r = g = b = 20;
            }
            // A rectangle with a checker pattern.
            if (fx > 0.58 && fx < 0.9 && fy > 0.15 && fy < 0.55) {
                const bool dark = ((x / 8) + (y / 8)) % 2 == 0;
                r = dark ? 30 : 230;
                g = dark ? 60 : 240;
                b = dark ? 160 : 250;
            }
            // Thin diagonal stripes across the lower right.
            if (fx > 0.58 && fy > 0.6 && fy < 0.85 && (x + y) % 6 < 2) {
                r = 200;
                g = 30;
                b = 60;
            }
            px[0] = static_cast<uint8_t>(std::lround(b));
            px[1] = static_cast<uint8_t>(std::lround(g));
            px[2] = static_cast<uint8_t>(std::lround(r));
            px[3] = 255;
        }
    }
    return p;
}

// The pels as a 24-bit BMP file with the 40-byte header (bottom-up rows, padded to 4 bytes).
inline std::string Bmp24(const Pixels &p) {
    const uint32_t stride = (p.width * 3 + 3) & ~3u;
    const uint32_t dataSize = stride * p.height;
    std::string f(54 + size_t(dataSize), '\0');
    auto put16 = [&](size_t at, uint32_t v) {
        f[at] = static_cast<char>(v & 0xFF);
        f[at + 1] = static_cast<char>((v >> 8) & 0xFF);
    };
    auto put32 = [&](size_t at, uint32_t v) {
        put16(at, v & 0xFFFF);
        put16(at + 2, v >> 16);
    };
    f[0] = 'B';
    f[1] = 'M';
    put32(2, 54 + dataSize);
    put32(10, 54);
    put32(14, 40);
    put32(18, p.width);
    put32(22, p.height);
    put16(26, 1);
    put16(28, 24);
    put32(34, dataSize);
    put32(38, 2835);  // 72 dpi
    put32(42, 2835);
    for (uint32_t y = 0; y < p.height; ++y) {
        char *row = f.data() + 54 + size_t(p.height - 1 - y) * stride;
        for (uint32_t x = 0; x < p.width; ++x) {
            const uint8_t *px = p.at(x, y);
            row[x * 3] = static_cast<char>(px[0]);
            row[x * 3 + 1] = static_cast<char>(px[1]);
            row[x * 3 + 2] = static_cast<char>(px[2]);
        }
    }
    return f;
}

inline bool WriteBmp24(const std::string &path, const Pixels &p) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    const std::string bytes = Bmp24(p);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return static_cast<bool>(out.flush());
}

// Peak signal-to-noise ratio over blue, green and red (alpha ignored), in dB; infinity when
// the pels are identical, NaN when the sizes differ.
inline double Psnr(const Pixels &a, const Pixels &b) {
    if (a.width != b.width || a.height != b.height) return std::nan("");
    double sum = 0;
    const size_t n = size_t(a.width) * a.height;
    for (size_t i = 0; i < n; ++i)
        for (int c = 0; c < 3; ++c) {
            const double d = double(a.bgra[i * 4 + c]) - double(b.bgra[i * 4 + c]);
            sum += d * d;
        }
    if (sum == 0) return INFINITY;
    const double mse = sum / (double(n) * 3);
    return 10 * std::log10(255.0 * 255.0 / mse);
}

}  // namespace pxl::sample
