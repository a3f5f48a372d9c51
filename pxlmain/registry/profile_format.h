// The registry's layout in the user profile, in one place: the four applications, the keys, the
// form of every value, the writer that registers a library and the reader the handler list uses.
//
// Applications (all on HINI_USERPROFILE):
//   PXL110_DLLS        library key -> 2 bytes, the library's handler count (u16 little-endian)
//   PXL110_HANDLERS    handler key -> description string "%hu;%lu;%s;%s;%lu." (text)
//   PXL110_SIGNATURES  handler key -> signature bytes, 0 to 16 of them (raw, the length is the
//                      signature length)
//   PXL110_FLAVORS     handler key -> flavor text without its NUL (raw), at most 999 characters
// A library key is the upper-cased path of the handler library file; a handler key is the
// library key, ".", and the handler's number 1..count in decimal. Both are at most 259
// characters (a 260-byte buffer with the NUL).
#pragma once

#include <pxl/os2def.h>
#include <pxl/pxlmain.h>

#include <array>
#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace pxl::registry {

inline constexpr char kAppLibraries[] = "PXL110_DLLS";
inline constexpr char kAppHandlers[] = "PXL110_HANDLERS";
inline constexpr char kAppSignatures[] = "PXL110_SIGNATURES";
inline constexpr char kAppFlavors[] = "PXL110_FLAVORS";

// The most handlers the registry may hold: HandlerIds and the handler count are 16 bits.
inline constexpr std::size_t kMaxHandlers = 0xFFFF;

// A profile key with its NUL.
inline constexpr std::size_t kKeySize = CCHMAXPATH;
inline constexpr std::size_t kMaxKeyLength = kKeySize - 1;
using KeyBuffer = std::array<char, kKeySize>;

// The longest text of the name and extensions fields, and of a flavor text.
inline constexpr std::size_t kMaxNameLength = PXL_NAME_SIZE - 1;
inline constexpr std::size_t kMaxExtensionsLength = PXL_EXTENSIONS_SIZE - 1;
inline constexpr std::size_t kMaxFlavorsLength = PXL_FLAVORS_SIZE - 1;

// Length of a text field of a record: up to its NUL, bounded by the field's size (a field
// without a NUL is not read past) and by the format's limit.
std::size_t BoundedLength(const char *field, std::size_t fieldSize, std::size_t limit);

// ---- Keys -------------------------------------------------------------------------------

// "%s.%hu" of the library key and n into `out`. False, with `out` holding "", when the
// handler key would be longer than 259 characters; nothing is written beyond `out`.
bool FormatHandlerKey(std::string_view libraryKey, USHORT n, KeyBuffer &out);

// Whether the library key and every handler key 1..count of the library fit into 259
// characters.
bool HandlerKeysFit(std::string_view libraryKey, USHORT count);

// ---- Description string -----------------------------------------------------------------

// The fields of a description string as read back. Fields a read did not reach keep these
// values: 0 and empty strings.
struct Description {
    USHORT libIndex = 0;    // field 1, the handler's own number (HandlerInfo.handlerId)
    ULONG handlerData = 0;  // field 2
    char name[PXL_NAME_SIZE] = {};              // field 3, at most 39 characters
    char extensions[PXL_EXTENSIONS_SIZE] = {};  // field 4, at most 39 characters
    ULONG flags = 0;        // field 5
};

// The description string of a record, "%hu;%lu;%s;%s;%lu." of handlerId, handlerData, name,
// extensions and flags. name and extensions are taken up to their NUL and at most 39
// characters, so a record whose field lacks its NUL never makes the writer read past it.
std::string FormatDescription(const HandlerInfo &record);

// Reads a description string the way "%hu;%lu;%39[^;];%39[^;];%lu" does: numbers after
// optional white space and sign, each text field 1 to 39 characters up to the next ";", the
// text after the last number ignored. Stops at the first field that does not match and
// returns the number of fields filled (0 to 5); `out` is reset first, so every field not
// filled holds its default. Never writes more than a field holds.
int ParseDescription(std::string_view text, Description &out);

// ---- Writer (registration and removal) --------------------------------------------------

// Writes the library key with its handler count to PXL110_DLLS. 0 or PXL_ERR_PROFILE_WRITE.
APIRET WriteLibraryCount(const char *libraryKey, USHORT count);

// Writes handler n of the library: the description string, then the signature (its first
// signatureLength bytes, at most 16), then the flavor text (up to its NUL, at most 999
// characters). Stops at the first failing write: PXL_ERR_PROFILE_WRITE. A handler key that
// would exceed 259 characters writes nothing and gives PXL_ERR_BAD_PATH.
APIRET WriteHandler(const char *libraryKey, USHORT n, const HandlerInfo &record);

// Registers a library: its count, then for n = 1..count the handler written from record n-1,
// all in one profile transaction, so that other processes and a crash see the whole
// registration or none of it. PXL_ERR_BAD_INDEX, with nothing written, when the handlers of
// all registered libraries (this key's earlier registration not counted) and these would be
// more than 65535. The first failing write, or a failing commit, gives PXL_ERR_PROFILE_WRITE
// and leaves the profile as it was.
APIRET RegisterLibrary(const char *libraryKey, std::span<const HandlerInfo> records);

// Removes a library in one profile transaction: reads its count (none: PXL_ERR_PROFILE_READ,
// nothing changed), deletes the library key, then handler keys 1..count from the other three
// applications. A deletion or commit that fails gives PXL_ERR_PROFILE_WRITE and leaves the
// registration whole.
APIRET RemoveLibrary(const char *libraryKey);

// ---- Reader (the handler list) ----------------------------------------------------------

// The key list of PXL110_DLLS as the profile returned it: the library keys one after another,
// each with its NUL, closed by an empty key. The buffer holds two NULs beyond `size`, so a key
// list cut short by the profile still ends.
struct LibraryKeys {
    std::unique_ptr<char[]> buffer;
    std::size_t size = 0;  // bytes the profile reported for the key list
};

// Reads the key list. An empty result (no buffer) when the application is absent or the list
// reads back empty.
LibraryKeys ReadLibraryKeys();

// Calls fn(std::string_view key, const char *stored) for each key of the list, in order, up
// to the empty key; `stored` points at the key in the buffer.
template <typename Fn>
void ForEachLibraryKey(const LibraryKeys &keys, Fn &&fn) {
    if (!keys.buffer) return;
    std::size_t pos = 0;
    while (pos < keys.size) {
        const char *key = keys.buffer.get() + pos;
        std::size_t len = std::char_traits<char>::length(key);
        if (len == 0) break;
        fn(std::string_view(key, len), key);
        pos += len + 1;
    }
}

// The handler count of a registered library. False when the key is absent or its value is not
// exactly 2 bytes.
bool ReadLibraryCount(const char *libraryKey, USHORT &count);

// Whether the library key is registered: PrfQueryProfileData of PXL110_DLLS with a 2-byte
// buffer and a size of 2 reports success (the key exists and its value fits into 2 bytes).
bool IsLibraryRegistered(const char *libraryKey);

// Reads the description string of a handler key (size, then the text) and parses it. A value
// that is absent parses as empty, leaving every field at its default. Returns the number of
// fields filled.
int ReadDescription(const char *handlerKey, Description &out);

// Reads the flavor text into a zero-filled 1000-byte field; a longer text is cut at 999
// characters. False when the value cannot be read (the field then holds an empty string).
bool ReadFlavors(const char *handlerKey, std::span<char, PXL_FLAVORS_SIZE> flavors);

// Reads the signature: its length, then its bytes. A stored value longer than 16 bytes gives
// its first 16 bytes and length 16. False when the length or the bytes cannot be read; the
// length is then 0 and the bytes zero.
bool ReadSignature(const char *handlerKey, ULONG &length,
                   std::span<BYTE, PXL_SIGNATURE_SIZE> signature);

}  // namespace pxl::registry
