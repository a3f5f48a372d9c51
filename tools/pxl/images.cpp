// pxl info and pxl palette: what the library makes of image files. info loads no picture: it
// asks for the image information, the colour table and the image count only.
#include "tool.h"

#include <pxl/os2dos.h>

#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <map>
#include <iostream>

namespace fs = std::filesystem;

namespace pxl::tool {

namespace {

std::string HandlerName(USHORT id, const std::vector<Handler> &hs) {
    for (const auto &h : hs)
        if (h.id == id) return h.name;
    return std::string("#").append(std::to_string(id));
}

struct FileInfo {
    uintmax_t bytes = 0;
    BITMAPINFOHEADER2 header{};
    std::optional<size_t> paletteEntries;  // unknown when the handler gives no colour table
    std::optional<ULONG> images;
    USHORT handlerId = 0;
    // What the file stores, and its metadata: unknown when the handler does not tell.
    std::optional<IFHFILEINFO> stored;
    std::optional<ULONG> icc, exif, xmp;  // sizes in bytes, 0 when the file has none
    std::optional<ULONG> orientation;
};

std::optional<ULONG> BlobSize(Stream &s, USHORT handler, USHORT property) {
    ULONG size = 0;
    s.seek(0);
    if (!pxl::metaProperty(s, handler, property, &size, /*sizeOnly=*/true)) return std::nullopt;
    return size;
}

const char *ColorSpaceWord(ULONG cs) {
    switch (cs) {
    case IFH_CS_GREY: return "grey";
    case IFH_CS_RGB: return "rgb";
    case IFH_CS_PALETTE: return "palette";
    case IFH_CS_CMYK: return "cmyk";
    case IFH_CS_YCBCR: return "ycbcr";
    default: return "unknown";
    }
}

const char *SampleFormatWord(ULONG f) {
    switch (f) {
    case IFH_SAMPLE_INT: return "int";
    case IFH_SAMPLE_FLOAT: return "float";
    default: return "uint";
    }
}

// "16-bit rgb+alpha", "8-bit palette", "32-bit float grey"; "?" when unknown.
std::string SamplesText(const std::optional<IFHFILEINFO> &f) {
    if (!f) return "?";
    std::string s = std::to_string(f->ulBitsPerSample) + "-bit ";
    if (f->ulSampleFormat != IFH_SAMPLE_UINT) s.append(SampleFormatWord(f->ulSampleFormat)).append(" ");
    s += ColorSpaceWord(f->ulColorSpace);
    if (f->fAlpha) s += "+alpha";
    return s;
}

// "icc 3144, exif 210, orientation 6"; "-" when the file has none, "?" when unknown.
std::string MetadataText(const FileInfo &fi) {
    if (!fi.icc && !fi.exif && !fi.xmp && !fi.orientation) return "?";
    std::string s;
    auto add = [&](const char *name, const std::optional<ULONG> &v, bool shown) {
        if (!v || !shown) return;
        s.append(s.empty() ? "" : ", ").append(name).append(" ").append(std::to_string(*v));
    };
    add("icc", fi.icc, fi.icc && *fi.icc);
    add("exif", fi.exif, fi.exif && *fi.exif);
    add("xmp", fi.xmp, fi.xmp && *fi.xmp);
    add("orientation", fi.orientation, fi.orientation && *fi.orientation != 1);
    return s.empty() ? "-" : s;
}

json MetadataJson(const FileInfo &fi) {
    auto value = [](const std::optional<ULONG> &v) { return v ? json(*v) : json(nullptr); };
    return {{"icc", value(fi.icc)}, {"exif", value(fi.exif)}, {"xmp", value(fi.xmp)},
            {"orientation", value(fi.orientation)}};
}

// The registered handlers with the library each lives in, in detection order.
struct Candidate {
    const Handler *handler;
    std::string library;
};

// The handler libraries loaded to ask them directly, given back when the object goes.
class DirectInfo {
public:
    ~DirectInfo() {
        for (auto &[key, lib] : loaded_)
            if (lib.module) DosFreeModule(lib.module);
    }
    // IfhQueryImageInfo of the library `key`; null when it cannot be reached.
    PFN_IfhQueryImageInfo Entry(const std::string &key) {
        auto &lib = loaded_[key];
        if (!lib.tried) {
            lib.tried = true;
            PFN pfn = nullptr;
            if (LoadModuleProc(key.c_str(), &lib.module, "IfhQueryImageInfo", &pfn) == NO_ERROR)
                lib.entry = reinterpret_cast<PFN_IfhQueryImageInfo>(pfn);
        }
        return lib.entry;
    }

private:
    struct Loaded {
        bool tried = false;
        HMODULE module = 0;
        PFN_IfhQueryImageInfo entry = nullptr;
    };
    std::map<std::string, Loaded> loaded_;
};

// The handler whose answer PxlQueryImageInfo gave for the stream (which reports no handler):
// the same passes over the same list (signature, extension, the remaining handlers), each
// candidate's library asked through its own IfhQueryImageInfo at the stream's start, the first
// answer that is not a refusal naming it. 0 when none answers now.
USHORT AnsweringHandler(Stream &s, const std::vector<Candidate> &list) {
    s.seek(0);
    std::array<std::byte, 16> lead{};
    if (s.read(lead) != lead.size()) return 0;
    s.seek(0);
    char name[CCHMAXPATH] = {};
    std::optional<std::string> extension;
    if (GsiQueryDeviceName(s.get(), name) == NO_ERROR) {
        const char *file = GetFileName(name, 0, 0);
        if (const char *dot = std::strrchr(file, '.')) extension = Upper(dot + 1);
    }
    // An empty signature matches every stream, as in the library's signature pass.
    auto signatureMatches = [&](const Handler &h) {
        return h.signature.empty() ||
               (h.signature.size() <= lead.size() &&
                std::memcmp(lead.data(), h.signature.data(), h.signature.size()) == 0);
    };
    auto extensionOccurs = [&](const Handler &h) {
        return extension && h.extensions.find(*extension) != std::string::npos;
    };
    DirectInfo direct;
    auto pass = [&](auto &&takesPart) -> USHORT {
        for (const Candidate &c : list) {
            if (!takesPart(*c.handler)) continue;
            const PFN_IfhQueryImageInfo entry = direct.Entry(c.library);
            if (!entry) return 0;  // the library would have ended the detection here
            BITMAPINFOHEADER2 scratch{};
            scratch.cbFix = sizeof scratch;
            if (entry(s.get(), 0, &scratch) != PXL_ERR_UNKNOWN_FORMAT) return c.handler->id;
        }
        return 0;
    };
    if (USHORT id = pass(signatureMatches)) return id;
    if (USHORT id = pass(extensionOccurs)) return id;
    return pass([&](const Handler &h) { return !extensionOccurs(h); });
}

// What the library says of the file without loading its picture: the natural format from
// PxlQueryImageInfo, then the colour table and the image count from the handler that answered.
FileInfo Inspect(const std::string &file, const std::vector<Candidate> &list) {
    FileInfo fi;
    std::error_code ec;
    fi.bytes = fs::file_size(file, ec);
    Stream s = Stream::open(file);
    fi.header = pxl::info(s, 0, file);
    fi.handlerId = AnsweringHandler(s, list);
    if (fi.handlerId == 0) return fi;
    // Not every handler gives a colour table or counts images; a refusal leaves it unknown.
    try {
        s.seek(0);
        fi.paletteEntries = pxl::colorTable(s, fi.handlerId).size();
    } catch (const Error &) {
        if (fi.header.cBitCount > 8) fi.paletteEntries = 0;
    }
    try {
        s.seek(0);
        fi.images = pxl::imageCount(s, fi.handlerId);
    } catch (const Error &) {
    }
    // What the file stores and its metadata, from the properties that read no pels; a handler
    // that does not answer them leaves them unknown.
    try {
        s.seek(0);
        fi.stored = pxl::fileInfo(s, fi.handlerId);
        if (fi.stored && !fi.images && fi.stored->ulImages) fi.images = fi.stored->ulImages;
        fi.icc = BlobSize(s, fi.handlerId, IFH_PROP_ICC);
        fi.exif = BlobSize(s, fi.handlerId, IFH_PROP_EXIF);
        fi.xmp = BlobSize(s, fi.handlerId, IFH_PROP_XMP);
        s.seek(0);
        fi.orientation = pxl::orientationProperty(s, fi.handlerId);
    } catch (const Error &) {
    }
    return fi;
}

}  // namespace

int RunInfo(const FilesArgs &args) {
    const Style out(STDOUT_FILENO);
    // Without a readable profile no handler is known: that is no unknown format.
    if (RefuseUnreadableProfile("info", args.json)) return kExitFailure;
    const auto hs = pxl::handlers();
    std::vector<Candidate> list;
    {
        const auto owner = LibraryOfHandlers(pxl::libraries());
        for (const auto &h : hs)
            for (const auto &[id, key] : owner)
                if (id == h.id) list.push_back({&h, key});
    }
    // The handler's library file, by its name on disk: with the handler's name it names the
    // handler whatever number the registration order gave it.
    auto libraryFile = [&](USHORT id) -> std::string {
        for (const Candidate &c : list)
            if (c.handler->id == id) {
                const auto file = FileOfKey(c.library);
                if (file) return file->filename().string();
                const size_t cut = c.library.find_last_of("\\/");
                return cut == std::string::npos ? c.library : c.library.substr(cut + 1);
            }
        return {};
    };
    auto handlerOf = [&](USHORT id) -> const Handler * {
        for (const auto &h : hs)
            if (h.id == id) return &h;
        return nullptr;
    };
    json files = json::array();
    bool failed = false;
    Table t({"FILE", "SIZE", "FORMAT", "SAMPLES", "COMPRESSION", "BITS", "PALETTE", "IMAGES",
             "METADATA", "HANDLER", "BYTES"});
    for (const auto &file : args.files) {
        try {
            const FileInfo fi = Inspect(file, list);
            const auto &h = fi.header;
            const Handler *handler = handlerOf(fi.handlerId);
            const std::string name = HandlerName(fi.handlerId, hs);
            const std::string library = libraryFile(fi.handlerId);
            const std::string mime = handler ? handler->flavor("mime").value_or("") : "";
            const auto &st = fi.stored;
            const bool said = st && st->szCompression[0] != '\0';
            const json compression = said ? json(st->szCompression) : json(nullptr);
            files.push_back({{"file", file},
                             {"bytes", fi.bytes},
                             {"width", h.cx},
                             {"height", h.cy},
                             {"format", handler ? json(name) : json(nullptr)},
                             {"mime", handler ? json(mime) : json(nullptr)},
                             {"bits_per_sample", st ? json(st->ulBitsPerSample) : json(nullptr)},
                             {"samples", st ? json(st->ulSamples) : json(nullptr)},
                             {"color_space", st ? json(ColorSpaceWord(st->ulColorSpace)) : json(nullptr)},
                             {"sample_format", st ? json(SampleFormatWord(st->ulSampleFormat)) : json(nullptr)},
                             {"alpha", st ? json(st->fAlpha != 0) : json(nullptr)},
                             {"compression", compression},
                             {"bits", h.cBitCount},
                             {"bitmap_compression", CompressionName(h.ulCompression)},
                             {"palette", fi.paletteEntries ? json(*fi.paletteEntries) : json(nullptr)},
                             {"images", fi.images ? json(*fi.images) : json(nullptr)},
                             {"metadata", MetadataJson(fi)},
                             {"handler", {{"id", fi.handlerId}, {"name", name}, {"library", library}}}});
            std::string bits = std::to_string(h.cBitCount);
            if (h.ulCompression != BCA_UNCOMP) bits.append(" ").append(CompressionName(h.ulCompression));
            std::string format = handler ? name : "?";
            if (!mime.empty()) format += " (" + mime + ")";
            t.Add({file, std::to_string(h.cx) + "x" + std::to_string(h.cy), format, SamplesText(st),
                   said ? std::string(st->szCompression) : "?", bits,
                   !fi.paletteEntries ? "?" : *fi.paletteEntries ? std::to_string(*fi.paletteEntries) : "-",
                   fi.images ? std::to_string(*fi.images) : "?", MetadataText(fi),
                   name + " (#" + std::to_string(fi.handlerId) + (library.empty() ? "" : ", " + library) + ")",
                   std::to_string(fi.bytes)});
        } catch (const Error &e) {
            failed = true;
            PrintImageError("info", file, e.code());
            files.push_back({{"file", file}, {"error", ImageErrorJson(file, e.code())}});
        }
    }
    if (args.json) PrintJson({{"files", files}});
    else if (!t.empty()) t.Print(out);
    return failed ? kExitFailure : kExitOk;
}

int RunPalette(const PathArgs &args) {
    const Style out(STDOUT_FILENO);
    std::vector<RGB2> table;
    USHORT bits = 0;
    try {
        const Image img = pxl::load(args.path);
        bits = img.bitmap.bitCount();
        table = img.bitmap.colorTable();
    } catch (const Error &e) {
        PrintImageError("palette", args.path, e.code());
        if (args.json) PrintJson({{"file", args.path}, {"error", ImageErrorJson(args.path, e.code())}});
        return kExitFailure;
    }
    if (args.json) {
        json entries = json::array();
        for (size_t i = 0; i < table.size(); ++i)
            entries.push_back({{"index", i}, {"red", table[i].bRed}, {"green", table[i].bGreen},
                               {"blue", table[i].bBlue}, {"options", table[i].fcOptions}});
        PrintJson({{"file", args.path}, {"bits", bits}, {"entries", entries}});
        return kExitOk;
    }
    if (table.empty()) {
        std::cout << args.path << ": " << bits << "-bit bitmap without a colour table\n";
        return kExitOk;
    }
    Table t({"INDEX", "RGB", "RED", "GREEN", "BLUE", ""});
    for (size_t i = 0; i < table.size(); ++i) {
        const RGB2 &c = table[i];
        char hex[8];
        std::snprintf(hex, sizeof hex, "#%02X%02X%02X", c.bRed, c.bGreen, c.bBlue);
        // A swatch in the colour itself, on a terminal that takes colour.
        std::string swatch;
        if (out.on())
            swatch = "\x1b[48;2;" + std::to_string(c.bRed) + ";" + std::to_string(c.bGreen) + ";" +
                     std::to_string(c.bBlue) + "m    \x1b[0m";
        t.Add({std::to_string(i), hex, std::to_string(c.bRed), std::to_string(c.bGreen),
               std::to_string(c.bBlue), swatch});
    }
    t.Print(out);
    return kExitOk;
}

}  // namespace pxl::tool
