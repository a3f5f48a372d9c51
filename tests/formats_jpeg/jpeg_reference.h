// References for the JPEG handler's tests: djpeg's output of a file (run as a child process,
// PPM/PGM parsed here), files written with libjpeg directly, and byte-level surgery on files.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace jpegref {

// Pels of a PPM (channels 3, r g b) or PGM (channels 1) file, top-down.
struct Pnm {
    uint32_t width = 0, height = 0;
    int channels = 0;
    std::vector<uint8_t> data;
};
std::optional<Pnm> ParsePnm(const std::string &bytes);

// djpeg -pnm of `jpeg` (default options: islow DCT, fancy upsampling), through a file in `dir`.
std::optional<Pnm> Djpeg(const std::filesystem::path &jpeg, const std::filesystem::path &dir);

// cjpeg with the given options, reading `ppm` and writing the returned file's bytes.
std::string Cjpeg(const std::vector<std::string> &options, const std::filesystem::path &ppm,
                  const std::filesystem::path &dir);

// A four-component (CMYK) JPEG from top-down c, m, y, k samples, with or without the Adobe
// marker (libjpeg stores the samples as given either way).
std::string EncodeCmyk(uint32_t width, uint32_t height, const std::vector<uint8_t> &cmyk,
                       bool adobeMarker, int quality);

// The offset of the first marker segment `marker` (0xFFxx) before the first scan, or npos.
size_t FindSegment(const std::string &jpeg, uint16_t marker);

// The file with marker segments (marker code 0xE0..0xFE, payload after the length) inserted
// just after SOI, in the order given.
std::string WithSegments(const std::string &jpeg, const std::vector<std::pair<int, std::string>> &segments);

// The file with a COM marker holding `text` inserted just after SOI.
std::string WithComment(const std::string &jpeg, const std::string &text);

// The number of a file's SOF: 0xC0 baseline, 0xC2 progressive, ...; 0 when there is none.
int SofType(const std::string &jpeg);

}  // namespace jpegref
