// Reference decoding for the PNG handler's tests: libpng's classic API with no transform but
// unpacking, giving every stored sample as it is, and the conversions the handler documents
// applied here, pel by pel, from those samples:
// - 16-bit sample v -> (v * 255 + 32767) / 65535 (rounded);
// - 1/2/4-bit grey level v -> v * 255 / (2^depth - 1);
// - palette index i -> PLTE[i] (black beyond PLTE), alpha tRNS[i] (255 beyond tRNS);
// - grey / RGB equal to the tRNS value (compared as stored, before scaling) -> alpha 0;
// - over white: c' = (c * a + 255 * (255 - a) + 127) / 255.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pngref {

struct Image {
    uint32_t width = 0, height = 0;
    int depth = 0, colorType = 0, channels = 0;
    bool interlaced = false;
    std::vector<uint16_t> samples;  // width * height * channels, as stored
    std::vector<uint8_t> plte;      // r, g, b per entry
    bool hasTrns = false;
    std::vector<uint8_t> trnsAlpha;   // palette images
    uint16_t trnsGrey = 0, trnsRed = 0, trnsGreen = 0, trnsBlue = 0;
    bool hasAlpha() const { return hasTrns || (colorType & 4); }
};

// nullopt when libpng refuses the file.
std::optional<Image> Decode(std::string_view bytes);

struct Bgra {
    uint8_t b, g, r, a;
};
// The pel at (x, y) from the top, 8 bits a channel, non-premultiplied.
Bgra Pel(const Image &img, uint32_t x, uint32_t y);
Bgra OverWhite(Bgra p);

// The pel at (x, y) at 16 bits a channel, as a 48/64-bit load gives it: 16-bit samples as
// stored; fewer bits widened to 8 (grey level v * 255 / (2^depth - 1), palette entries as
// given, tRNS alpha 0 or 255) and then times 257.
struct Bgra16 {
    uint16_t b, g, r, a;
    bool operator==(const Bgra16 &) const = default;
};
Bgra16 Pel16(const Image &img, uint32_t x, uint32_t y);
// c' = (c * a + 65535 * (65535 - a) + 32767) / 65535
Bgra16 OverWhite16(Bgra16 p);

// Writes a PNG with libpng from 8-bit rows (top-down, packed as PNG stores them), with text
// chunks before and after the image data: {keyword, text, compression} where compression is
// PNG_TEXT_COMPRESSION_NONE/zTXt/ITXT_*.
struct TextChunk {
    std::string keyword, text;
    int compression;
    bool afterImage;
};
std::string Encode(uint32_t width, uint32_t height, int depth, int colorType,
                   const std::vector<uint8_t> &rows, const std::vector<TextChunk> &texts = {});

// The same with a palette of one's own (r, g, b per entry; a grey ramp when empty), a tRNS
// chunk and Adam7 interlacing. 16-bit rows hold big-endian samples, as PNG stores them.
struct Extras {
    std::vector<TextChunk> texts;
    std::vector<uint8_t> plte;
    std::vector<uint8_t> trnsAlpha;          // palette images
    std::optional<uint16_t> trnsGrey;        // grey images
    std::optional<std::vector<uint16_t>> trnsRgb;  // RGB images: red, green, blue
    bool interlaced = false;
};
std::string Encode(uint32_t width, uint32_t height, int depth, int colorType,
                   const std::vector<uint8_t> &rows, const Extras &extras);

// ---- Chunks, for files made byte by byte ----------------------------------------------------

uint32_t Crc(const std::string &typeAndData);
void PutBe32(std::string &out, uint32_t v);
uint32_t Be32(std::string_view s, size_t at);
// A chunk: length, type, data, CRC.
std::string Chunk(const std::string &type, const std::string &data);
// The chunks of a PNG file in order: type and data.
struct ChunkView {
    std::string type;
    std::string_view data;
};
std::vector<ChunkView> Chunks(std::string_view png);

}  // namespace pngref
