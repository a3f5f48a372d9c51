// pxl check: the checks. Each runs in a child process of its own over a freshly loaded library
// and reports through Context::report; a crash or hang is reported by the parent.
#include "check.h"
#include "tool.h"

#include <pxl/pxlutil.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <set>
#include <thread>

namespace pxl::tool::check {
namespace {

using std::string;

constexpr size_t kMaxReasons = 8;  // failures named per check; the rest are counted

// Counts failures and names the first few.
class Findings {
public:
    explicit Findings(Report &r) : report_(r) {}
    // The surplus is known only once the check is over, so it is reported from the destructor,
    // which runs on every return path. With 11 failures the report gets eight texts and then "and
    // 3 more like these".
    ~Findings() {
        if (count_ > kMaxReasons)
            report_.Fail("and " + std::to_string(count_ - kMaxReasons) + " more like these");
    }
    void Fail(const string &why) {
        // The count goes up before the test, so the eighth failure is still named and the ninth is
        // only counted.
        if (++count_ <= kMaxReasons) report_.Fail(why);
    }

private:
    // Held by reference and used in the destructor, so the Report must outlive this object.
    Report &report_;
    size_t count_ = 0;
};

// Turns a fixed-size record field into a string. The library may have left out the NUL, so the
// scan stops at the field's size and an unterminated field comes back at full length.
string Field(const char *text, size_t size) { return string(text, strnlen(text, size)); }

}  // namespace

// Tells whether the caps= list in a record's flavors holds this exact word. The key counts only at
// the start of the text or right after a ";", so a longer key that merely ends in "caps" does not
// match.
bool HasCap(const HandlerInfo &r, std::string_view word) {
    const string flavors = Field(r.flavors, sizeof r.flavors);
    const size_t at = flavors.find("caps=");
    if (at == string::npos || (at > 0 && flavors[at - 1] != ';')) return false;
    // For "mime=image/x;caps=load,save" followed by ";desc=y", at is 13 and the next ";" is at 27,
    // so 27 - 13 - 5 = 9 characters remain: "load,save". With no ";" after it the length comes out
    // huge and substr stops at the end of the text.
    const string caps = flavors.substr(at + 5, flavors.find(';', at) - at - 5);
    for (const string &w : Split(caps, ','))
        if (w == word) return true;
    return false;
}

namespace {

// One record with the word is enough, and without records the answer is false. The checks use it
// to decide whether a capability may be demanded of the library at all.
bool AnyCap(const Context &c, std::string_view word) {
    return std::any_of(c.records.begin(), c.records.end(), [&](const HandlerInfo &r) { return HasCap(r, word); });
}

// One load through the library, as the engine calls it: every pointer valid, the bitmap
// variable 0.
struct Loaded {
    // On success the handle is in bitmap and leftover is 0. On failure bitmap is empty and
    // leftover holds whatever the library stored, which a correct refusal leaves at 0.
    APIRET rc = 0;
    OwnedBitmap bitmap;
    HBITMAP leftover = 0;  // a bitmap left behind by a failed load
};
// Loads from where the stream stands and does not rewind it; callers seek first. RoundTrip uses
// param2 to ask for a bit depth, the other checks leave it 0.
Loaded Load(const Context &c, HGSI stream, USHORT index = 0, USHORT param2 = 0) {
    // The block takes pointers, so the values live in locals for the length of the call. Whatever
    // the library writes back through the first three is dropped.
    USHORT handlerId = 1, p1 = index, p2 = param2;
    HBITMAP hbm = 0;
    LoadImageBlock block{};
    block.stream = stream;
    block.pHandlerId = &handlerId;
    block.pLoadParam1 = &p1;
    block.pLoadParam2 = &p2;
    block.pBitmap = &hbm;
    Loaded out;
    out.rc = c.entry.load(&block);
    // Only a successful load hands its handle to OwnedBitmap. A handle left by a failed one stays
    // raw, so that a check can report it instead of treating it as a picture.
    if (out.rc == NO_ERROR) out.bitmap = OwnedBitmap(hbm);
    else out.leftover = hbm;
    return out;
}

APIRET Info(const Context &c, HGSI stream, USHORT index, BITMAPINFOHEADER2 *h) {
    *h = BITMAPINFOHEADER2{};
    // The size must be set before the call, as it tells the library how much of the header it may
    // fill. The zeroing before it makes fields that the library leaves alone read as 0.
    h->cbFix = sizeof *h;
    return c.entry.info(stream, index, h);
}

// IFH_PROP_IMAGE_COUNT of a sample; 1 when the library does not answer it.
ULONG ImageCount(const Context &c, const Sample &s) {
    // No property entry, an error code and an answer of 0 all lead to 1, so callers can count on
    // at least image 0.
    if (!c.entry.prop) return 1;
    // A stream of its own, so asking for the count never moves the stream a caller is testing.
    MemStream stream(s.bytes);
    ULONG count = 0;
    if (c.entry.prop(stream.get(), 1, IFH_PROP_IMAGE_COUNT, reinterpret_cast<PXLPARAM>(&count),
                     sizeof count, 0) != NO_ERROR || count == 0)
        return 1;
    return count;
}

// IfhGetColorTable as the engine calls it (a block with only the stream). The buffer has room
// beyond the contract's IFH_COLOR_TABLE_BYTES, filled with 0xA5, so that a library writing too
// much is seen rather than corrupting the checker.
APIRET ColorTable(const Context &c, HGSI stream, std::vector<uint8_t> *out = nullptr) {
    std::vector<uint8_t> table(IFH_COLOR_TABLE_BYTES + kGuardBytes, 0xA5);
    LoadImageBlock block{};
    block.stream = stream;
    const APIRET rc = c.entry.colorTable(&block, 1, 0, table.data());
    // Truncated and Positions care only about the call itself and pass no vector; Palette takes
    // the bytes to inspect the count and the pattern behind the entries.
    if (out) *out = std::move(table);
    return rc;
}

// On false the check is already marked as skipped, so the caller has only to return.
bool NeedSamples(Context &c) {
    if (!c.samples.empty()) return true;
    c.report->Skip("no samples: name some, or let the library save (it saves nothing)");
    return false;
}

// ---- describe ----------------------------------------------------------------------------

void Describe(Context &c) {
    Report &r = *c.report;
    // A start value that is neither 0 nor a likely count, so a call that returns NO_ERROR without
    // storing anything can be told from one that answers 0.
    USHORT count = 0xBEEF;
    r.Step("count call");
    APIRET rc = c.entry.describe(&count, nullptr);
    if (rc != NO_ERROR) return r.Fail("the count call returned " + CodeText(rc));
    if (count == 0) return r.Fail("the count call reports no handler");
    if (count == 0xBEEF) return r.Fail("the count call left the count unset");
    // Room for one record more than asked, filled with a pattern the fill call must not touch.
    std::vector<HandlerInfo> block(count + 1u + kGuardBytes / sizeof(HandlerInfo));
    // Filled after the allocation, since the vector's own initialisation would leave zeros, and a
    // stray zero written by the library could not be seen among them.
    std::memset(block.data(), 0xA5, block.size() * sizeof(HandlerInfo));
    // A separate variable, because the fill call may change it and the first answer is needed for
    // the comparison.
    USHORT fill = count;
    r.Step("fill call");
    rc = c.entry.describe(&fill, block.data());
    if (rc != NO_ERROR) return r.Fail("the fill call returned " + CodeText(rc));
    if (fill != count)
        r.Fail("the fill call left " + std::to_string(fill) + " in the count; the count call said " +
               std::to_string(count));
    // Looks at the one record right after the last one asked for. With a count of 3 that is
    // block[3], which must still be 0xA5 in every byte.
    const auto *guard = reinterpret_cast<const uint8_t *>(&block[count]);
    if (std::any_of(guard, guard + sizeof(HandlerInfo), [](uint8_t b) { return b != 0xA5; }))
        r.Fail("the fill call wrote beyond the " + std::to_string(count) + " records it was given");
    // With a single handler, room for one record is the full size, and the call would repeat the
    // one above.
    if (count > 1) {
        // A smaller block: no more records than it holds.
        std::vector<HandlerInfo> small(count + kGuardBytes / sizeof(HandlerInfo));
        std::memset(small.data(), 0xA5, small.size() * sizeof(HandlerInfo));
        // The library is told of one record while the memory holds more, so an overrun lands in
        // the checker's own block, where it can be found.
        USHORT one = 1;
        r.Step("fill call with room for one record");
        rc = c.entry.describe(&one, small.data());
        const auto *after = reinterpret_cast<const uint8_t *>(&small[1]);
        // An error code is accepted as an answer to a block that is too small. Only a success that
        // claims more than one record, or that touches the second, is a failure.
        if (rc == NO_ERROR && (one > 1 || std::any_of(after, after + sizeof(HandlerInfo),
                                                      [](uint8_t b) { return b != 0xA5; })))
            r.Fail("a fill call with room for one record wrote more");
    }
    r.Note(std::to_string(count) + " handler" + (count == 1 ? "" : "s"));
}

// ---- records -----------------------------------------------------------------------------

void Records(Context &c) {
    Report &r = *c.report;
    Findings f(r);
    static const std::set<string> kWords = [] {
        std::set<string> s;
        for (const auto &[bit, word] : kIfhCapWords) s.insert(word);
        return s;
    }();
    // The bits of all caps= words of all records, joined by OR. If one record contributes 0x1 and
    // another 0x4 this ends as 0x5, which IFH_PROP_CAPS must then answer exactly.
    ULONG unionCaps = 0;
    for (size_t i = 0; i < c.records.size(); ++i) {
        const HandlerInfo &h = c.records[i];
        const string who = "record " + std::to_string(i + 1);
        // The terminator is looked for in the raw fields, because Field cuts at the field's size
        // and would hide that it is missing.
        if (!memchr(h.name, 0, sizeof h.name)) f.Fail(who + ": the name is not NUL-terminated in its field");
        if (!memchr(h.extensions, 0, sizeof h.extensions)) f.Fail(who + ": the extensions are not NUL-terminated");
        if (!memchr(h.flavors, 0, sizeof h.flavors)) f.Fail(who + ": the flavors are not NUL-terminated");
        const string name = Field(h.name, sizeof h.name), ext = Field(h.extensions, sizeof h.extensions),
                     flavors = Field(h.flavors, sizeof h.flavors);
        const string label = who + " (" + name + ")";
        if (name.empty()) f.Fail(who + ": no name");
        if (name.find(';') != string::npos) f.Fail(label + ": \";\" in the name");
        if (ext.find(';') != string::npos) f.Fail(label + ": \";\" in the extensions");
        if (h.signatureLength > sizeof h.signature)
            f.Fail(label + ": signature length " + std::to_string(h.signatureLength) + " (at most 16)");
        for (char ch : ext)
            if (ch >= 'a' && ch <= 'z') {
                // The break after this keeps it to one failure per record: "abc def" uses up one
                // of the reasons that are named, not six.
                f.Fail(label + ": extensions \"" + ext + "\" are not upper case");
                break;
            }
        // The test for an empty string comes first, since front() and back() are undefined on one.
        // A record without extensions passes.
        if (!ext.empty() && (ext.front() == ' ' || ext.back() == ' ' || ext.find("  ") != string::npos))
            f.Fail(label + ": extensions \"" + ext + "\" are not separated by single spaces");
        if (ext.find('.') != string::npos) f.Fail(label + ": extensions are given without a dot");
        std::set<string> keys;
        for (const string &pair : Split(flavors, ';')) {
            const size_t eq = pair.find('=');
            // An item needs a "=" with at least one character before it: "=x" fails, while "key="
            // passes with an empty value.
            if (eq == string::npos || eq == 0) {
                f.Fail(label + ": flavors item \"" + pair + "\" is no key=value pair");
                continue;
            }
            // Gathered so that the required keys can be looked up once the whole list has been
            // read; their order does not matter.
            keys.insert(pair.substr(0, eq));
            if (pair.substr(0, eq) == "caps") {
                for (const string &w : Split(pair.substr(eq + 1), ',')) {
                    // An unknown word is reported and adds no bit to unionCaps.
                    if (!kWords.count(w)) f.Fail(label + ": unknown caps= word \"" + w + "\"");
                    for (const auto &[bit, word] : kIfhCapWords)
                        if (w == word) unionCaps |= bit;
                }
            }
        }
        // Each missing key is a failure of its own, so a record with empty flavors adds at least
        // three.
        for (const char *key : {"caps", "mime", "desc"})
            if (!keys.count(key)) f.Fail(label + ": flavors lack " + key + "=");
    }
    if (c.entry.prop) {
        ULONG caps = 0;
        r.Step("IFH_PROP_CAPS");
        // Asked with stream 0, as the answer concerns the handler and not a picture. An error code
        // is let pass here; only an answer that contradicts the records fails.
        const APIRET rc = c.entry.prop(0, 1, IFH_PROP_CAPS, reinterpret_cast<PXLPARAM>(&caps), sizeof caps, 0);
        if (rc == NO_ERROR && caps != unionCaps)
            f.Fail("IFH_PROP_CAPS answers " + Hex(caps) + ", the records' caps= words make " + Hex(unionCaps));
        // The save options, which tools read, in the grammar of pxlifh.h.
        if (AnyCap(c, "save")) {
            // The library is told of 64 KB, and the guard bytes lie behind that, so a write
            // slightly past the end stays inside the vector.
            std::vector<char> text(64 * 1024 + kGuardBytes, 0);
            r.Step("IFH_PROP_SAVE_OPTIONS");
            const APIRET orc = c.entry.prop(0, 1, IFH_PROP_SAVE_OPTIONS, reinterpret_cast<PXLPARAM>(text.data()),
                                            64 * 1024, 0);
            // The length is bounded by the size the library was given, so an answer without a NUL
            // does not lead to reading past the buffer.
            const string options(text.data(), strnlen(text.data(), 64 * 1024));
            if (orc != NO_ERROR)
                f.Fail("the save options cannot be asked: " + CodeText(orc));
            else if (!pxl::parseSaveOptions(options))
                f.Fail("the save options \"" + options.substr(0, 160) + "\" are not in the grammar of pxlifh.h");
        }
    }
}

// ---- declines ----------------------------------------------------------------------------

void Declines(Context &c) {
    Report &r = *c.report;
    Findings f(r);
    const std::vector<Sample> foreign = ForeignPictures(c.library, c.records, r);
    // Each picture at the start of a stream and after a few bytes of something else.
    for (const Sample &s : foreign) {
        // At offset 0 a library that simply rewinds to the start looks correct. At offset 3 it
        // must put the stream back where it stood, and must judge the bytes from there on.
        for (ULONG offset : {0u, 3u}) {
            std::vector<uint8_t> bytes(offset, 'x');
            bytes.insert(bytes.end(), s.bytes.begin(), s.bytes.end());
            MemStream stream(bytes);
            const string where = s.name + (offset ? " at offset 3" : "");
            stream.Seek(offset);
            r.Step("load of " + where);
            Loaded l = Load(c, stream.get());
            // The position is judged only when the code is right, so one wrong answer does not
            // count twice. The test for a leftover bitmap below stands apart and runs for any
            // code.
            if (l.rc != PXL_ERR_UNKNOWN_FORMAT)
                f.Fail(where + ": load returned " + CodeText(l.rc) + ", not 0xFF07");
            else if (stream.Pos() != offset)
                f.Fail(where + ": load declined but left the stream at " + std::to_string(stream.Pos()) +
                       ", not " + std::to_string(offset));
            if (l.leftover) f.Fail(where + ": a declining load left a bitmap behind");
            // Sets the position again so that info is judged on its own, wherever the load left
            // the stream.
            stream.Seek(offset);
            BITMAPINFOHEADER2 h;
            r.Step("info of " + where);
            const APIRET rc = Info(c, stream.get(), 0, &h);
            if (rc != PXL_ERR_UNKNOWN_FORMAT)
                f.Fail(where + ": info returned " + CodeText(rc) + ", not 0xFF07");
            else if (stream.Pos() != offset)
                f.Fail(where + ": info declined but left the stream at " + std::to_string(stream.Pos()));
        }
    }
    r.Note(std::to_string(foreign.size()) + " foreign pictures");
}

// ---- truncated ---------------------------------------------------------------------------

void Truncated(Context &c) {
    if (!NeedSamples(c)) return;
    Report &r = *c.report;
    Findings f(r);
    size_t cuts = 0;
    for (const Sample &s : c.samples) {
        const size_t n = s.bytes.size();
        // A set, because the fixed lengths and the fractions can coincide, and each length should
        // be tried once.
        std::set<size_t> lengths;
        for (size_t k : {1, 2, 3, 4, 8, 12, 16, 24, 32, 64, 100})
            if (k < n) lengths.insert(k);
        // For n = 100 these give 25, 33, 50, 66, 75, 94, 98 and 99, which with the ten fixed
        // lengths below 100 makes 18 copies. For n below 2, n - 2 wraps to a huge value, which the
        // k < n test drops.
        for (size_t k : {n / 4, n / 3, n / 2, 2 * n / 3, 3 * n / 4, n - n / 16, n - 2, n - 1})
            if (k > 0 && k < n) lengths.insert(k);
        for (size_t len : lengths) {
            std::vector<uint8_t> cut(s.bytes.begin(), s.bytes.begin() + static_cast<long>(len));
            const string where = s.name + " cut to " + std::to_string(len) + " bytes";
            ++cuts;
            MemStream stream(cut);
            r.Step("load of " + where);
            Loaded l = Load(c, stream.get());
            // Success and failure are both allowed for a cut picture. What fails is a refusal that
            // leaves a bitmap, or a success that has none.
            if (l.rc != NO_ERROR && l.leftover) f.Fail(where + ": a failed load left a bitmap behind");
            BITMAPINFOHEADER2 h;
            if (l.rc == NO_ERROR && !HeaderOf(l.bitmap.get(), &h))
                f.Fail(where + ": load succeeded without a bitmap");
            stream.Seek(0);
            r.Step("info of " + where);
            // The result is ignored on purpose, here and in the two calls after it: the check is
            // that the call comes back at all. The Step before each call names it, so a crash can
            // be placed.
            Info(c, stream.get(), 0, &h);
            if (c.entry.prop) {
                stream.Seek(0);
                ULONG count = 0;
                r.Step("image count of " + where);
                c.entry.prop(stream.get(), 1, IFH_PROP_IMAGE_COUNT, reinterpret_cast<PXLPARAM>(&count), sizeof count, 0);
            }
            if (c.entry.colorTable) {
                stream.Seek(0);
                r.Step("colour table of " + where);
                ColorTable(c, stream.get());
            }
        }
    }
    r.Note(std::to_string(cuts) + " truncated copies");
}

// ---- info --------------------------------------------------------------------------------

void InfoAgrees(Context &c) {
    if (!NeedSamples(c)) return;
    Report &r = *c.report;
    Findings f(r);
    for (const Sample &s : c.samples) {
        // At most eight images per sample are compared. The cap also keeps the USHORT index below
        // from wrapping on a large count.
        const ULONG images = std::min<ULONG>(ImageCount(c, s), 8);
        for (USHORT index = 0; index < images; ++index) {
            const string where = s.name + (images > 1 ? " image " + std::to_string(index) : "");
            MemStream stream(s.bytes);
            BITMAPINFOHEADER2 h;
            r.Step("info of " + where);
            const APIRET irc = Info(c, stream.get(), index, &h);
            // Rewound by hand, so that this comparison does not depend on info restoring the
            // position, which Positions tests.
            stream.Seek(0);
            r.Step("load of " + where);
            Loaded l = Load(c, stream.get(), index);
            // Info reads no pels: it may succeed where the load meets damaged data, but what
            // loads must be described, and what one declines the other declines.
            if (l.rc == NO_ERROR && irc != NO_ERROR)
                f.Fail(where + ": load succeeds, info returned " + CodeText(irc));
            // Compares only whether each of the two declined. Two different codes pass as long as
            // neither is 0xFF07 or both are. A load that succeeds where info declines is caught by
            // both tests.
            if ((l.rc == PXL_ERR_UNKNOWN_FORMAT) != (irc == PXL_ERR_UNKNOWN_FORMAT))
                f.Fail(where + ": info returned " + CodeText(irc) + ", load " + CodeText(l.rc));
            if (l.rc != NO_ERROR || irc != NO_ERROR) {
                // Noted for the first image only, so a sample with many images does not repeat
                // itself.
                if (index == 0) r.Note(where + " does not load: " + CodeText(l.rc));
                continue;
            }
            BITMAPINFOHEADER2 b;
            HeaderOf(l.bitmap.get(), &b);
            if (h.cx != b.cx || h.cy != b.cy || h.cBitCount != b.cBitCount)
                f.Fail(where + ": info says " + std::to_string(h.cx) + "x" + std::to_string(h.cy) + " " +
                       std::to_string(h.cBitCount) + " bits, load gives " + std::to_string(b.cx) + "x" +
                       std::to_string(b.cy) + " " + std::to_string(b.cBitCount) + " bits");
            // A header of 16 bytes: nothing beyond them is written.
            std::vector<uint8_t> small(64, 0xA5);
            // The size goes in after the fill, so bytes 16 to 63 still hold the pattern. The entry
            // is called directly, since Info would set cbFix to the full size of the header.
            reinterpret_cast<BITMAPINFOHEADER2 *>(small.data())->cbFix = 16;
            stream.Seek(0);
            r.Step("info of " + where + " into a 16-byte header");
            // Refusing so short a header is allowed; only a success that changed a later byte
            // fails.
            if (c.entry.info(stream.get(), index, small.data()) == NO_ERROR &&
                std::any_of(small.begin() + 16, small.end(), [](uint8_t v) { return v != 0xA5; }))
                f.Fail(where + ": info wrote beyond the 16 bytes its header's cbFix gave");
        }
    }
}

// ---- index -------------------------------------------------------------------------------

void IndexRefused(Context &c) {
    if (!NeedSamples(c)) return;
    Report &r = *c.report;
    Findings f(r);
    for (const Sample &s : c.samples) {
        {
            // Only samples the library takes: of another format, any index is declined.
            MemStream stream(s.bytes);
            r.Step("load of " + s.name);
            if (Load(c, stream.get()).rc != NO_ERROR) continue;
        }
        const ULONG count = ImageCount(c, s);
        // Indexes start at 0, so the count itself is the first one that must be refused. A sample
        // with one image is tried with 1, 2 and 65535.
        for (ULONG index : {count, count + 1, ULONG{0xFFFF}}) {
            // The index is passed as a USHORT. With a count of 65535, count + 1 is 65536, which
            // the cast would turn into 0, a valid image.
            if (index > 0xFFFF) continue;
            const string where = s.name + " image " + std::to_string(index) + " of " + std::to_string(count);
            MemStream stream(s.bytes);
            r.Step("load of " + where);
            Loaded l = Load(c, stream.get(), static_cast<USHORT>(index));
            // 0xFF07 would say that the format is unknown, yet the same bytes were loaded just
            // before, so the refusal must carry another code. Info below may refuse with any code.
            if (l.rc == NO_ERROR) f.Fail(where + ": load succeeded");
            else if (l.rc == PXL_ERR_UNKNOWN_FORMAT) f.Fail(where + ": load declined (0xFF07) an image it has taken");
            if (l.leftover) f.Fail(where + ": a failed load left a bitmap behind");
            stream.Seek(0);
            BITMAPINFOHEADER2 h;
            r.Step("info of " + where);
            const APIRET rc = Info(c, stream.get(), static_cast<USHORT>(index), &h);
            if (rc == NO_ERROR) f.Fail(where + ": info succeeded");
        }
    }
}

// ---- positions ---------------------------------------------------------------------------

void Positions(Context &c) {
    if (!NeedSamples(c)) return;
    Report &r = *c.report;
    Findings f(r);
    for (const Sample &s : c.samples) {
        MemStream stream(s.bytes);
        const ULONG size = static_cast<ULONG>(s.bytes.size());
        BITMAPINFOHEADER2 h0;
        r.Step("info of " + s.name);
        // Kept for later: the header and code from offset 0 are what the shifted copy is measured
        // against.
        const APIRET irc = Info(c, stream.get(), 0, &h0);
        if (stream.Pos() != 0) f.Fail(s.name + ": info left the stream at " + std::to_string(stream.Pos()) + ", not 0");
        if (c.entry.prop) {
            // Every call starts from a position set here and not from where the last one ended, so
            // one misplaced stream is charged to one call only.
            stream.Seek(0);
            ULONG count = 0;
            r.Step("image count of " + s.name);
            c.entry.prop(stream.get(), 1, IFH_PROP_IMAGE_COUNT, reinterpret_cast<PXLPARAM>(&count), sizeof count, 0);
            if (stream.Pos() != 0)
                f.Fail(s.name + ": the image count left the stream at " + std::to_string(stream.Pos()) + ", not 0");
        }
        if (c.entry.colorTable) {
            stream.Seek(0);
            r.Step("colour table of " + s.name);
            ColorTable(c, stream.get());
            if (stream.Pos() != 0)
                f.Fail(s.name + ": the colour table left the stream at " + std::to_string(stream.Pos()) + ", not 0");
        }
        stream.Seek(0);
        r.Step("load of " + s.name);
        Loaded l = Load(c, stream.get());
        // A load may stop anywhere within the data, unlike the calls above, which must return to
        // 0. A load that failed is not judged.
        if (l.rc == NO_ERROR && stream.Pos() > size)
            f.Fail(s.name + ": load left the stream at " + std::to_string(stream.Pos()) + ", beyond its end");
        // The shifted copy needs a header and a picture to be compared with, so both calls must
        // have worked.
        if (irc != NO_ERROR || l.rc != NO_ERROR) continue;
        // The same image after 5 bytes of something else, the stream at its start.
        std::vector<uint8_t> shifted(5, 0);
        // This finds a library that seeks from the start of the stream instead of from where the
        // image begins. A 1000-byte sample makes a 1005-byte stream, and after its load the
        // position must lie between 5 and 1005.
        shifted.insert(shifted.end(), s.bytes.begin(), s.bytes.end());
        MemStream later(shifted);
        later.Seek(5);
        BITMAPINFOHEADER2 h5;
        r.Step("info of " + s.name + " at offset 5");
        const APIRET rc5 = Info(c, later.get(), 0, &h5);
        if (rc5 != NO_ERROR)
            f.Fail(s.name + " at offset 5: info returned " + CodeText(rc5) + " (the image begins where the stream stands)");
        else if (h5.cx != h0.cx || h5.cy != h0.cy || h5.cBitCount != h0.cBitCount)
            f.Fail(s.name + " at offset 5: info differs from the one at offset 0");
        if (later.Pos() != 5) f.Fail(s.name + " at offset 5: info left the stream at " + std::to_string(later.Pos()));
        later.Seek(5);
        r.Step("load of " + s.name + " at offset 5");
        Loaded l5 = Load(c, later.get());
        // Stops at the first fault: the pictures are compared only if the load worked, and the
        // position only if the pictures are equal.
        if (l5.rc != NO_ERROR)
            f.Fail(s.name + " at offset 5: load returned " + CodeText(l5.rc));
        else if (Digest(l5.bitmap.get()) != Digest(l.bitmap.get()))
            f.Fail(s.name + " at offset 5: load gives another picture than at offset 0");
        else if (later.Pos() < 5 || later.Pos() > size + 5)
            f.Fail(s.name + " at offset 5: load left the stream at " + std::to_string(later.Pos()));
    }
}

// ---- palette -----------------------------------------------------------------------------

void Palette(Context &c) {
    if (!NeedSamples(c)) return;
    Report &r = *c.report;
    Findings f(r);
    for (const Sample &s : c.samples) {
        MemStream stream(s.bytes);
        r.Step("load of " + s.name);
        Loaded l = Load(c, stream.get());
        if (l.rc != NO_ERROR) continue;
        BITMAPINFOHEADER2 b;
        HeaderOf(l.bitmap.get(), &b);
        stream.Seek(0);
        r.Step("colour table of " + s.name);
        std::vector<uint8_t> table;
        const APIRET rc = ColorTable(c, stream.get(), &table);
        if (rc != NO_ERROR) {
            // A refusal counts only against a library in which some record promises "palette"; for
            // others the sample is passed over.
            if (AnyCap(c, "palette")) f.Fail(s.name + ": the colour table returned " + CodeText(rc));
            continue;
        }
        ULONG count;
        std::memcpy(&count, table.data(), sizeof count);
        // Must come before the arithmetic below, where an absurd count would carry the start of
        // the guard region past the end of the buffer.
        if (count > 256) {
            f.Fail(s.name + ": the colour table's count is " + std::to_string(count) + " (at most 256)");
            continue;
        }
        // Four bytes of count, then four per entry: 16 colours take 68 bytes and 256 take 1028.
        // Everything after that must still be the pattern.
        const size_t used = 4 + count * 4;
        if (std::any_of(table.begin() + static_cast<long>(used), table.end(), [](uint8_t v) { return v != 0xA5; }))
            f.Fail(s.name + ": the colour table wrote beyond its " + std::to_string(count) + " entries");
        // A bitmap with a palette gets that palette's colours (an image that loads with more
        // bits may still report the file's palette, e.g. one with a transparent colour).
        if (b.cBitCount <= 8 && (count == 0 || count > (1u << b.cBitCount)))
            f.Fail(s.name + ": " + std::to_string(count) + " colours for an image that loads with " +
                   std::to_string(b.cBitCount) + " bits");
    }
}

// ---- round trip --------------------------------------------------------------------------

std::string Num(double v) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.2f", v);
    return buf;
}

// For each depth a pattern is saved, loaded back and compared as samples. A depth the library
// refuses to save is only noted; the check fails on that account only if no depth at all could be
// saved.
void RoundTrip(Context &c) {
    Report &r = *c.report;
    if (!AnyCap(c, "save")) return r.Skip("the library saves nothing (no handler has caps=save)");
    Findings f(r);
    std::vector<string> saved, refused;
    // The 24-bit picture first: when it comes back exactly, the format is taken as lossless and
    // every other picture must come back exactly too; otherwise as lossy, within a tolerance.
    bool lossless = true, kept8 = false;
    for (uint32_t bits : {24u, 1u, 4u, 8u, 32u, 48u, 64u}) {
        OwnedBitmap source(MakePattern(bits));
        if (!source) continue;  // an engine without deep bitmaps
        const string what = std::to_string(bits) + "-bit picture";
        MemStream out;
        SaveImageBlock block{};
        block.stream = out.get();
        block.bitmap = source.get();
        block.handlerId = 1;
        r.Step("save of a " + what);
        const APIRET rc = c.entry.save(&block);
        if (rc != NO_ERROR) {
            refused.push_back(std::to_string(bits) + " (" + Hex(rc) + ")");
            continue;
        }
        saved.push_back(std::to_string(bits));
        std::vector<uint8_t> bytes = out.Contents();
        // A new stream over the saved bytes, so the load begins at position 0 and not where saving
        // ended.
        MemStream in(bytes);
        const bool deep = bits > 32;
        r.Step("load of the saved " + what);
        // The load with no depth asked for. It shows what the library makes of the file by itself,
        // and the alpha decision below depends on it.
        Loaded natural = Load(c, in.get());
        if (natural.rc != NO_ERROR) {
            f.Fail(what + ": saved (" + std::to_string(bytes.size()) + " bytes) but does not load: " +
                   CodeText(natural.rc));
            continue;
        }
        // A deep picture is compared at the depth it was saved from, when the library gives it.
        Loaded l;
        if (deep) {
            in.Seek(0);
            r.Step("load of the saved " + what + " at " + std::to_string(bits) + " bits");
            l = Load(c, in.get(), 0, static_cast<USHORT>(bits));
        }
        // Pictures up to 32 bits use the natural load, and so does a deep one whose load at full
        // depth failed. After the move natural.bitmap is empty, which the alpha test below relies
        // on.
        if (!deep || l.rc != NO_ERROR) l = std::move(natural);
        BITMAPINFOHEADER2 a, b;
        HeaderOf(source.get(), &a);
        HeaderOf(l.bitmap.get(), &b);
        if (a.cx != b.cx || a.cy != b.cy) {
            f.Fail(what + ": loads as " + std::to_string(b.cx) + "x" + std::to_string(b.cy) + ", was " +
                   std::to_string(a.cx) + "x" + std::to_string(a.cy));
            continue;
        }
        // 64-bit samples are used only if both the source and the loaded picture are deep. A
        // 48-bit picture that comes back with 24 bits is compared in 32-bit samples.
        const uint32_t unit = deep && b.cBitCount > 32 ? 64 : 32;
        // Full scale is 65535 in 16 bits and 255 in 8, and 65535 / 255 = 257. Dividing a
        // difference by step brings it back to the 0 to 255 scale used in the messages.
        const double step = unit == 64 ? 257 : 1;  // one 8-bit step in the samples' units
        const auto sa = Samples(source.get(), unit), sb = Samples(l.bitmap.get(), unit);
        if (!sa || !sb) {
            f.Fail(what + ": the engine cannot convert the pictures to compare them");
            continue;
        }
        // Whether the format kept alpha shows in the natural load (a 64-bit request of a file
        // without alpha gives full alpha).
        BITMAPINFOHEADER2 n;
        // When natural was moved into l, the same bitmap is read through l instead.
        HeaderOf(natural.bitmap ? natural.bitmap.get() : l.bitmap.get(), &n);
        const bool keptAlpha = n.cBitCount == 32 || n.cBitCount == 64 || (!natural.bitmap && b.cBitCount == 32);
        // Alpha is compared only if the source had it and the format kept it, so a format without
        // transparency is not blamed for losing it.
        const Difference d = Compare(*sa, *sb, unit, (bits == 32 || bits == 64) && keptAlpha);
        // Decided in the first round, before close is worked out. A difference of 1 still counts
        // as lossless.
        if (bits == 24) lossless = d.max <= 1;
        // Lossless: exact, except that a library that keeps 8 bits a sample rounds deep ones.
        const double exact = unit == 64 ? step / 2 + 1 : 1;
        // In 64-bit samples the lossless bound is 257 / 2 + 1 = 129.5, enough for rounding to the
        // nearest 8-bit value. The lossy bounds there are 8 * 257 = 2056 for the mean and 128 *
        // 257 = 32896 for the largest; in 32-bit samples they are 8 and 128.
        const bool close = lossless ? d.max <= exact : d.mean <= 8 * step && d.max <= 128 * step;
        // Changes only the wording of the note: the deep picture passed, but with more than a unit
        // of difference.
        if (unit == 64 && d.max > 1 && close) kept8 = true;
        if (!close)
            f.Fail(what + ": loads back different (colours: mean difference " + Num(d.mean / step) + ", largest " +
                   Num(d.max / step) + " of 255" + (lossless ? "; the 24-bit picture came back exactly" : "") + ")");
        if (d.alphaFaults)
            f.Fail(what + ": " + std::to_string(d.alphaFaults) + " pels lost their transparency or opacity");
    }
    if (saved.empty()) {
        string s;
        for (const string &x : refused) s += (s.empty() ? "" : ", ") + x;
        return f.Fail("no picture could be saved (refused: " + s + ")");
    }
    // Depths appear in the order they were tried, so a note can read "lossless; saved 24 8 32
    // bits" with the refused ones and their codes after it.
    string note = string(lossless ? "lossless" : "lossy") + (kept8 ? ", deep pictures kept at 8 bits" : "") + "; saved";
    for (const string &x : saved) note += " " + x;
    note += " bits";
    if (!refused.empty()) {
        note += "; refused";
        for (const string &x : refused) note += " " + x;
    }
    r.Note(note);
}

// ---- threads -----------------------------------------------------------------------------

void Threads(Context &c) {
    if (!NeedSamples(c)) return;
    Report &r = *c.report;
    Findings f(r);
    // Makes 32 loads for each sample, and the loop below takes no more than the first four
    // samples.
    constexpr int kThreads = 8, kRounds = 4;
    for (size_t i = 0; i < std::min<size_t>(c.samples.size(), 4); ++i) {
        const Sample &s = c.samples[i];
        // The result of one load by itself, the yardstick for the threads. It stays empty if that
        // load fails, and then only the codes are compared.
        string alone;
        APIRET aloneRc;
        {
            MemStream stream(s.bytes);
            r.Step("load of " + s.name);
            Loaded l = Load(c, stream.get());
            aloneRc = l.rc;
            if (l.rc == NO_ERROR) alone = Digest(l.bitmap.get());
        }
        // ready is a starting gate: each thread adds itself and waits until all eight are there,
        // so that the loads really overlap. Without it the first thread could be done before the
        // last one starts.
        std::atomic<int> ready{0}, differ{0};
        std::vector<std::thread> threads;
        r.Step(std::to_string(kThreads) + " threads loading " + s.name);
        for (int t = 0; t < kThreads; ++t)
            threads.emplace_back([&] {
                ready.fetch_add(1);
                while (ready.load() < kThreads) std::this_thread::yield();
                for (int k = 0; k < kRounds; ++k) {
                    // Each load has its own stream, so no position is shared and the library is
                    // the only thing used by several threads at once.
                    MemStream stream(s.bytes);
                    Loaded l = Load(c, stream.get());
                    // Threads only count here. Findings has no locking, so the failure is reported
                    // after the join, from the one thread left.
                    if (l.rc != aloneRc || (l.rc == NO_ERROR && Digest(l.bitmap.get()) != alone)) differ.fetch_add(1);
                }
            });
        // The threads hold references to locals of this loop body, so they must end before it
        // does.
        for (auto &t : threads) t.join();
        if (differ.load())
            f.Fail(s.name + ": " + std::to_string(differ.load()) + " of " + std::to_string(kThreads * kRounds) +
                   " loads on " + std::to_string(kThreads) + " threads at once gave another result than one load alone");
    }
}

// ---- bounds ------------------------------------------------------------------------------

// A field of /proc/self/status in bytes ("VmRSS", "VmHWM": the resident set and its peak).
uint64_t StatusBytes(std::string_view field) {
    std::ifstream status("/proc/self/status");
    string line;
    // Finds the line that begins with the field's name and a colon. "VmRSS:    5120 kB" gives 5120
    // * 1024 = 5242880: strtoull skips the blanks and stops at the unit. An absent field gives 0.
    while (std::getline(status, line))
        if (line.rfind(string(field) + ":", 0) == 0) return std::strtoull(line.c_str() + field.size() + 1, nullptr, 10) * 1024;
    return 0;
}

// Starts the peak of the resident set anew from the present one.
void ResetPeak() {
    std::ofstream clear("/proc/self/clear_refs");
    // The text is written out at the latest when the stream closes on return, so the peak is reset
    // before Bounds reads its starting value.
    clear << "5";
}

void Bounds(Context &c) {
    if (!NeedSamples(c)) return;
    Report &r = *c.report;
    Findings f(r);
    // A load that outlasts the limit by far ends the child (the parent reports the signal).
    alarm(static_cast<unsigned>(c.options.timeLimit * 2 + 1));
    for (const Sample &s : c.samples) {
        MemStream stream(s.bytes);
        ResetPeak();
        // Read after the reset and before the load, so that growth is measured from the level at
        // which this sample starts.
        const uint64_t before = StatusBytes("VmRSS");
        r.Step("load of " + s.name + " (time and memory)");
        // The steady clock does not jump when the system time is changed.
        const auto start = std::chrono::steady_clock::now();
        Loaded l = Load(c, stream.get());
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        const uint64_t peak = StatusBytes("VmHWM");
        // Both values are unsigned, so without the test a peak below the start would wrap to an
        // enormous growth.
        const uint64_t grown = peak > before ? peak - before : 0;
        // Stays 0 if the load fails, and then only the fixed allowance applies.
        uint64_t bitmap = 0;
        BITMAPINFOHEADER2 b;
        if (l.rc == NO_ERROR && HeaderOf(l.bitmap.get(), &b))
            bitmap = static_cast<uint64_t>(GpiRowBytes(b.cx, b.cBitCount)) * b.cy;
        // With rows of 3000 bytes, 1000 rows and a limit of 64 MB this is 4 * 3000000 + 67108864 =
        // 79108864 bytes, shown as 75 MB in the message because the shift rounds down.
        const uint64_t allowed = 4 * bitmap + static_cast<uint64_t>(c.options.memoryLimitMb * 1024 * 1024);
        if (seconds > c.options.timeLimit)
            f.Fail(s.name + ": the load took " + std::to_string(seconds).substr(0, 5) + " s (limit " +
                   std::to_string(c.options.timeLimit).substr(0, 4) + " s)");
        if (grown > allowed)
            f.Fail(s.name + ": the load's peak memory grew by " + std::to_string(grown >> 20) + " MB (limit " +
                   std::to_string(allowed >> 20) + " MB: 4 times the bitmap and " +
                   std::to_string(static_cast<int>(c.options.memoryLimitMb)) + " MB)");
    }
    // Cancels the pending alarm; otherwise it would still end the process after the check had
    // finished.
    alarm(0);
}

void Quiet(Context &c) {
    // The parent judges: every child's stdout and stderr were watched.
    c.report->Note("the output of every check's child watched");
}

// Each row gives the name, a one-line description and the function. A function above becomes a
// check only through its row here.
constexpr Check kChecks[] = {
    {"describe", "the two-call description (count call, fill call)", Describe},
    {"records", "records well formed: fields, signature length, extensions, caps= words, save options", Records},
    {"declines", "pictures of other formats and random bytes declined with 0xFF07, the stream kept", Declines},
    {"truncated", "truncated samples give codes, not crashes", Truncated},
    {"info", "info agrees with load", InfoAgrees},
    {"index", "an image index past the count is refused", IndexRefused},
    {"positions", "stream positions after each call", Positions},
    {"palette", "the colour table within its bounds", Palette},
    {"roundtrip", "save and load again give the picture back", RoundTrip},
    {"threads", "eight threads loading at once give what one gives", Threads},
    {"quiet", "nothing written to stdout or stderr", Quiet},
    {"bounds", "time and memory of a load within bounds", Bounds},
};

}  // namespace

// The table has static storage, so the span stays valid for the whole run.
std::span<const Check> Checks() { return kChecks; }

}  // namespace pxl::tool::check
