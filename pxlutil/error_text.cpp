// PxlErrorText: one table of every result code the system gives.
#include <pxl/os2dos.h>
#include <pxl/os2gpi.h>
#include <pxl/pxlifh.h>
#include <pxl/pxlmain.h>
#include <pxl/pxlutil.h>

#include <algorithm>
#include <array>

namespace pxl::util {
namespace {

// Turns a numeric result code into a short fixed text. The texts sit in a table built at compile
// time, and a compile-time check refuses the build unless its codes strictly ascend. That order is
// what lets PxlErrorText find an entry by binary search. Platform, handler and library codes share
// the table, and a code without an entry gets a fallback text, so a caller never receives null.
struct CodeText {
    APIRET code;
    PCSZ text;
};

// A new entry goes where its numeric value belongs, which need not be the end of its group. The
// array's size is deduced from the entries, so there is no count to update. The -1 entry stands
// last because the cast to the unsigned APIRET makes it the largest value.
constexpr std::array kTexts{
    // Platform services.
    CodeText{NO_ERROR, "no error"},
    CodeText{ERROR_INVALID_FUNCTION, "invalid function"},
    CodeText{ERROR_FILE_NOT_FOUND, "file not found"},
    CodeText{ERROR_PATH_NOT_FOUND, "path not found"},
    CodeText{ERROR_TOO_MANY_OPEN_FILES, "too many open files or handles"},
    CodeText{ERROR_ACCESS_DENIED, "access denied"},
    CodeText{ERROR_INVALID_HANDLE, "invalid handle"},
    CodeText{ERROR_NOT_ENOUGH_MEMORY, "not enough memory"},
    CodeText{ERROR_NO_MORE_FILES, "no more files"},
    CodeText{ERROR_WRITE_FAULT, "write fault"},
    CodeText{ERROR_READ_FAULT, "read fault"},
    CodeText{ERROR_HANDLE_EOF, "end of file reached"},
    CodeText{ERROR_FILE_EXISTS, "file exists"},
    CodeText{ERROR_INVALID_PARAMETER, "invalid parameter"},
    CodeText{ERROR_OPEN_FAILED, "not a regular file (a FIFO, device or socket)"},
    CodeText{ERROR_BUFFER_OVERFLOW, "buffer too small"},
    CodeText{ERROR_DISK_FULL, "disk full"},
    CodeText{ERROR_INVALID_NAME, "invalid name"},
    CodeText{ERROR_PROC_NOT_FOUND, "entry point not found"},
    CodeText{ERROR_NEGATIVE_SEEK, "seek before the start"},
    CodeText{ERROR_BAD_EXE_FORMAT, "not a loadable module"},
    CodeText{ERROR_FILENAME_EXCED_RANGE, "file name too long"},
    CodeText{ERROR_DIRECTORY, "is a directory"},
    // Handler libraries.
    CodeText{IFH_ERR_CORRUPT, "image data is corrupt"},
    CodeText{IFH_ERR_TRUNCATED, "image data is truncated"},
    CodeText{IFH_ERR_UNSUPPORTED, "image variant not supported"},
    CodeText{IFH_ERR_BAD_PARAM, "invalid handler parameter"},
    CodeText{IFH_ERR_NO_MEMORY, "handler out of memory"},
    CodeText{IFH_ERR_IO, "stream read or write failed"},
    CodeText{IFH_ERR_TOO_LARGE, "image too large"},
    CodeText{IFH_ERR_BITMAP, "bitmap cannot be created or read"},
    CodeText{IFH_ERR_NULL_POINTER, "handler got a null pointer"},
    CodeText{IFH_ERR_INTERNAL, "codec library failed"},
    // The library.
    CodeText{PXL_ERR_NO_HANDLERS, "no handlers installed"},
    CodeText{PXL_ERR_UNKNOWN_FORMAT, "unknown image format"},
    CodeText{PXL_ERR_NULL_POINTER, "null pointer argument"},
    CodeText{PXL_ERR_FILE_NOT_FOUND, "handler library not found"},
    CodeText{PXL_ERR_BAD_PATH, "bad path or directory"},
    CodeText{PXL_ERR_PROFILE_WRITE, "cannot write the user profile"},
    CodeText{PXL_ERR_PROFILE_READ, "cannot read the user profile"},
    CodeText{PXL_ERR_NO_MEMORY, "out of memory"},
    CodeText{PXL_ERR_BAD_INDEX, "invalid index or handler number"},
    CodeText{PXL_ERR_BAD_TYPE, "invalid query type"},
    CodeText{PXL_WARN_LIB_MISSING, "registered, but a library file is missing"},
    CodeText{PXL_ERR_BITMAP, "bitmap cannot be queried or copied"},
    // Graphics calls that answer with a count report failure as -1.
    CodeText{static_cast<APIRET>(GPI_ALTERROR), "graphics call failed"},
};

// Compares neighbours from the second entry on; >= rejects equal codes as well as descending ones.
// Codes 2, 3, 3 fail at i = 2, since 3 >= 3.
constexpr bool SortedByCode() {
    for (size_t i = 1; i < kTexts.size(); ++i) {
        if (kTexts[i - 1].code >= kTexts[i].code) return false;
    }
    return true;
}
// Without this check a misplaced entry would still compile, and the binary search could miss codes
// that are in the table.
static_assert(SortedByCode(), "kTexts is sorted by code, each code once");

}  // namespace
}  // namespace pxl::util

// The result points to a string literal: it stays valid for as long as the module is loaded and
// must not be freed.
extern "C" PXLAPI PCSZ PxlErrorText(APIRET code) {
    using pxl::util::kTexts;
    // Finds the first entry whose code is not below the one asked for, which for an absent code is
    // its next higher neighbour or the end.
    auto it = std::lower_bound(kTexts.begin(), kTexts.end(), code,
                               [](const auto &entry, APIRET c) { return entry.code < c; });
    // The end test comes first because the end iterator must not be dereferenced. Between
    // neighbours 5 and 8, a query for 7 lands on 8, fails the comparison and gives the fallback.
    return it != kTexts.end() && it->code == code ? it->text : "unknown error";
}
