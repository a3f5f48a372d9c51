/*
 * Reads the handler list from a user profile whose bytes the input has damaged. SetProfileFolder
 * must run first: it registers a fixed set of libraries through the registry code and keeps the
 * finished file in g_base. Each input then patches a fresh copy of those bytes, which is written
 * to disk, named in USER_INI and read back, so damage never carries over from one input to the
 * next.
 */
#include "profile_target.h"
#include "fuzz_input.h"

#include "handler_list_target.h"
#include "registry/profile_format.h"

#include <pxl/os2prf.h>
#include <pxl/pxlmain.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace pxlfuzz {
namespace {

namespace fs = std::filesystem;

constexpr int kLibraries = 12;
constexpr int kMaxOperations = 64;

fs::path g_folder;
std::vector<uint8_t> g_base;
unsigned g_serial = 0;

// Builds a record from its two numbers alone, so the starting profile has the same records in each
// process. The signature length varies with n: 3 bytes for n = 1, none for n = 4. Library 2 with n
// = 1 gets the signature 0x21 0x22 0x23.
HandlerInfo MakeRecord(int library, int n) {
    HandlerInfo r;
    std::memset(&r, 0, sizeof r);
    r.handlerId = static_cast<USHORT>(n);
    r.handlerData = static_cast<ULONG>(100 * library + n);
    r.flags = static_cast<ULONG>(n == 2 ? 0x40000000 : n);
    std::snprintf(r.name, sizeof r.name, "Format %d.%d", library, n);
    std::snprintf(r.extensions, sizeof r.extensions, "F%d%d EXT%d", library, n, n);
    std::snprintf(r.flavors, sizeof r.flavors, "caps=load,info%s;mime=image/x-f%d;desc=format %d of library %d",
                  n == 1 ? ",save" : "", library, n, library);
    r.signatureLength = static_cast<ULONG>(n % 4 == 0 ? 0 : 2 + n);
    for (ULONG i = 0; i < r.signatureLength; ++i) r.signature[i] = static_cast<BYTE>(library * 16 + n + i);
    return r;
}

// SQLite would apply a leftover write-ahead log or rollback journal to a new database of the same
// name, so the side files go with the main one. Files that do not exist are no error.
void RemoveProfileFiles(const fs::path &path) {
    std::error_code ec;
    for (const char *suffix : {"", "-wal", "-shm", "-journal"})
        fs::remove(path.string() + suffix, ec);
}

using Reader = InputReader;

void Patch(Reader &r, std::vector<uint8_t> &db) {
    static constexpr uint32_t kValues[] = {0,          1,          2,     0x7F,  0x80,      0xFF,
                                           0x100,      512,        1024,  4096,  65536,     0x7FFFFFFF,
                                           0x80000000, 0xFFFFFFFF, 13,    5,     0x0D000000, 0x05000000};
    for (int op = 0; !r.done() && op < kMaxOperations; ++op) {
        const uint8_t kind = r.Byte() % 6;
        // An empty file has no byte to change, and the modulo below would divide by zero, so only
        // the resize goes on; other kinds use up just their own byte.
        if (db.empty() && kind != 4) continue;
        const uint32_t offset = r.U16();
        const size_t at = db.empty() ? 0 : offset % db.size();
        switch (kind) {
        case 0: {  // overwrite: a length, then that many bytes (cut at the file's end)
            const size_t n = r.Byte();
            for (size_t i = 0; i < n && !r.done(); ++i) {
                const uint8_t b = r.Byte();
                // Bytes beyond the end are read but dropped, so the next operation starts at the
                // same input byte whatever the file's size.
                if (at + i < db.size()) db[at + i] = b;
            }
            break;
        }
        // The low bit is forced on, so the operation always changes the byte.
        case 1: db[at] ^= static_cast<uint8_t>(r.Byte() | 1); break;
        case 2:
        case 3: {  // a big-endian 32-bit value
            const uint8_t pick = r.Byte();
            const uint32_t v = kind == 2 ? kValues[pick % std::size(kValues)] : r.U32();
            for (int i = 0; i < 4 && at + i < db.size(); ++i)
                db[at + i] = static_cast<uint8_t>(v >> (24 - 8 * i));
            break;
        }
        // A file can grow to at most twice its size, within what 16 bits can say; added bytes are
        // zero.
        case 4: db.resize(db.empty() ? r.U16() : r.U16() % (2 * db.size() + 1)); break;
        default: {  // copy a range (pages over pages)
            const size_t from = r.U16() % db.size();
            // The length is cut so that both source and target stay inside the file; the two may
            // overlap, hence memmove.
            const size_t n = std::min<size_t>({size_t{r.U16() % 8192u}, db.size() - at, db.size() - from});
            std::memmove(db.data() + at, db.data() + from, n);
            break;
        }
        }
    }
}

}  // namespace

APIRET SetProfileFolder(const fs::path &folder) {
    std::error_code ec;
    fs::create_directories(folder, ec);
    g_folder = folder;
    const fs::path base = folder / "base.db";
    RemoveProfileFiles(base);
    setenv("USER_INI", base.c_str(), 1);
    for (int library = 1; library <= kLibraries; ++library) {
        std::vector<HandlerInfo> records;
        // Between one and four records each: library 3 gets four, library 4 gets one.
        for (int n = 1; n <= 1 + library % 4; ++n) records.push_back(MakeRecord(library, n));
        const std::string key = "/opt/pxl/handlers\\LIBRARY" + std::to_string(library) + ".DLL";
        if (APIRET rc = pxl::registry::RegisterLibrary(key.c_str(), records)) return rc;
    }
    // Pointing the profile elsewhere closes the connection to this one, which moves every
    // change out of the write-ahead log into the file.
    const fs::path none = folder / "none.db";
    RemoveProfileFiles(none);
    setenv("USER_INI", none.c_str(), 1);
    ULONG size = 0;
    // Called only to make the platform notice the new USER_INI; neither its result nor the size is
    // used.
    PrfQueryProfileSize(HINI_USERPROFILE, "PXL110_DLLS", nullptr, &size);
    std::ifstream in(base, std::ios::binary);
    g_base.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    const fs::path log = base.string() + "-wal";
    // A log that still holds data means the main file lacks some of the changes, so its bytes
    // would not be a complete starting profile.
    if (g_base.empty() || (fs::exists(log, ec) && fs::file_size(log, ec) > 0)) return PXL_ERR_PROFILE_READ;
    return NO_ERROR;
}

Findings ExerciseProfileBytes(std::span<const uint8_t> input) {
    std::vector<uint8_t> db = g_base;
    Reader r(input);
    Patch(r, db);
    // A new file each time (two names in turn): the platform opens it afresh, and nothing of
    // the previous input's log is left beside it.
    const fs::path path = g_folder / ("profile" + std::to_string(g_serial++ % 2) + ".db");
    RemoveProfileFiles(path);
    {
        // The inner block closes the stream, and so flushes it, before the profile is read.
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char *>(db.data()), static_cast<std::streamsize>(db.size()));
    }
    setenv("USER_INI", path.c_str(), 1);
    // An FNV-1a hash of the raw input, not of the patched file. An empty input keeps the starting
    // value and reads the undamaged profile.
    uint32_t hash = 2166136261u;
    for (uint8_t b : input) hash = (hash ^ b) * 16777619u;
    return ReadAndCheckHandlerList(hash);
}

}  // namespace pxlfuzz
