#include "registry/install.h"

#include "handlers/describe.h"
#include "registry/handler_list.h"
#include "registry/path_text.h"
#include "registry/profile_format.h"
#include "registry/registered_query.h"
#include "util/pxlutil_calls.h"

#include <pxl/os2dos.h>

#include <cstring>
#include <span>
#include <string_view>

namespace pxl::registry {

namespace {

// The library key of an install in `key`, the file copied into the target directory first
// when there is one.
APIRET BuildLibraryKey(const char *sourcePath, const char *targetDir, KeyBuffer &key) {
    key[0] = '\0';
    if (targetDir) {
        if (!util::ResolveDirectory(targetDir, key)) return PXL_ERR_BAD_PATH;
        const char *fileName = util::FileNamePart(sourcePath);
        if (!fileName) return PXL_ERR_FILE_NOT_FOUND;
        // The key of the copy must fit before the copy is made.
        const std::size_t dirLength = std::strlen(key.data());
        if (dirLength + 1 + strnlen(fileName, kKeySize) > kMaxKeyLength) return PXL_ERR_BAD_PATH;
        // The copy arrives in the directory under the source's own file name, replacing a
        // file of that name.
        if (APIRET rc = DosCopy(sourcePath, key.data(), DCPY_EXISTING)) return rc;
        AppendBounded(key, "\\");
        AppendBounded(key, fileName);
    } else {
        // The caller checked the length: the path fits with its NUL.
        CopyStringBounded(key, sourcePath);
    }
    UpperCaseAZ(key);
    return NO_ERROR;
}

// Steps 4 to 8: load, describe, write. The module and the block are released on return.
APIRET DescribeAndRegister(const char *sourcePath, const char *libraryKey) {
    handlers::RecordBlock block;
    handlers::DescribedLibrary library;
    // The library is loaded from sourcePath also when a copy was made.
    if (APIRET rc = library.Open(sourcePath)) return rc;
    USHORT handlers = 0;
    if (APIRET rc = handlers::DescribeAll(library, block, handlers)) return rc;
    std::span<const HandlerInfo> records = block.records().first(handlers);
    for (const HandlerInfo &record : records) {
        if (!DescriptionTextsFit(record)) return ERROR_INVALID_NAME;
    }
    // The count first, then each handler's description, signature (at most its first 16
    // bytes) and flavor text; the first failing write ends it, what was written stays.
    return RegisterLibrary(libraryKey, records);
}

}  // namespace

bool DescriptionTextsFit(const HandlerInfo &record) {
    const std::string_view name(record.name,
                                BoundedLength(record.name, sizeof record.name, kMaxNameLength));
    const std::string_view extensions(
        record.extensions,
        BoundedLength(record.extensions, sizeof record.extensions, kMaxExtensionsLength));
    // An empty field would leave two separators side by side, and the fields after it would
    // not read back.
    return !name.empty() && !extensions.empty() && name.find(';') == std::string_view::npos &&
           extensions.find(';') == std::string_view::npos;
}

APIRET InstallLibrary(const char *sourcePath, const char *targetDir) {
    if (!sourcePath) return PXL_ERR_FILE_NOT_FOUND;
    // Registered as given, the path is the key: one that cannot fit is refused at once.
    if (!targetDir && strnlen(sourcePath, kKeySize) > kMaxKeyLength) return PXL_ERR_BAD_PATH;
    if (!util::FileExists(sourcePath)) return PXL_ERR_FILE_NOT_FOUND;

    KeyBuffer key;
    if (APIRET rc = BuildLibraryKey(sourcePath, targetDir, key)) return rc;
    APIRET result = DescribeAndRegister(sourcePath, key.data());
    // A failed install leaves the list as it was, even when it wrote part of the registry.
    if (result == NO_ERROR) LoadHandlerList();
    return result;
}

APIRET DeinstallNamedLibrary(const char *libraryPath) {
    if (!libraryPath) return PXL_ERR_PROFILE_READ;
    if (APIRET rc = RemoveLibrary(libraryPath)) return rc;
    // Once the library was found the result is 0, whatever the deletions and the rebuild gave.
    LoadHandlerList();
    return NO_ERROR;
}

APIRET DeinstallLibrary(USHORT libraryNumber) {
    HandlerLibInfo record;
    std::memset(&record, 0, sizeof record);
    if (APIRET rc = QueryRegistered(ProcessHandlerList(), PXL_QUERY_LIBRARIES, libraryNumber,
                                    nullptr, &record, 0))
        return rc;
    // A copy of the key: the rebuild frees the list's own.
    return DeinstallNamedLibrary(record.libraryPath);
}

}  // namespace pxl::registry
