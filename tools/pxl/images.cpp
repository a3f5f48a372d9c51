// pxl info and pxl palette: what the library makes of image files.
#include "tool.h"

#include <unistd.h>

#include <cstdio>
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
    size_t paletteEntries = 0;
    std::optional<ULONG> images;
    USHORT handlerId = 0;
};

FileInfo Inspect(const std::string &file) {
    FileInfo fi;
    std::error_code ec;
    fi.bytes = fs::file_size(file, ec);
    Stream s = Stream::open(file);
    Image img = pxl::load(s, {}, file);
    fi.handlerId = img.handlerId;
    fi.header = img.bitmap.header();
    fi.paletteEntries = img.bitmap.colorTable().size();
    // Not every handler counts images; a refusal leaves the count unknown.
    try {
        s.seek(0);
        fi.images = pxl::imageCount(s, img.handlerId);
    } catch (const Error &) {
    }
    return fi;
}

}  // namespace

int RunInfo(const FilesArgs &args) {
    const Style out(STDOUT_FILENO);
    const auto hs = pxl::handlers();
    json files = json::array();
    bool failed = false;
    Table t({"FILE", "SIZE", "BITS", "PALETTE", "IMAGES", "HANDLER", "BYTES"});
    for (const auto &file : args.files) {
        try {
            const FileInfo fi = Inspect(file);
            const auto &h = fi.header;
            files.push_back({{"file", file},
                             {"bytes", fi.bytes},
                             {"width", h.cx},
                             {"height", h.cy},
                             {"bits", h.cBitCount},
                             {"compression", CompressionName(h.ulCompression)},
                             {"palette", fi.paletteEntries},
                             {"images", fi.images ? json(*fi.images) : json(nullptr)},
                             {"handler", {{"id", fi.handlerId}, {"name", HandlerName(fi.handlerId, hs)}}}});
            std::string bits = std::to_string(h.cBitCount);
            if (h.ulCompression != BCA_UNCOMP) bits.append(" ").append(CompressionName(h.ulCompression));
            t.Add({file, std::to_string(h.cx) + "x" + std::to_string(h.cy), bits,
                   fi.paletteEntries ? std::to_string(fi.paletteEntries) : "-",
                   fi.images ? std::to_string(*fi.images) : "?",
                   HandlerName(fi.handlerId, hs) + " (#" + std::to_string(fi.handlerId) + ")",
                   std::to_string(fi.bytes)});
        } catch (const Error &e) {
            failed = true;
            PrintError("info: " + file, e.code());
            files.push_back({{"file", file}, {"error", ErrorJson(e.code())}});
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
        PrintError("palette: " + args.path, e.code());
        if (args.json) PrintJson({{"file", args.path}, {"error", ErrorJson(e.code())}});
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
