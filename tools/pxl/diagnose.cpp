// Errors of the image commands put in terms of the registry: an image that no handler can take
// because none is registered, and a failure to load a registered library whose file is gone,
// which the library reports with the loader's code as if the image were missing.
#include "tool.h"

#include <algorithm>
#include <fstream>

namespace pxl::tool {

namespace {

// The loader's codes for a library that cannot be loaded from its file.
bool IsLoaderCode(APIRET code) {
    return code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND ||
           code == ERROR_BAD_EXE_FORMAT || code == ERROR_PROC_NOT_FOUND;
}

// The leading bytes detection compares with the signatures; empty when the file cannot be read.
std::vector<uint8_t> LeadingBytes(const std::string &file) {
    std::ifstream in(file, std::ios::binary);
    char buf[16] = {};
    in.read(buf, sizeof buf);
    const auto got = in ? sizeof buf : static_cast<size_t>(std::max<std::streamsize>(in.gcount(), 0));
    return std::vector<uint8_t>(buf, buf + got);
}

std::string ExtensionOf(const std::string &file) {
    const size_t slash = file.find_last_of("/\\");
    const size_t dot = file.rfind('.');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return {};
    return file.substr(dot + 1);
}

// The registered libraries whose files are missing and whose handlers detection would offer
// `file` (by its leading bytes or its extension), by key.
std::vector<std::pair<std::string, std::string>> MissingCandidates(const std::string &file) {
    std::vector<std::pair<std::string, std::string>> out;  // key, handler names
    const auto handlers = pxl::handlers();
    const auto owner = LibraryOfHandlers(pxl::libraries());
    const auto lead = LeadingBytes(file);
    const std::string ext = ExtensionOf(file);
    for (const auto &h : handlers) {
        if (!h.libraryMissing()) continue;
        const bool bySignature = !h.signature.empty() && h.signature.size() <= lead.size() &&
                                 std::equal(h.signature.begin(), h.signature.end(), lead.begin());
        if (!bySignature && !(!ext.empty() && h.hasExtension(ext))) continue;
        for (const auto &[id, key] : owner) {
            if (id != h.id) continue;
            auto at = std::find_if(out.begin(), out.end(), [&](const auto &o) { return o.first == key; });
            if (at == out.end()) out.emplace_back(key, h.name);
            else at->second += ", " + h.name;
        }
    }
    return out;
}

}  // namespace

std::string ShownPath(const std::string &key) {
    if (const auto file = FileOfKey(key)) return file->string();
    // A file that is gone: as the tool saw it when it registered it, else the key's directory
    // as found on disk and its name as stored.
    static const auto record = ToolRecord::Read();
    for (const auto &[recorded, stamp] : record)
        if (recorded == key && !stamp.file.empty()) return stamp.file;
    const size_t cut = key.find_last_of("/\\");
    std::string shown = key;
    if (cut != std::string::npos && cut > 0)
        if (const auto dir = FullName(key.substr(0, cut))) shown = *dir + key.substr(cut);
    std::replace(shown.begin(), shown.end(), '\\', '/');
    return shown;
}

bool RegistryEmpty() {
    try {
        return pxl::handlers().empty();
    } catch (const Error &) {
        return false;
    }
}

std::string_view kNoHandlers = "no handlers registered; run `pxl setup`";

ImageFailure ExplainImageFailure(const std::string &file, APIRET code) {
    ImageFailure f;
    f.code = code;
    try {
        if (code == PXL_ERR_UNKNOWN_FORMAT && RegistryEmpty()) {
            f.message = std::string(kNoHandlers);
            return f;
        }
        std::error_code ec;
        if (IsLoaderCode(code) && std::filesystem::is_regular_file(file, ec)) {
            const auto missing = MissingCandidates(file);
            if (!missing.empty()) {
                f.library = ShownPath(missing.front().first);
                f.key = missing.front().first;
                f.handlers = missing.front().second;
            }
        }
    } catch (const std::exception &) {
        // Without the registry's answer the library's code stands alone.
    }
    return f;
}

void PrintImageError(std::string_view command, const std::string &file, APIRET code) {
    const ImageFailure f = ExplainImageFailure(file, code);
    const std::string what = std::string(command) + ": " + file;
    if (!f.message.empty()) PrintError(what, f.message);
    else if (!f.library.empty())
        PrintError(what + ": handler library " + f.library, code,
                   "registered for " + f.handlers + "; install it again, or pxl remove '" + f.key + "'");
    else PrintError(what, code);
}

json ImageErrorJson(const std::string &file, APIRET code) {
    const ImageFailure f = ExplainImageFailure(file, code);
    json j = ErrorJson(code);
    if (!f.message.empty()) j["detail"] = f.message;
    if (!f.library.empty()) j["missing_library"] = {{"path", f.library}, {"key", f.key}, {"handlers", f.handlers}};
    return j;
}

}  // namespace pxl::tool
