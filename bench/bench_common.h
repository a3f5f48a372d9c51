// What the benchmark programs share: the picture set, pel buffers in the engine's 24-bit layout,
// whole-file reads and the digest that shows two decoders produced the same picture.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace pxl::bench {

// ---- The picture set -------------------------------------------------------------------

enum class Kind {
    Png, Jpeg, JpegProgressive, Gif, TiffNone, TiffLzw, Webp, Bmp,
    Heic, Avif, Jxl, Qoi, Tga, TgaRle, IcoPng, IcoBmp,
};

// The sizes a kind is written at: bits of kSizes' indices.
inline constexpr uint8_t kBig = 1, kSmall = 2, kIcon = 4, kPhoto = kBig | kSmall;

struct KindInfo {
    Kind kind;
    std::string_view key;         // in benchmark names: decode/<key>/<size>/<contender>
    std::string_view label;       // in the report
    std::string_view suffix;      // file name: <size><suffix>
    std::string_view handlerDll;  // the handler library that serves it
    std::string_view saveHandler; // the handler name that saves it ("" keeps it out of the encode suite)
    uint8_t sizes = kPhoto;       // which of kSizes it is written at
};

inline constexpr KindInfo kKinds[] = {
    {Kind::Png, "png", "PNG", ".png", "pxlpng.dll", "PNG"},
    {Kind::Jpeg, "jpeg", "JPEG q90 4:2:0", ".jpg", "pxljpeg.dll", "JPEG"},
    {Kind::JpegProgressive, "jpeg-progressive", "JPEG q90 4:2:0 progressive", "-progressive.jpg",
     "pxljpeg.dll", "JPEG"},
    {Kind::Gif, "gif", "GIF", ".gif", "pxlgif.dll", "GIF"},
    {Kind::TiffNone, "tiff-none", "TIFF uncompressed", ".tif", "pxltiff.dll", "TIFF Intel"},
    {Kind::TiffLzw, "tiff-lzw", "TIFF LZW", "-lzw.tif", "pxltiff.dll", "TIFF Intel"},
    {Kind::Webp, "webp", "WebP q80", ".webp", "pxlwebp.dll", "WebP"},
    {Kind::Bmp, "bmp", "BMP 24-bit", ".bmp", "pxlbmp.dll", "Bitmap"},
    {Kind::Heic, "heic", "HEIC q55 4:2:0", ".heic", "pxlheif.dll", ""},
    {Kind::Avif, "avif", "AVIF q80 4:2:0", ".avif", "pxlheif.dll", ""},
    {Kind::Jxl, "jxl", "JPEG XL d1.0", ".jxl", "pxljxl.dll", ""},
    {Kind::Qoi, "qoi", "QOI", ".qoi", "pxlqoi.dll", ""},
    {Kind::Tga, "tga", "TGA 24-bit", ".tga", "pxltga.dll", ""},
    {Kind::TgaRle, "tga-rle", "TGA 24-bit RLE", "-rle.tga", "pxltga.dll", ""},
    {Kind::IcoPng, "ico-png", "ICO, PNG entry", "-png.ico", "pxlico.dll", "", kSmall},
    {Kind::IcoBmp, "ico-bmp", "ICO, 32-bit BMP entry", "-bmp.ico", "pxlico.dll", "", kIcon},
};

// The kind of a picture set (the BMP every encode and whole-process source is read from).
inline constexpr const KindInfo &KindOf(Kind kind) {
    for (const KindInfo &k : kKinds)
        if (k.kind == kind) return k;
    return kKinds[0];
}

struct SizeInfo {
    std::string_view key;
    uint32_t width;
    uint32_t height;
    uint8_t bit;  // its bit in KindInfo::sizes
};

// The photograph at 4000x3000 and 256x256, and an icon's 48x48 (the common size of an icon's
// bitmap entries; its 256x256 is the "small" picture).
inline constexpr SizeInfo kSizes[] = {{"big", 4000, 3000, kBig}, {"small", 256, 256, kSmall}, {"icon", 48, 48, kIcon}};

inline constexpr bool WrittenAt(const KindInfo &kind, const SizeInfo &size) { return (kind.sizes & size.bit) != 0; }

inline std::string PicturePath(std::string_view dir, const SizeInfo &size, const KindInfo &kind) {
    std::string path(dir);
    path += '/';
    path += size.key;
    path += kind.suffix;
    return path;
}

// Written beside the pictures once they are all there; a new generator version writes anew.
inline constexpr std::string_view kPictureStamp = "pictures.stamp";
inline constexpr std::string_view kPictureVersion = "pxl-bench pictures 2";

// ---- Pels ------------------------------------------------------------------------------

// 24-bit pels as the engine keeps them: blue, green, red; rows bottom-up, each padded to 4
// bytes. The memory is not cleared: a decoder writes every row.
struct Pels {
    uint32_t width = 0;
    uint32_t height = 0;
    size_t stride = 0;
    std::unique_ptr<uint8_t[]> data;

    // False when the size overflows or memory is short.
    bool Allocate(uint32_t w, uint32_t h);
    uint8_t *RowFromTop(uint32_t y) { return data.get() + static_cast<size_t>(height - 1 - y) * stride; }
    size_t bytes() const { return stride * height; }
};

// A 64-bit FNV-1a digest of a picture's samples in one fixed order (bottom row first, blue,
// green, red), whatever the layout they come in. `sample(x, yFromTop, channel)` gives channel 0
// blue, 1 green, 2 red.
class Digest {
public:
    void Add(uint8_t byte) {
        hash_ ^= byte;
        hash_ *= 0x100000001b3ULL;
    }
    uint64_t value() const { return hash_; }

private:
    uint64_t hash_ = 0xcbf29ce484222325ULL;
};

// The digest of BGR rows: `rowFromTop(y)` gives row y (0 = top) of 3-byte pels.
template <typename RowFn>
uint64_t DigestBgrRows(uint32_t width, uint32_t height, RowFn &&rowFromTop) {
    Digest d;
    for (uint32_t y = height; y-- > 0;) {
        const uint8_t *row = rowFromTop(y);
        for (size_t i = 0; i < size_t{width} * 3; ++i) d.Add(row[i]);
    }
    return d.value();
}

inline uint64_t DigestOf(Pels &pels) {
    return DigestBgrRows(pels.width, pels.height, [&pels](uint32_t y) { return pels.RowFromTop(y); });
}

// ---- Files -----------------------------------------------------------------------------

struct Bytes {
    std::unique_ptr<uint8_t[]> data;  // not cleared before the read
    size_t size = 0;
};

// The whole file; false (with errno's text in *error) when it cannot be read.
bool ReadWholeFile(const std::string &path, Bytes *out, std::string *error);

}  // namespace pxl::bench
