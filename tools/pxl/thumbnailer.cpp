// The freedesktop .thumbnailer entry that has file managers call `pxl thumbnail` for every
// mime type a handler loads. The entry is made from a list of handlers, so that whatever knows
// the handlers (the registry, a directory of handler libraries at install time, a system-wide
// set-up) writes the same text.
#include "tool.h"

#include <algorithm>
#include <cstring>
#include <iostream>
#include <set>

namespace fs = std::filesystem;

namespace pxl::tool {

namespace {

// An argument of a desktop entry's Exec key, quoted when it holds what the key reserves.
std::string ExecArgument(const std::string &arg) {
    if (!arg.empty() && arg.find_first_of(" \t\n\"'\\><~|&;$*?#()`=%") == std::string::npos) return arg;
    std::string out = "\"";
    for (char c : arg) {
        if (c == '"' || c == '`' || c == '$' || c == '\\') out += '\\';
        if (c == '%') out += '%';  // a field code's sign, written twice for itself
        out += c;
    }
    return out + "\"";
}

}  // namespace

std::vector<std::string> LoadedMimeTypes(const std::vector<Handler> &handlers) {
    std::set<std::string> types;
    for (const Handler &h : handlers) {
        if (!h.hasCap("load") && h.flavor("caps")) continue;
        for (const std::string &t : Split(h.flavor("mime").value_or(""), ','))
            if (t.find('/') != std::string::npos && t.find_first_of("; \t\n") == std::string::npos)
                types.insert(t);
    }
    return {types.begin(), types.end()};
}

std::string ThumbnailerEntry(const std::vector<Handler> &handlers, const std::string &exec) {
    std::string mime;
    for (const std::string &t : LoadedMimeTypes(handlers)) mime += t + ";";
    const std::string program = ExecArgument(exec);
    // TryExec is a plain path; Exec a command line whose arguments are quoted as needed.
    return "[Thumbnailer Entry]\n"
           "TryExec=" + exec + "\n"
           "Exec=" + program + " thumbnail %i %o --size %s\n"
           "MimeType=" + mime + "\n";
}

bool WriteThumbnailer(const fs::path &path, const std::string &entry, std::string *why) {
    TempFile tmp(path.has_parent_path() ? path.parent_path() : fs::path("."), TempPrefix(path),
                 0666, why);
    if (!tmp.ok()) return false;
    if (const int err = tmp.Write(std::as_bytes(std::span(entry))); err != 0) {
        *why = std::strerror(err);
        return false;
    }
    if (const int err = tmp.Publish(path, /*replace=*/true); err != 0) {
        *why = std::string("cannot rename into place: ") + std::strerror(err);
        return false;
    }
    return true;
}

int RunThumbnailer(const ThumbnailerArgs &args) {
    std::vector<Handler> handlers;
    try {
        if (args.scan) {
            for (const Library &lib : pxl::scanDirectory(*args.scan))
                for (Handler &h : pxl::scanLibrary(lib.path)) handlers.push_back(std::move(h));
        } else {
            if (RefuseUnreadableProfile("thumbnailer", false)) return kExitFailure;
            handlers = pxl::handlers();
        }
    } catch (const Error &e) {
        PrintError("thumbnailer", e.code());
        return kExitFailure;
    }
    const std::string exec = args.exec ? *args.exec : ExecutablePath().string();
    const std::string entry = ThumbnailerEntry(handlers, exec);
    if (!args.output) {
        std::cout << entry;
        return kExitOk;
    }
    std::string why;
    if (!WriteThumbnailer(*args.output, entry, &why)) {
        PrintError("thumbnailer: " + *args.output, why);
        return kExitFailure;
    }
    return kExitOk;
}

}  // namespace pxl::tool
