// Metadata in the handler tests: blobs set on and read from bitmaps through the engine's
// calls, the metadata properties of a stream, small EXIF and XMP blocks, and exiftool as an
// independent reader of the files the tests write.
#pragma once

#include "handler_harness.h"
#include "testsupport.h"

#include <pxl/os2gpi.h>
#include <pxl/pxlifh.h>

#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pxltest {

// The bitmap's blob `name` (empty when it has none).
inline std::string BitmapMeta(HBITMAP hbm, const char *name) {
    const LONG n = GpiQueryBitmapMeta(hbm, name, nullptr, 0);
    if (n <= 0) return {};
    std::string out(static_cast<size_t>(n), '\0');
    GpiQueryBitmapMeta(hbm, name, reinterpret_cast<PBYTE>(out.data()), static_cast<ULONG>(n));
    return out;
}

inline bool SetBitmapMeta(HBITMAP hbm, const char *name, std::string_view bytes) {
    return GpiSetBitmapMeta(hbm, name, reinterpret_cast<const BYTE *>(bytes.data()), static_cast<ULONG>(bytes.size()));
}

inline bool SetBitmapFrame(HBITMAP hbm, ULONG delayMs, USHORT disposal, ULONG loops) {
    GPIFRAMEINFO f{sizeof(GPIFRAMEINFO), delayMs, disposal, 0, loops};
    return GpiSetBitmapMeta(hbm, GPI_META_FRAME, reinterpret_cast<const BYTE *>(&f), sizeof f);
}

// The bitmap's frame blob; nullopt when it has none (or one of another size).
inline std::optional<GPIFRAMEINFO> BitmapFrame(HBITMAP hbm) {
    const std::string blob = BitmapMeta(hbm, GPI_META_FRAME);
    if (blob.size() != sizeof(GPIFRAMEINFO)) return std::nullopt;
    GPIFRAMEINFO f;
    std::memcpy(&f, blob.data(), sizeof f);
    return f;
}

// IFH_PROP_ICC / _EXIF / _XMP of a stream: the bytes, nullopt when the call fails or its size
// word disagrees with the bytes it gave.
inline std::optional<std::string> BlobProp(const HandlerLib &lib, HGSI stream, USHORT property) {
    std::vector<char> buffer(8u << 20);
    if (lib.Prop(stream, 1, property, buffer.data(), buffer.size()) != NO_ERROR) return std::nullopt;
    ULONG size = 0;
    std::memcpy(&size, buffer.data(), sizeof size);
    if (size > buffer.size() - 4) return std::nullopt;
    return std::string(buffer.data() + 4, size);
}

inline std::optional<IFHFILEINFO> FileInfoProp(const HandlerLib &lib, HGSI stream) {
    IFHFILEINFO info{};
    info.cbFix = sizeof info;
    if (lib.Prop(stream, 1, IFH_PROP_FILE_INFO, &info, sizeof info) != NO_ERROR) return std::nullopt;
    return info;
}

inline std::optional<ULONG> OrientationProp(const HandlerLib &lib, HGSI stream) {
    ULONG value = 0;
    if (lib.Prop(stream, 1, IFH_PROP_ORIENTATION, &value, sizeof value) != NO_ERROR) return std::nullopt;
    return value;
}

// A big-endian EXIF block (from its TIFF header): IFD0 with Make "pxltest" and the orientation.
inline std::string ExifBlock(uint16_t orientation) {
    std::string b("MM\0*\0\0\0\x08", 8);
    auto u16 = [&](uint32_t v) { b += char(v >> 8), b += char(v & 0xFF); };
    auto u32 = [&](uint32_t v) { u16(v >> 16), u16(v & 0xFFFF); };
    u16(2);
    u16(0x010F), u16(2), u32(8), u32(38);  // Make: ASCII, 8 bytes at offset 38
    u16(0x0112), u16(3), u32(1), u16(orientation), u16(0);
    u32(0);  // no next directory
    b += std::string("pxltest\0", 8);
    return b;
}

inline std::string XmpPacket(std::string_view title) {
    return "<?xpacket begin=\"\xEF\xBB\xBF\" id=\"W5M0MpCehiHzreSzNTczkc9d\"?>"
           "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"><rdf:RDF "
           "xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\"><rdf:Description "
           "xmlns:dc=\"http://purl.org/dc/elements/1.1/\"><dc:title><rdf:Alt><rdf:li "
           "xml:lang=\"x-default\">" +
           std::string(title) +
           "</rdf:li></rdf:Alt></dc:title></rdf:Description></rdf:RDF></x:xmpmeta><?xpacket end=\"w\"?>";
}

// An ICC profile to carry: the corpus's profile `name` when the corpora are there, else
// `fallbackBytes` of a fixed pattern behind a profile header's size field.
inline std::string IccProfile(const char *name, size_t fallbackBytes) {
    const std::filesystem::path p = CorpusDir("jpeg-turbo-testimages") / name;
    if (!CorpusDir("jpeg-turbo-testimages").empty() && std::filesystem::exists(p)) return ReadFile(p);
    std::string icc(fallbackBytes, '\0');
    for (size_t i = 0; i < icc.size(); ++i) icc[i] = char((i * 131 + 7) & 0xFF);
    for (int i = 0; i < 4; ++i) icc[size_t(i)] = char((fallbackBytes >> (24 - 8 * i)) & 0xFF);
    return icc;
}

inline bool HaveTool(const char *path) { return std::filesystem::exists(path); }

// exiftool's standard output for `args` then the file; nullopt when it fails.
inline std::optional<std::string> Exiftool(const std::vector<std::string> &args, const std::filesystem::path &file) {
    std::vector<std::string> argv{"/usr/bin/exiftool"};
    argv.insert(argv.end(), args.begin(), args.end());
    argv.push_back(file.string());
    const ChildResult r = RunProcess(argv, ChildOptions{.timeoutSeconds = 60});
    if (r.status != 0) return std::nullopt;
    return r.out;
}

// ImageMagick's identify -format FORMAT over the file; nullopt when it fails.
inline std::optional<std::string> Identify(const std::string &format, const std::filesystem::path &file) {
    const ChildResult r =
        RunProcess({"/usr/bin/identify", "-format", format, file.string()}, ChildOptions{.timeoutSeconds = 60});
    if (r.status != 0) return std::nullopt;
    return r.out;
}

}  // namespace pxltest
