#include "registry/profile_format.h"

#include <pxl/os2prf.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <new>
#include <vector>

namespace pxl::registry {

std::size_t BoundedLength(const char *field, std::size_t fieldSize, std::size_t limit) {
    const void *nul = std::memchr(field, '\0', fieldSize);
    std::size_t len = nul ? static_cast<std::size_t>(static_cast<const char *>(nul) - field)
                          : fieldSize;
    return std::min(len, limit);
}

namespace {

std::size_t DecimalDigits(USHORT n) {
    std::size_t digits = 1;
    while (n >= 10) {
        n = static_cast<USHORT>(n / 10);
        ++digits;
    }
    return digits;
}


// ---- The scanner behind ParseDescription ------------------------------------------------

class Scanner {
public:
    explicit Scanner(std::string_view text) : text_(text) {}

    // scanf's %u family: white space, an optional sign, at least one decimal digit. The value
    // is read as a 64-bit unsigned long would be (saturating at 2^64-1 on overflow, else
    // negated modulo 2^64 for "-") and then cut to the field's width.
    template <typename T>
    bool Number(T &out) {
        while (pos_ < text_.size() && IsSpace(text_[pos_])) ++pos_;
        std::size_t p = pos_;
        bool negative = false;
        if (p < text_.size() && (text_[p] == '+' || text_[p] == '-')) {
            negative = text_[p] == '-';
            ++p;
        }
        std::size_t firstDigit = p;
        std::uint64_t value = 0;
        bool saturated = false;
        while (p < text_.size() && text_[p] >= '0' && text_[p] <= '9') {
            auto digit = static_cast<std::uint64_t>(text_[p] - '0');
            if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) saturated = true;
            else value = value * 10 + digit;
            ++p;
        }
        if (p == firstDigit) return false;
        // An overflow gives the largest value whatever the sign, as strtoul does.
        if (saturated) value = std::numeric_limits<std::uint64_t>::max();
        else if (negative) value = ~value + 1;
        out = static_cast<T>(value);
        pos_ = p;
        return true;
    }

    // scanf's %<N>[^;]: 1 to size-1 characters up to the next ";" or the end, then a NUL.
    bool Text(std::span<char> out) {
        std::size_t limit = out.size() - 1;
        std::size_t n = 0;
        while (n < limit && pos_ + n < text_.size() && text_[pos_ + n] != ';') ++n;
        if (n == 0) return false;
        std::memcpy(out.data(), text_.data() + pos_, n);
        out[n] = '\0';
        pos_ += n;
        return true;
    }

    bool Literal(char c) {
        if (pos_ >= text_.size() || text_[pos_] != c) return false;
        ++pos_;
        return true;
    }

private:
    static bool IsSpace(char c) {
        return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
    }

    std::string_view text_;
    std::size_t pos_ = 0;
};

// One write transaction on the user profile: everything written between its making and its
// commit reaches the profile together, or, when it is dropped uncommitted, not at all.
class ProfileTransaction {
public:
    ProfileTransaction() : open_(PrfBeginTransaction(HINI_USERPROFILE) != FALSE) {}
    ~ProfileTransaction() {
        if (open_) PrfRollbackTransaction(HINI_USERPROFILE);
    }
    ProfileTransaction(const ProfileTransaction &) = delete;
    ProfileTransaction &operator=(const ProfileTransaction &) = delete;

    bool open() const { return open_; }
    // 0, or PXL_ERR_PROFILE_WRITE when nothing was committed.
    APIRET Commit() {
        open_ = false;
        return PrfCommitTransaction(HINI_USERPROFILE) ? NO_ERROR : PXL_ERR_PROFILE_WRITE;
    }

private:
    bool open_;
};

// The handlers that the registered libraries other than `libraryKey` hold, by their counts.
std::uint64_t HandlersOfOtherLibraries(const char *libraryKey) {
    std::uint64_t total = 0;
    const LibraryKeys keys = ReadLibraryKeys();
    ForEachLibraryKey(keys, [&](std::string_view key, const char *stored) {
        if (key == libraryKey) return;
        USHORT count = 0;
        if (ReadLibraryCount(stored, count)) total += count;
    });
    return total;
}

// PrfQueryProfileString needs a buffer of at least one byte and writes at most size bytes.
std::size_t CheckedBufferSize(ULONG reported) {
    if (static_cast<std::uint64_t>(reported) + 1 > std::numeric_limits<std::size_t>::max())
        throw std::bad_alloc();
    return static_cast<std::size_t>(reported) + 1;
}

}  // namespace

// ---- Keys -------------------------------------------------------------------------------

static std::size_t HandlerKeyLength(std::string_view libraryKey, USHORT n) {
    return libraryKey.size() + 1 + DecimalDigits(n);
}

bool HandlerKeysFit(std::string_view libraryKey, USHORT count) {
    if (libraryKey.size() > kMaxKeyLength) return false;
    return count == 0 || HandlerKeyLength(libraryKey, count) <= kMaxKeyLength;
}

bool FormatHandlerKey(std::string_view libraryKey, USHORT n, KeyBuffer &out) {
    out[0] = '\0';
    if (HandlerKeyLength(libraryKey, n) > kMaxKeyLength) return false;
    int len = std::snprintf(out.data(), out.size(), "%.*s.%hu",
                            static_cast<int>(libraryKey.size()), libraryKey.data(),
                            static_cast<unsigned short>(n));
    if (len < 0 || static_cast<std::size_t>(len) > kMaxKeyLength) {
        out[0] = '\0';
        return false;
    }
    return true;
}

// ---- Description string -----------------------------------------------------------------

std::string FormatDescription(const HandlerInfo &record) {
    std::size_t nameLen = BoundedLength(record.name, sizeof record.name, kMaxNameLength);
    std::size_t extLen =
        BoundedLength(record.extensions, sizeof record.extensions, kMaxExtensionsLength);
    // At most 5 + 1 + 10 + 1 + 39 + 1 + 39 + 1 + 10 + 1 characters and the NUL.
    char text[128];
    int len = std::snprintf(text, sizeof text, "%hu;%lu;%.*s;%.*s;%lu.",
                            static_cast<unsigned short>(record.handlerId),
                            static_cast<unsigned long>(record.handlerData),
                            static_cast<int>(nameLen), record.name, static_cast<int>(extLen),
                            record.extensions, static_cast<unsigned long>(record.flags));
    if (len < 0) return std::string();
    return std::string(text, std::min(static_cast<std::size_t>(len), sizeof text - 1));
}

int ParseDescription(std::string_view text, Description &out) {
    out = Description{};
    // Stop at the NUL of a text read into a larger buffer, as a C string read would.
    if (auto nul = text.find('\0'); nul != std::string_view::npos) text = text.substr(0, nul);
    Scanner s(text);
    if (!s.Number(out.libIndex)) return 0;
    if (!s.Literal(';') || !s.Number(out.handlerData)) return 1;
    if (!s.Literal(';') || !s.Text(out.name)) return 2;
    if (!s.Literal(';') || !s.Text(out.extensions)) return 3;
    if (!s.Literal(';') || !s.Number(out.flags)) return 4;
    return 5;
}

// ---- Writer -----------------------------------------------------------------------------

APIRET WriteLibraryCount(const char *libraryKey, USHORT count) {
    BYTE value[2] = {static_cast<BYTE>(count & 0xFF), static_cast<BYTE>(count >> 8)};
    return PrfWriteProfileData(HINI_USERPROFILE, kAppLibraries, libraryKey, value, sizeof value)
               ? NO_ERROR
               : PXL_ERR_PROFILE_WRITE;
}

APIRET WriteHandler(const char *libraryKey, USHORT n, const HandlerInfo &record) {
    KeyBuffer key;
    if (!FormatHandlerKey(libraryKey, n, key)) return PXL_ERR_BAD_PATH;
    std::string description = FormatDescription(record);
    if (!PrfWriteProfileString(HINI_USERPROFILE, kAppHandlers, key.data(), description.c_str()))
        return PXL_ERR_PROFILE_WRITE;
    ULONG sigLen = std::min<ULONG>(record.signatureLength, PXL_SIGNATURE_SIZE);
    if (!PrfWriteProfileData(HINI_USERPROFILE, kAppSignatures, key.data(), record.signature,
                             sigLen))
        return PXL_ERR_PROFILE_WRITE;
    auto flavorLen = static_cast<ULONG>(
        BoundedLength(record.flavors, sizeof record.flavors, kMaxFlavorsLength));
    if (!PrfWriteProfileData(HINI_USERPROFILE, kAppFlavors, key.data(), record.flavors,
                             flavorLen))
        return PXL_ERR_PROFILE_WRITE;
    return NO_ERROR;
}

APIRET RegisterLibrary(const char *libraryKey, std::span<const HandlerInfo> records) {
    if (records.size() > kMaxHandlers) return PXL_ERR_BAD_INDEX;
    auto count = static_cast<USHORT>(records.size());
    if (!HandlerKeysFit(libraryKey, count)) return PXL_ERR_BAD_PATH;
    ProfileTransaction transaction;
    if (!transaction.open()) return PXL_ERR_PROFILE_WRITE;
    // Read inside the transaction, so that no other install comes between the count and the
    // writes: the handlers of every library must fit into the 16-bit HandlerIds of the list.
    if (HandlersOfOtherLibraries(libraryKey) + count > kMaxHandlers) return PXL_ERR_BAD_INDEX;
    if (APIRET rc = WriteLibraryCount(libraryKey, count)) return rc;
    for (std::size_t i = 0; i < records.size(); ++i) {
        if (APIRET rc = WriteHandler(libraryKey, static_cast<USHORT>(i + 1), records[i]))
            return rc;
    }
    return transaction.Commit();
}

APIRET RemoveLibrary(const char *libraryKey) {
    USHORT count = 0;
    // Looked up before the transaction, so that removing what is not there creates no profile.
    if (!ReadLibraryCount(libraryKey, count)) return PXL_ERR_PROFILE_READ;
    ProfileTransaction transaction;
    if (!transaction.open()) return PXL_ERR_PROFILE_WRITE;
    // Another process may have removed or rewritten it meanwhile: the count inside counts.
    if (!ReadLibraryCount(libraryKey, count)) return PXL_ERR_PROFILE_READ;
    if (!PrfWriteProfileString(HINI_USERPROFILE, kAppLibraries, libraryKey, nullptr))
        return PXL_ERR_PROFILE_WRITE;
    for (ULONG n = 1; n <= count; ++n) {
        KeyBuffer key;
        if (!FormatHandlerKey(libraryKey, static_cast<USHORT>(n), key)) break;
        for (const char *app : {kAppHandlers, kAppSignatures, kAppFlavors})
            if (!PrfWriteProfileString(HINI_USERPROFILE, app, key.data(), nullptr))
                return PXL_ERR_PROFILE_WRITE;
    }
    return transaction.Commit();
}

// ---- Reader -----------------------------------------------------------------------------

LibraryKeys ReadLibraryKeys() {
    LibraryKeys keys;
    ULONG size = 0;
    if (!PrfQueryProfileSize(HINI_USERPROFILE, kAppLibraries, nullptr, &size) || size == 0)
        return keys;
    // Zero-filled, with two NULs beyond what the profile may write.
    std::size_t bytes = CheckedBufferSize(size);
    if (bytes == std::numeric_limits<std::size_t>::max()) throw std::bad_alloc();
    auto buffer = std::make_unique<char[]>(bytes + 1);
    if (PrfQueryProfileString(HINI_USERPROFILE, kAppLibraries, nullptr, nullptr, buffer.get(),
                              size) == 0)
        return keys;
    keys.buffer = std::move(buffer);
    keys.size = size;
    return keys;
}

bool ReadLibraryCount(const char *libraryKey, USHORT &count) {
    count = 0;
    BYTE value[2] = {0, 0};
    ULONG len = sizeof value;
    if (!PrfQueryProfileData(HINI_USERPROFILE, kAppLibraries, libraryKey, value, &len) ||
        len != sizeof value)
        return false;
    count = static_cast<USHORT>(value[0] | (value[1] << 8));
    return true;
}

bool IsLibraryRegistered(const char *libraryKey) {
    BYTE value[2] = {0, 0};
    ULONG len = sizeof value;
    return PrfQueryProfileData(HINI_USERPROFILE, kAppLibraries, libraryKey, value, &len) != FALSE;
}

int ReadDescription(const char *handlerKey, Description &out) {
    ULONG size = 0;
    if (!PrfQueryProfileSize(HINI_USERPROFILE, kAppHandlers, handlerKey, &size)) size = 0;
    std::vector<char> text(CheckedBufferSize(size), '\0');
    ULONG got = 0;
    if (size > 0)
        got = PrfQueryProfileString(HINI_USERPROFILE, kAppHandlers, handlerKey, nullptr,
                                    text.data(), size);
    return ParseDescription(std::string_view(text.data(), std::min<std::size_t>(got, size)), out);
}

bool ReadFlavors(const char *handlerKey, std::span<char, PXL_FLAVORS_SIZE> flavors) {
    std::fill(flavors.begin(), flavors.end(), '\0');
    ULONG got = PrfQueryProfileString(HINI_USERPROFILE, kAppFlavors, handlerKey, nullptr,
                                      flavors.data(), PXL_FLAVORS_SIZE);
    flavors[kMaxFlavorsLength] = '\0';
    if (got == 0) {
        flavors[0] = '\0';
        return false;
    }
    return true;
}

bool ReadSignature(const char *handlerKey, ULONG &length,
                   std::span<BYTE, PXL_SIGNATURE_SIZE> signature) {
    length = 0;
    std::fill(signature.begin(), signature.end(), BYTE{0});
    ULONG stored = 0;
    if (!PrfQueryProfileSize(HINI_USERPROFILE, kAppSignatures, handlerKey, &stored)) return false;
    // A value longer than the field (written by other software) keeps its first 16 bytes.
    ULONG wanted = std::min<ULONG>(stored, PXL_SIGNATURE_SIZE);
    if (wanted == 0) return true;
    ULONG got = wanted;
    BOOL whole = PrfQueryProfileData(HINI_USERPROFILE, kAppSignatures, handlerKey,
                                     signature.data(), &got);
    bool ok = got == wanted && (whole || stored > PXL_SIGNATURE_SIZE);
    if (!ok) {
        std::fill(signature.begin(), signature.end(), BYTE{0});
        return false;
    }
    length = wanted;
    return true;
}

}  // namespace pxl::registry
