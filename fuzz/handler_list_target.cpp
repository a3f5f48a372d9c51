/*
 * Turns the input into entries of the user profile, has the process's handler list load them, and
 * then holds the list and the query answers against each other. WriteRegistry empties the four
 * applications and runs the decoded operations; ReadAndCheckHandlerList loads the list, walks it,
 * queries it and frees it. The queries are checked only when the walk found nothing, because they
 * take the list as the model for their records. The list belongs to the process, so the load has
 * to come first and nothing may use the list once it is freed. The hash of the input only selects
 * the window of one fetch.
 */
#include "handler_list_target.h"
#include "fuzz_input.h"

#include "registry/handler_list.h"

#include <pxl/os2prf.h>
#include <pxl/pxlmain.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

namespace pxlfuzz {
namespace {

using pxl::registry::HandlerEntry;
using pxl::registry::HandlerList;

// WriteRegistry uses these by position (0 library keys, 1 descriptions, 2 signatures, 3 flavor
// texts) and picks one with a byte modulo 4, so order and number have to stay in step with it.
constexpr const char *kApps[] = {"PXL110_DLLS", "PXL110_HANDLERS", "PXL110_SIGNATURES",
                                 "PXL110_FLAVORS"};

// The input reader with the registry's texts besides numbers.
class Reader : public InputReader {
public:
    using InputReader::InputReader;
    // A length (one byte, or with the first byte's top bit two bytes for up to 32767), then
    // that many bytes as far as the input goes.
    std::string Bytes() {
        // The bytes 0x81 0x05 give (1 << 8) | 5 = 261, while 0x7F alone gives 127. When the input
        // ends after the first byte, the low part reads as zero and the text comes out empty.
        size_t n = Byte();
        if (n & 0x80) n = ((n & 0x7F) << 8) | Byte();
        // The qualified name is needed: Bytes() of this class hides the base class's Bytes(n).
        const std::span<const uint8_t> s = InputReader::Bytes(n);
        return std::string(reinterpret_cast<const char *>(s.data()), s.size());
    }
    // Bytes() as a C string: cut at its first NUL (keys and texts end there).
    std::string Text() {
        // c_str() ends with a NUL of its own, so strlen stops even when the input held none. Bytes
        // behind the first NUL are dropped but still count as read.
        std::string s = Bytes();
        s.resize(std::strlen(s.c_str()));
        return s;
    }
};

// Stores by length, so the value may be empty or hold NULs; PutText ends at the first NUL instead.
void PutData(const char *app, const std::string &key, const std::string &value) {
    PrfWriteProfileData(HINI_USERPROFILE, app, key.c_str(), value.data(),
                        static_cast<ULONG>(value.size()));
}

void PutText(const char *app, const std::string &key, const std::string &value) {
    PrfWriteProfileString(HINI_USERPROFILE, app, key.c_str(), value.c_str());
}

// A description string shaped like the writer's, with fields from the input.
std::string Description(Reader &r) {
    // With form 5, the numbers 7 and 9, the texts A and B and the last number 3, the result is
    // "-7;9;A;B;3.". The texts may hold semicolons themselves, which shifts the fields a parser
    // sees.
    std::string s;
    const uint8_t form = r.Byte();
    s += (form & 1) ? "-" : "";
    s += std::to_string(r.U16());
    s += ';';
    s += std::to_string(r.U32());
    s += ';';
    s += r.Text();
    s += ';';
    s += r.Text();
    s += ';';
    // Bit 1 of form shifts the number left by 8 in 64 bits, so it can need 40 bits and exceed what
    // a 32-bit field holds.
    s += std::to_string((form & 2) ? uint64_t{r.U32()} << 8 : r.U32());
    if (form & 4) s += '.';
    return s;
}

void WriteRegistry(Reader &r) {
    // A null key deletes the whole application, so no entry of an earlier input can influence this
    // one.
    for (const char *app : kApps) PrfWriteProfileString(HINI_USERPROFILE, app, nullptr, nullptr);
    std::vector<std::string> libraries;
    // With the libraries A and B, the bytes 5 and 9 give index 5 % 2 = 1 and number 1 + 9 % 8 = 2,
    // hence "B.2". Before a library is written the name part is empty and the key starts with the
    // dot. Both bytes are read in either case.
    auto handlerKey = [&](Reader &in) {
        const uint8_t which = in.Byte();
        const std::string lib = libraries.empty() ? std::string() : libraries[which % libraries.size()];
        return lib + "." + std::to_string(1 + in.Byte() % 8);
    };
    int operations = 0;
    // The cap bounds the time one input can take; operations past the 256th are ignored.
    while (!r.done() && ++operations <= 256) {
        switch (r.Byte() % 8) {
        case 0: {  // a library key and its count
            std::string key = r.Text();
            const uint8_t form = r.Byte();
            std::string value;
            // Forms 0 to 191 give a small count of 0 to 7, 192 to 223 any 16-bit count, and 224 to
            // 255 a raw value of at most 0 to 31 bytes, so wrong lengths occur too. Form 10 gives
            // count 2, stored low byte first as 02 00.
            if (form < 224) {
                const uint16_t count = form < 192 ? form % 8 : r.U16();
                value = {static_cast<char>(count & 0xFF), static_cast<char>(count >> 8)};
            } else {
                value = r.Bytes().substr(0, form - 224);
            }
            PutData(kApps[0], key, value);
            // Moved only after PutData has used the key. Duplicates are kept, which merely makes
            // that library more likely to be picked.
            libraries.push_back(std::move(key));
            break;
        }
        case 1: {
            // The key is read in a statement of its own, here and in the cases below: C++ leaves
            // the order of argument evaluation open, and the same input must decode alike
            // everywhere.
            const std::string key = handlerKey(r);
            PutText(kApps[1], key, r.Text());
            break;
        }
        case 2: {
            const std::string key = handlerKey(r);
            PutText(kApps[1], key, Description(r));
            break;
        }
        case 3: {
            const std::string key = handlerKey(r);
            PutData(kApps[2], key, r.Bytes());
            break;
        }
        case 4: {
            const std::string key = handlerKey(r);
            PutData(kApps[3], key, r.Bytes());
            break;
        }
        case 5: {
            const char *app = kApps[r.Byte() % 4];
            const std::string key = (r.Byte() & 1) && !libraries.empty()
                                        ? libraries[r.Byte() % libraries.size()]
                                        : handlerKey(r);
            // A null value deletes the key. A library's name stays in the vector, so later
            // operations can still write handlers for a library whose own key is gone.
            PrfWriteProfileString(HINI_USERPROFILE, app, key.c_str(), nullptr);
            break;
        }
        case 6: {
            const char *app = kApps[r.Byte() % 4];
            const std::string key = r.Text();
            PutData(app, key, r.Bytes());
            break;
        }
        default: {  // a complete handler
            const std::string key = handlerKey(r);
            PutText(kApps[1], key, Description(r));
            std::string signature = r.Bytes();
            // The cut at 20 lets signatures slightly longer than the 16 bytes a list entry may
            // report get through.
            PutData(kApps[2], key, signature.substr(0, 20));
            PutData(kApps[3], key, r.Text());
            break;
        }
        }
    }
}

bool Terminated(const char *field, size_t size) { return std::memchr(field, '\0', size) != nullptr; }

// 32-bit FNV-1a; the product wraps by design. Equal inputs give equal windows, so a finding can be
// repeated.
uint32_t Fnv1a(std::span<const uint8_t> bytes) {
    uint32_t h = 2166136261u;
    for (uint8_t b : bytes) h = (h ^ b) * 16777619u;
    return h;
}

void CheckList(const HandlerList &list, Findings &f) {
    const auto &names = list.libraryNames();
    const char *begin = names.buffer.get();
    const char *end = begin ? begin + names.size : nullptr;
    // Counts down with the walk: a count of 3 expects 3, 2, 1 and ends at 0. A missing entry
    // leaves a rest, and a surplus one wraps the value to 65535, so both show after the loop.
    USHORT expected = list.count();
    std::set<const char *> finished;
    const char *current = nullptr;
    for (const HandlerEntry *e = list.head(); e; e = e->next.get()) {
        const std::string at = "entry " + std::to_string(e->id);
        if (e->id != expected) f.Add(at + ": expected HandlerId " + std::to_string(expected));
        --expected;
        if (e->signatureLength > PXL_SIGNATURE_SIZE)
            f.Add(at + ": signature length " + std::to_string(e->signatureLength));
        if (!Terminated(e->name, sizeof e->name)) f.Add(at + ": name without NUL");
        if (!Terminated(e->extensions, sizeof e->extensions)) f.Add(at + ": extensions without NUL");
        if (!Terminated(e->flavors, sizeof e->flavors)) f.Add(at + ": flavors without NUL");
        // The range tests come before memchr, which would otherwise search from a pointer outside
        // the buffer. With no buffer, begin and end are null and every path fails here.
        if (!e->libraryPath || e->libraryPath < begin || e->libraryPath >= end ||
            !std::memchr(e->libraryPath, '\0', static_cast<size_t>(end - e->libraryPath))) {
            f.Add(at + ": library path outside the key buffer");
            return;
        }
        // Libraries are told apart by the address of their path, not its text. For the order A, A,
        // B, A the fourth entry finds A among the finished ones and is reported.
        if (e->libraryPath != current) {
            if (current) finished.insert(current);
            if (finished.count(e->libraryPath)) f.Add(at + ": its library's entries are not adjacent");
            current = e->libraryPath;
        }
    }
    if (expected != 0) f.Add("the list ends before HandlerId 1 (at " + std::to_string(expected) + ")");
}

void CheckHandlerRecord(const HandlerEntry &e, const HandlerInfo &r, Findings &f) {
    const std::string at = "type-1 record of " + std::to_string(e.id);
    // The query may add PXL_LIB_MISSING to the entry's flags; any other difference is a finding.
    if (r.flags != e.flags && r.flags != (e.flags | PXL_LIB_MISSING)) f.Add(at + ": flags");
    if (r.handlerData != e.handlerData || r.signatureLength != e.signatureLength) f.Add(at + ": numbers");
    if (std::memcmp(r.signature, e.signature, std::min<size_t>(e.signatureLength, 16)) != 0)
        f.Add(at + ": signature");
    if (std::strcmp(r.name, e.name) != 0 || std::strcmp(r.extensions, e.extensions) != 0 ||
        std::strcmp(r.flavors, e.flavors) != 0)
        f.Add(at + ": texts");
}

void CheckQueries(const HandlerList &list, uint32_t hash, Findings &f) {
    const USHORT n = list.count();
    // Preset to an unlikely count, so that a query that leaves it unwritten is noticed.
    USHORT count = 0xBEEF;
    if (!list.head()) {
        for (ULONG type : {ULONG{PXL_QUERY_HANDLERS}, ULONG{PXL_QUERY_LIBRARIES}}) {
            count = 0xBEEF;
            const APIRET rc = PxlQueryRegHandlerInfo(type, 1, &count, nullptr, 0);
            if (rc != PXL_ERR_NO_HANDLERS || count != 0) f.Add("empty list: count query gave " + Hex(rc));
        }
        return;
    }

    // Type 1: the count, then every record in one window.
    APIRET rc = PxlQueryRegHandlerInfo(PXL_QUERY_HANDLERS, 0, &count, nullptr, 0);
    if (rc != NO_ERROR || count != n) f.Add("type-1 count: " + Hex(rc) + ", " + std::to_string(count));
    {
        std::vector<HandlerInfo> records(n);
        count = n;
        rc = PxlQueryRegHandlerInfo(PXL_QUERY_HANDLERS, 1, &count, records.data(), 0);
        if (rc != NO_ERROR || count != n) {
            f.Add("type-1 fetch of all: " + Hex(rc) + ", " + std::to_string(count));
        } else {
            size_t i = 0;
            for (const HandlerEntry *e = list.head(); e; e = e->next.get(), ++i)
                CheckHandlerRecord(*e, records[i], f);
        }
    }
    // A window from the input: start 0..N+1, wanted 0..N+1.
    {
        const auto start = static_cast<USHORT>(hash % (ULONG{n} + 2));
        const auto wanted = static_cast<USHORT>((hash >> 16) % (ULONG{n} + 2));
        // At least one record, because an empty vector may give a null pointer and turn the fetch
        // into a count query.
        std::vector<HandlerInfo> records(wanted ? wanted : 1);
        count = wanted;
        rc = PxlQueryRegHandlerInfo(PXL_QUERY_HANDLERS, start, &count, records.data(), 0);
        const std::string at = "type-1 window " + std::to_string(start) + "+" + std::to_string(wanted);
        // A refused window must leave the count as it was passed in, unlike the type-2 fetch past
        // the end, which must set it to 0.
        if (start == 0 || start > n || wanted == 0) {
            if (rc != PXL_ERR_BAD_INDEX || count != wanted) f.Add(at + ": " + Hex(rc));
        } else {
            // With n = 5, start 4 and wanted 3, only HandlerIds 4 and 5 exist, so got is 2. The
            // records come highest first: 4 + 2 - 1 - 0 = 5, then 4.
            const USHORT got = std::min<USHORT>(wanted, static_cast<USHORT>(n + 1 - start));
            if (rc != NO_ERROR || count != got) {
                f.Add(at + ": " + Hex(rc) + ", " + std::to_string(count));
            } else {
                for (USHORT i = 0; i < got; ++i)
                    if (records[i].handlerId != start + got - 1 - i) f.Add(at + ": order");
            }
        }
    }

    // Type 2: the number of libraries, then all of them.
    USHORT libraries = 0;
    rc = PxlQueryRegHandlerInfo(PXL_QUERY_LIBRARIES, 1, &libraries, nullptr, 0);
    if (rc != NO_ERROR || libraries == 0 || libraries > n) {
        f.Add("type-2 count: " + Hex(rc) + ", " + std::to_string(libraries));
        return;
    }
    std::vector<HandlerLibInfo> libs(libraries);
    count = libraries;
    rc = PxlQueryRegHandlerInfo(PXL_QUERY_LIBRARIES, 1, &count, libs.data(), 0);
    if ((rc != NO_ERROR && rc != PXL_WARN_LIB_MISSING) || count != libraries) {
        f.Add("type-2 fetch of all: " + Hex(rc) + ", " + std::to_string(count));
        return;
    }
    // With n = 5, a first record of HandlerIds 4+2 ends at 5 and lowers top to 3; a second of 1+3
    // ends at 3 and lowers it to 0. Gaps and overlaps break this chain.
    ULONG top = n;  // the highest HandlerId of the next library
    bool missing = false;
    for (const HandlerLibInfo &l : libs) {
        if (l.handlerCount == 0 || ULONG{l.firstHandlerId} + l.handlerCount - 1 != top)
            f.Add("type-2 record: HandlerIds " + std::to_string(l.firstHandlerId) + "+" +
                  std::to_string(l.handlerCount) + ", expected to end at " + std::to_string(top));
        top = l.firstHandlerId > 0 ? l.firstHandlerId - 1u : 0;
        if (std::memcmp(l.marker, PXL_MARKER, sizeof l.marker) != 0) f.Add("type-2 record: marker");
        if (!Terminated(l.libraryPath, sizeof l.libraryPath)) f.Add("type-2 record: path without NUL");
        if (l.status != 0 && l.status != PXL_LIB_MISSING) f.Add("type-2 record: status " + Hex(l.status));
        missing |= l.status == PXL_LIB_MISSING;
    }
    if (top != 0) f.Add("type-2 records do not reach HandlerId 1");
    if (missing != (rc == PXL_WARN_LIB_MISSING)) f.Add("type-2 fetch: result and status disagree");
    // Past the last library: PXL_ERR_BAD_INDEX with nothing written.
    HandlerLibInfo one{};
    count = 1;
    rc = PxlQueryRegHandlerInfo(PXL_QUERY_LIBRARIES, static_cast<USHORT>(libraries + 1), &count, &one, 0);
    // With 65535 libraries the index wraps to 0 in a USHORT, so that answer is not judged.
    if (libraries < 0xFFFF && (rc != PXL_ERR_BAD_INDEX || count != 0))
        f.Add("type-2 fetch past the end: " + Hex(rc) + ", " + std::to_string(count));
}

}  // namespace

Findings ExerciseHandlerList(std::span<const uint8_t> input) {
    Reader reader(input);
    WriteRegistry(reader);
    return ReadAndCheckHandlerList(Fnv1a(input));
}

Findings ReadAndCheckHandlerList(uint32_t hash) {
    Findings findings;
    const APIRET rc = pxl::registry::LoadHandlerList();
    if (rc != NO_ERROR && rc != PXL_ERR_PROFILE_READ && rc != PXL_ERR_NO_MEMORY)
        findings.Add("LoadHandlerList: " + Hex(rc));
    // Checked after a failed load too: whatever the list holds then must still be consistent.
    const HandlerList &list = pxl::registry::ProcessHandlerList();
    CheckList(list, findings);
    if (findings.empty()) CheckQueries(list, hash, findings);
    pxl::registry::FreeHandlerList();
    return findings;
}

}  // namespace pxlfuzz
