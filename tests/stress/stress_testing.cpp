/*
 * Turns the contents of a profile, and what a handler library describes of itself, into maps of
 * one shape, so that a test can compare them directly. ReadRegistry takes the keys of each
 * application from KeysOf and reads their values; EntriesOf loads a library and builds the values
 * from its records. The two meet only if keys and bytes agree exactly, closing zero bytes
 * included. The other functions start the child program on a profile and prepare text and
 * repeatable bytes.
 */
#include "stress_testing.h"

#include "handler_harness.h"

#include <pxl/os2prf.h>

#include <cstdio>
#include <cstring>
#include <random>
#include <sstream>
#include <stdexcept>

namespace stress {

namespace {
// EntriesOf picks these by index, so the order matters: 0 takes the record count, 1 the handler
// text, 2 the signature and 3 the flavors.
constexpr const char *kApps[] = {"PXL110_DLLS", "PXL110_HANDLERS", "PXL110_SIGNATURES",
                                 "PXL110_FLAVORS"};

std::vector<std::string> KeysOf(const char *app) {
    std::vector<std::string> keys;
    ULONG size = 0;
    if (!PrfQueryProfileSize(HINI_USERPROFILE, app, nullptr, &size) || size == 0) return keys;
    std::string list(size + 1, '\0');
    PrfQueryProfileString(HINI_USERPROFILE, app, nullptr, nullptr, list.data(), size);
    // Each name ends in a zero byte and an empty name ends the list: for "A\0BC\0\0" pos goes 0,
    // 2, 5 and stops there.
    for (size_t pos = 0; pos < size && list[pos] != '\0';) {
        const std::string key(list.c_str() + pos);
        keys.push_back(key);
        pos += key.size() + 1;
    }
    return keys;
}
}  // namespace

fs::path TestHandler(const std::string &name) { return fs::path(PXL_TEST_HANDLER_DIR) / (name + ".dll"); }

int RunChild(const fs::path &profile, const std::vector<std::string> &args, std::string *out,
             const std::vector<std::string> &env) {
    std::vector<std::string> argv{kChild};
    argv.insert(argv.end(), args.begin(), args.end());
    // USER_INI goes first, so an entry of the same name in `env` replaces it when the changes are
    // applied in order.
    std::vector<std::string> all{"USER_INI=" + profile.string()};
    all.insert(all.end(), env.begin(), env.end());
    return pxltest::RunChild(argv, all, out);
}

std::vector<std::string> Words(const std::string &text) {
    std::istringstream in(text);
    std::vector<std::string> words;
    for (std::string w; in >> w;) words.push_back(w);
    return words;
}

std::string Upper(std::string s) {
    for (char &c : s)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return s;
}

Registry ReadRegistry() {
    Registry all;
    for (const char *app : kApps) {
        for (const std::string &key : KeysOf(app)) {
            ULONG size = 0;
            std::string value;
            if (PrfQueryProfileSize(HINI_USERPROFILE, app, key.c_str(), &size)) {
                value.assign(size, '\0');
                ULONG got = size;
                // A failed read is kept as a visible marker, so the key still shows up as a
                // difference instead of vanishing from the map.
                if (size && !PrfQueryProfileData(HINI_USERPROFILE, app, key.c_str(), value.data(), &got))
                    value = "<unreadable>";
            }
            all[std::string(app) + "|" + key] = value;
        }
    }
    return all;
}

Registry EntriesOf(const fs::path &library, const std::string &key) {
    pxltest::HandlerLib lib(library);
    std::vector<HandlerInfo> records;
    if (lib.loadError() != NO_ERROR || lib.Describe(&records) != NO_ERROR)
        throw std::runtime_error("cannot describe " + library.string());
    Registry r;
    const auto count = static_cast<USHORT>(records.size());
    // The count is two bytes, low byte first: 3 records give 03 00, and 258 give 02 01.
    r[std::string(kApps[0]) + "|" + key] = std::string{static_cast<char>(count & 0xFF), static_cast<char>(count >> 8)};
    for (size_t i = 0; i < records.size(); ++i) {
        const HandlerInfo &h = records[i];
        const std::string handlerKey = key + "." + std::to_string(i + 1);
        char text[160];
        std::snprintf(text, sizeof text, "%hu;%lu;%.39s;%.39s;%lu.", h.handlerId,
                      static_cast<unsigned long>(h.handlerData), h.name, h.extensions,
                      static_cast<unsigned long>(h.flags));
        // The closing zero byte is part of this value, while the signature and flavors below are
        // stored without one.
        r[std::string(kApps[1]) + "|" + handlerKey] = std::string(text) + '\0';
        r[std::string(kApps[2]) + "|" + handlerKey] =
            std::string(reinterpret_cast<const char *>(h.signature), std::min<ULONG>(h.signatureLength, 16));
        r[std::string(kApps[3]) + "|" + handlerKey] = std::string(h.flavors, strnlen(h.flavors, sizeof h.flavors - 1));
    }
    return r;
}

std::string NoiseBytes(size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::string s(n, '\0');
    for (char &c : s) c = static_cast<char>(rng());
    return s;
}

}  // namespace stress
