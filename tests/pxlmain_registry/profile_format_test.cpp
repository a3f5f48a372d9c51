// The registry's profile layout: keys, the description string, the writer and the reader, over
// a real profile database.
#include "registry/profile_format.h"
#include "registry_testing.h"

#include <pxlfaults.h>

#include <cstdio>
#include <optional>
#include <string>

using namespace registry_testing;
using pxl::registry::Description;
using pxl::registry::FormatDescription;
using pxl::registry::FormatHandlerKey;
using pxl::registry::HandlerKeysFit;
using pxl::registry::KeyBuffer;
using pxl::registry::ParseDescription;

namespace {

// ---- Keys -------------------------------------------------------------------------------

TEST(RegistryProfileFormat, HandlerKeysAreLibraryKeyDotNumberUpTo259Characters) {
    // The suffix costs two characters for .9, three for .10 and six for .65535, so the longest
    // usable library key depends on the number: 257 + 2 and 253 + 6 make 259 and fit, while 257 +
    // 3 and 254 + 6 make 260 and do not.
    const std::string k257(257, 'K'), k254(254, 'K'), k253(253, 'K');
    struct Case {
        std::string library;
        USHORT n;
        std::optional<std::string> expected;  // nullopt: does not fit
    } cases[] = {
        {"C:\\PXL\\A.DLL", 1, "C:\\PXL\\A.DLL.1"},
        {"A.DLL", 10, "A.DLL.10"},
        {"A.DLL", 65535, "A.DLL.65535"},
        {"", 7, ".7"},
        {k257, 9, k257 + ".9"},  // 259 characters: the longest key
        {k257, 10, std::nullopt},  // 260
        {k253, 65535, k253 + ".65535"},
        {k254, 65535, std::nullopt},
        {std::string(400, 'K'), 1, std::nullopt},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.library.size());
        SCOPED_TRACE(c.n);
        KeyBuffer key;
        // Stale bytes make the checks below strict: a success must write its own NUL after the
        // key, and a refusal must leave an empty string rather than old contents or a cut-off key.
        key.fill('#');
        EXPECT_EQ(FormatHandlerKey(c.library, c.n, key), c.expected.has_value());
        EXPECT_EQ(std::string(key.data()), c.expected.value_or(""));
    }
}

// The highest number has the longest suffix, so if it fits, the lower ones do too. With a count of
// 0 there is no suffix and the library key alone may take 259 characters; 258 characters with one
// handler need 258 + 2 = 260 and are refused.
TEST(RegistryProfileFormat, WhetherALibrarysHandlerKeysFit) {
    struct Case {
        std::size_t keyLength;
        USHORT count;
        bool fits;
    } cases[] = {
        {257, 9, true}, {257, 10, false}, {253, 65535, true}, {254, 65535, false},
        {259, 0, true}, {260, 0, false},  {258, 1, false},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(HandlerKeysFit(std::string(c.keyLength, 'K'), c.count), c.fits)
            << c.keyLength << " " << c.count;
    }
}

// ---- Description string -----------------------------------------------------------------

void ExpectDescription(const Description &d, USHORT libIndex, ULONG handlerData,
                       std::string_view name, std::string_view extensions, ULONG flags) {
    EXPECT_EQ(d.libIndex, libIndex);
    EXPECT_EQ(d.handlerData, handlerData);
    // The views run to the first NUL of the char arrays, so leftover bytes behind the terminator
    // do not count as a difference.
    EXPECT_EQ(std::string_view(d.name), name);
    EXPECT_EQ(std::string_view(d.extensions), extensions);
    EXPECT_EQ(d.flags, flags);
}

TEST(RegistryProfileFormat, DescriptionStringRoundTrip) {
    const std::string name39(39, 'N'), ext39(39, 'E');
    struct Case {
        // The numbers with the top bit set, such as 0x80000001, must come out unsigned as
        // 2147483649; a signed format would print a minus sign.
        HandlerInfo record;
        // With nullptr the literal comparison is skipped, but the length limit and the round trip
        // are still checked.
        const char *text;
    } cases[] = {
        {Record(2, 7, "Sample", "SMP", 3), "2;7;Sample;SMP;3."},
        {Record(1, 0, "Max", "MAX", 4294967295u), "1;0;Max;MAX;4294967295."},
        {Record(65535, 4294967295u, "N", "E", 0), "65535;4294967295;N;E;0."},
        {Record(0, 0, "TIFF Intel", "TIF TIFF", 0x80000001u), "0;0;TIFF Intel;TIF TIFF;2147483649."},
        {Record(9, 9, name39, ext39, 9), nullptr},
    };
    for (const Case &c : cases) {
        std::string text = FormatDescription(c.record);
        if (c.text) {
            EXPECT_EQ(text, c.text);
        }
        // 108 is the widest text the format allows: 5 digits for the 16-bit index, 10 for each of
        // the two 32-bit numbers, 39 for each of the two text fields, four semicolons and the
        // final full stop: 5 + 20 + 78 + 4 + 1.
        EXPECT_LE(text.size(), 108u);
        Description d;
        // The result counts filled fields. The full stop belongs to none of them; it only ends the
        // digits of the flags, so a complete text gives 5.
        EXPECT_EQ(ParseDescription(text, d), 5) << text;
        ExpectDescription(d, c.record.handlerId, c.record.handlerData, c.record.name,
                          c.record.extensions, c.record.flags);
    }
}

TEST(RegistryProfileFormat, DescriptionOfARecordWhoseTextFieldsLackTheirNul) {
    HandlerInfo r = Record(3, 4, "", "", 5);
    // This overwrites the last byte of the array as well, so the formatter must stop by the
    // field's size; looking for a NUL would read past the array. Cutting at 39 characters also
    // keeps the text within what the reader accepts for a field.
    std::memset(r.name, 'N', sizeof r.name);
    std::memset(r.extensions, 'E', sizeof r.extensions);
    std::string text = FormatDescription(r);
    EXPECT_EQ(text, "3;4;" + std::string(39, 'N') + ";" + std::string(39, 'E') + ";5.");
}

// What "%hu;%lu;%39[^;];%39[^;];%lu" makes of a text, read with the C library into zeroed
// variables; the reference the hand-written reader must agree with.
struct ScanfResult {
    // Number of conversions made, from 0 to 5. They are made in order, so 3 means the index, the
    // handler data and the name were filled and the last two fields keep their defaults.
    int fields = 0;
    Description d;
};

ScanfResult ScanWithCLibrary(const std::string &text) {
    // %hu and %lu store through pointers to exactly these C types, so the values go through locals
    // and are cast afterwards instead of being scanned straight into the USHORT and ULONG members.
    unsigned short libIndex = 0;
    unsigned long handlerData = 0, flags = 0;
    ScanfResult r;
    int n = std::sscanf(text.c_str(), "%hu;%lu;%39[^;];%39[^;];%lu", &libIndex, &handlerData,
                        r.d.name, r.d.extensions, &flags);
    // sscanf returns EOF, a negative number, when the text ends before the first conversion, as
    // with an empty string. The reader reports 0 fields there, so both outcomes are made the same.
    r.fields = n < 0 ? 0 : n;
    r.d.libIndex = libIndex;
    r.d.handlerData = static_cast<ULONG>(handlerData);
    r.d.flags = static_cast<ULONG>(flags);
    return r;
}

TEST(RegistryProfileFormat, ParseAgreesWithTheBoundedScanPattern) {
    const std::string longName(60, 'L');
    // The numeric conversions skip leading white space but the bracket ones do not, so " E X T "
    // keeps its blanks. A 60-character name fills its 39 characters, then the scan wants a
    // semicolon, meets another L and stops with 3 fields.
    const std::string texts[] = {
        "2;7;Sample;SMP;3.",
        "2;7;Sample;SMP;3",
        "2;7;Sample;SMP;3;trailing;4",
        "1;2;;SMP;3.",               // empty name: stops after field 2
        "1;2;Name;;3.",              // empty extensions: stops after field 3
        "1;2;Name;EXT;.",            // no flags
        "",
        ";;;;",
        "abc",
        "1",
        "1;",
        "1;2",
        "1;2;N",
        "1;2;N;E",
        "1;2;N;E;",
        " 1;\t2;Name With Spaces; E X T ;\n3.",
        "+1;+2;N;E;+3.",
        "-1;-2;N;E;-3.",
        "70000;5;N;E;1.",            // beyond 16 bits
        "1;99999999999999999999999;N;E;4294967296.",
        "-99999999999999999999999;1;N;E;-99999999999999999999999.",
        "0001;0002;N;E;0003.",
        "1 ;2;N;E;3.",               // a space before ";" ends the read
        "1;2;" + longName + ";E;3.",  // a name of more than 39 characters
        "1;2;N;" + longName + ";3.",
        "1;2;" + std::string(39, 'n') + ";" + std::string(39, 'e') + ";3.",
        "1;2;\xff\xfe;\x01\x02;3.",
        "x1;2;N;E;3.",
        "1;x2;N;E;3.",
        "1;2;N;E;x3.",
        "-;1;N;E;3.",
    };
    for (const std::string &text : texts) {
        SCOPED_TRACE(text);
        // The expected values are computed by the C library at run time rather than listed, so its
        // own treatment of signs and out-of-range numbers is the rule the reader has to match.
        ScanfResult expected = ScanWithCLibrary(text);
        Description d;
        EXPECT_EQ(ParseDescription(text, d), expected.fields);
        ExpectDescription(d, expected.d.libIndex, expected.d.handlerData, expected.d.name,
                          expected.d.extensions, expected.d.flags);
    }
}

// The expected results are spelled out here, so these cases do not depend on sscanf. They cover
// reads that stop early, where the fields after the stopping point must be 0 or empty.
TEST(RegistryProfileFormat, ParseLeavesEveryFieldItDidNotFillAtItsDefault) {
    struct Case {
        // A std::string with an explicit length lets a case contain a NUL; built from the bare
        // literal it would end there, and the bytes behind the NUL would never reach the reader.
        std::string text;
        int fields;
        USHORT libIndex;
        ULONG handlerData;
        // nullptr stands for 39 letters L, the part of the 40-character name that fits. The
        // fortieth L stands where the semicolon should be, so the count is 3.
        const char *name;
        const char *extensions;
        ULONG flags;
    } cases[] = {
        {"1;2;;EXT;3.", 2, 1, 2, "", "", 0},
        {"1;2;NAME;;3.", 3, 1, 2, "NAME", "", 0},
        {"garbage", 0, 0, 0, "", "", 0},
        {std::string("\0\x01\x02", 3), 0, 0, 0, "", "", 0},
        {std::string("4;5;N\0;E;6.", 11), 3, 4, 5, "N", "", 0},  // the text ends at its NUL
        {"1;2;" + std::string(40, 'L') + ";E;3.", 3, 1, 2, nullptr, "", 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        Description d;
        // Dirty the output first: the reader must reset it.
        d.libIndex = 99;
        d.handlerData = 99;
        d.flags = 99;
        std::memset(d.name, 'x', sizeof d.name);
        std::memset(d.extensions, 'x', sizeof d.extensions);
        EXPECT_EQ(ParseDescription(c.text, d), c.fields);
        ExpectDescription(d, c.libIndex, c.handlerData, c.name ? c.name : std::string(39, 'L'),
                          c.extensions, c.flags);
        // The comparison above stops at a NUL wherever it finds one; these two checks prove that
        // it lies inside the arrays.
        EXPECT_NE(std::memchr(d.name, 0, sizeof d.name), nullptr);
        EXPECT_NE(std::memchr(d.extensions, 0, sizeof d.extensions), nullptr);
    }
}

// ---- Writer and reader over a real profile ----------------------------------------------

class RegistryProfileStore : public ProfileTest {};

TEST_F(RegistryProfileStore, ALibraryOfThreeHandlersIsOneCountAndThreeKeysPerApplication) {
    ASSERT_EQ(pxl::registry::RegisterLibrary("C:\\LIB\\THREE.DLL", Records("t", 3)), NO_ERROR);
    // The count is stored as two bytes, low byte first, so 3 is 03 00. The explicit length keeps
    // the zero byte in the expected string.
    EXPECT_EQ(Value("PXL110_DLLS", "C:\\LIB\\THREE.DLL"), std::string("\x03\x00", 2));
    // Handler numbers start at 1, not 0, and the same key names a handler in the three
    // applications checked below.
    const std::vector<std::string> handlerKeys = {"C:\\LIB\\THREE.DLL.1", "C:\\LIB\\THREE.DLL.2",
                                                  "C:\\LIB\\THREE.DLL.3"};
    for (const char *app : {"PXL110_HANDLERS", "PXL110_SIGNATURES", "PXL110_FLAVORS"})
        EXPECT_EQ(Keys(app), handlerKeys) << app;
    // The description string is text with its NUL; signature and flavor are raw bytes.
    EXPECT_EQ(Value("PXL110_HANDLERS", "C:\\LIB\\THREE.DLL.2"), std::string("2;20;t 2;T2;2.\0", 15));
    // The whole value is compared, so a stored trailing NUL would make it one byte too long and
    // fail here.
    EXPECT_EQ(Value("PXL110_SIGNATURES", "C:\\LIB\\THREE.DLL.2"), "t2");
    EXPECT_EQ(Value("PXL110_FLAVORS", "C:\\LIB\\THREE.DLL.2"), "desc=t 2");
}

TEST_F(RegistryProfileStore, SignatureAndFlavorValuesKeepTheirLengths) {
    const std::string flavor999(999, 'f');
    HandlerInfo tooLong = Record(4, 0, "L", "L", 0, std::string(16, 's'));
    tooLong.signatureLength = 20;  // breaks the limit: only the 16 bytes of the field count
    std::memset(tooLong.flavors, 'g', sizeof tooLong.flavors);  // no NUL at all
    // The second signature begins and ends with a zero byte, so its length has to be carried
    // separately; treating it as a C string would make it empty.
    struct Case {
        HandlerInfo record;
        std::string signature;
        std::string flavors;
    } cases[] = {
        {Record(1, 0, "E", "E", 0, "", "x"), "", "x"},  // empty signature: a value of length 0
        {Record(2, 0, "F", "F", 0, std::string_view("\x00\xff\x00", 3), flavor999),
         std::string("\x00\xff\x00", 3), flavor999},
        {Record(3, 0, "Z", "Z", 0, "sig", ""), "sig", ""},
        {tooLong, std::string(16, 's'), std::string(999, 'g')},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.record.name);
        // The rounds write to the same key, so a value must replace the previous one completely:
        // the third round stores an empty flavor over one of 999 characters.
        ASSERT_EQ(pxl::registry::WriteHandler("LIB", 1, c.record), NO_ERROR);
        EXPECT_EQ(Value("PXL110_SIGNATURES", "LIB.1"), c.signature);
        EXPECT_EQ(Value("PXL110_FLAVORS", "LIB.1"), c.flavors);

        ULONG length = 99;
        BYTE signature[PXL_SIGNATURE_SIZE];
        // An empty signature that is present reads as a success with length 0. Only a missing
        // value is a failure, so callers must look at the result and not at the length.
        ASSERT_TRUE(pxl::registry::ReadSignature("LIB.1", length, signature));
        EXPECT_EQ(std::string(reinterpret_cast<char *>(signature), length), c.signature);
        char flavors[PXL_FLAVORS_SIZE];
        ASSERT_TRUE(pxl::registry::ReadFlavors("LIB.1", flavors));
        EXPECT_EQ(std::string(flavors), c.flavors);
    }
}

TEST_F(RegistryProfileStore, ReaderBoundsValuesThatOtherSoftwareWrote) {
    PutData("PXL110_SIGNATURES", "X.1", "0123456789abcdefGHIJ");  // 20 bytes
    PutData("PXL110_FLAVORS", "X.1", std::string(5000, 'f'));
    PutData("PXL110_DLLS", "ONE", "\x01");
    PutData("PXL110_DLLS", "THREE", std::string("\x01\x00\x00", 3));
    PutData("PXL110_DLLS", "EMPTY", "");

    ULONG length = 0;
    BYTE signature[PXL_SIGNATURE_SIZE];
    ASSERT_TRUE(pxl::registry::ReadSignature("X.1", length, signature));
    // The reported length is limited along with the copied bytes. If it stayed 20, a caller using
    // it would run past the 16-byte field.
    EXPECT_EQ(length, 16u);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(signature), 16), "0123456789abcdef");

    char flavors[PXL_FLAVORS_SIZE];
    ASSERT_TRUE(pxl::registry::ReadFlavors("X.1", flavors));
    EXPECT_EQ(std::string(flavors), std::string(999, 'f'));

    // A count is accepted only if it is exactly two bytes long. Values of one, three and zero
    // bytes are refused like a missing key, and the output is set to 0 so that no stale 77
    // survives.
    for (const char *key : {"ONE", "THREE", "EMPTY", "ABSENT"}) {
        USHORT count = 77;
        EXPECT_FALSE(pxl::registry::ReadLibraryCount(key, count)) << key;
        EXPECT_EQ(count, 0) << key;
    }
}

TEST_F(RegistryProfileStore, MissingValuesReadAsFailuresWithDefinedFields) {
    ULONG length = 5;
    BYTE signature[PXL_SIGNATURE_SIZE];
    // The fill shows that a failed read clears the whole signature field, not just the length.
    std::memset(signature, 0xAA, sizeof signature);
    EXPECT_FALSE(pxl::registry::ReadSignature("NONE.1", length, signature));
    EXPECT_EQ(length, 0u);
    EXPECT_EQ(std::count(signature, signature + sizeof signature, 0), 16);

    char flavors[PXL_FLAVORS_SIZE];
    std::memset(flavors, 'x', sizeof flavors);
    EXPECT_FALSE(pxl::registry::ReadFlavors("NONE.1", flavors));
    EXPECT_EQ(flavors[0], '\0');

    Description d;
    EXPECT_EQ(pxl::registry::ReadDescription("NONE.1", d), 0);
    ExpectDescription(d, 0, 0, "", "", 0);
}

TEST_F(RegistryProfileStore, AFailingWriteLeavesNothingOfTheRegistration) {
    // Writes of a one-handler library, in order: count, description, signature, flavor.
    for (ULONG failing = 1; failing <= 4; ++failing) {
        SCOPED_TRACE(failing);
        const std::string key = "LIB" + std::to_string(failing);
        // Failing the nth write leaves n - 1 earlier writes to undo. With n = 4 the count,
        // description and signature are already stored when the flavor fails, and they must be
        // gone again afterwards.
        PxlTestArmFault(PXL_FAULT_PROFILE_WRITE, failing, PXL_FAULT_FAIL);
        EXPECT_EQ(pxl::registry::RegisterLibrary(key.c_str(), Records("w", 1)),
                  static_cast<APIRET>(PXL_ERR_PROFILE_WRITE));
        PxlTestArmFault(PXL_FAULT_PROFILE_WRITE, 0, PXL_FAULT_FAIL);
        for (const char *app : {"PXL110_DLLS", "PXL110_HANDLERS", "PXL110_SIGNATURES", "PXL110_FLAVORS"})
            EXPECT_TRUE(Keys(app).empty()) << app;
    }
}

TEST_F(RegistryProfileStore, RegistrationRefusesHandlersBeyondTheCapWithNothingWritten) {
    struct Case {
        const char *what;
        // The limit is 65535 handlers over all libraries: 65533 + 2 reaches it and 65534 + 2 is
        // one over. In the replacement case the earlier 2 are taken off first; adding them would
        // give 65537 and a wrong refusal.
        USHORT others;        // handlers of another library already registered
        USHORT sameKeyBefore; // handlers of an earlier registration under the same key
        int handlers;         // handlers of the new registration
        APIRET rc;
    } cases[] = {
        {"exactly fills the list", 65533, 0, 2, NO_ERROR},
        {"one too many", 65534, 0, 2, PXL_ERR_BAD_INDEX},
        {"the earlier registration of the key is replaced, not added", 65533, 2, 2, NO_ERROR},
        {"a full list takes no more", 65535, 0, 1, PXL_ERR_BAD_INDEX},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // A null key name deletes the whole application, so a round starts without the keys of the
        // one before it.
        for (const char *app : {"PXL110_DLLS", "PXL110_HANDLERS", "PXL110_SIGNATURES", "PXL110_FLAVORS"})
            PrfWriteProfileString(HINI_USERPROFILE, app, nullptr, nullptr);
        // Only the count is stored, with no handler keys. The handler keys found below can
        // therefore come only from the registration under test.
        PutCount("OTHER.DLL", c.others);
        if (c.sameKeyBefore) PutCount("NEW.DLL", c.sameKeyBefore);
        // Taken before the call, so a refusal can be shown to leave the library's entry as it was,
        // including when there was none.
        const auto before = Value("PXL110_DLLS", "NEW.DLL");
        EXPECT_EQ(pxl::registry::RegisterLibrary("NEW.DLL", Records("n", c.handlers)), c.rc);
        if (c.rc == NO_ERROR) {
            EXPECT_EQ(Keys("PXL110_HANDLERS").size(), static_cast<size_t>(c.handlers));
        } else {
            EXPECT_EQ(Value("PXL110_DLLS", "NEW.DLL"), before);
            EXPECT_TRUE(Keys("PXL110_HANDLERS").empty());
        }
    }
}

TEST_F(RegistryProfileStore, RegistrationRefusesKeysThatCannotHoldTheirHandlerKeys) {
    const std::string key(257, 'K');  // handler keys .1 to .9 fit, .10 would not
    // The refusal covers the whole library: handlers 1 to 9 would have fitted, but none of them is
    // written, nor is the count.
    EXPECT_EQ(pxl::registry::RegisterLibrary(key.c_str(), Records("k", 10)),
              static_cast<APIRET>(PXL_ERR_BAD_PATH));
    EXPECT_TRUE(Keys("PXL110_DLLS").empty());
    EXPECT_EQ(pxl::registry::RegisterLibrary(key.c_str(), Records("k", 9)), NO_ERROR);
    EXPECT_EQ(Keys("PXL110_HANDLERS").size(), 9u);
}

TEST_F(RegistryProfileStore, RemovalDeletesTheLibraryKeyAndHandlerKeysUpToItsCount) {
    ASSERT_EQ(pxl::registry::RegisterLibrary("GONE.DLL", Records("g", 3)), NO_ERROR);
    ASSERT_EQ(pxl::registry::RegisterLibrary("KEPT.DLL", Records("k", 2)), NO_ERROR);
    // A handler key above the count is not the library's: removal leaves it.
    PutString("PXL110_HANDLERS", "GONE.DLL.4", "4;0;x;X;0.");

    EXPECT_EQ(pxl::registry::RemoveLibrary("GONE.DLL"), NO_ERROR);
    EXPECT_EQ(Keys("PXL110_DLLS"), std::vector<std::string>{"KEPT.DLL"});
    // Keys are listed in writing order. GONE.DLL.4 was written last, so it follows the two
    // KEPT.DLL keys.
    EXPECT_EQ(Keys("PXL110_HANDLERS"),
              (std::vector<std::string>{"KEPT.DLL.1", "KEPT.DLL.2", "GONE.DLL.4"}));
    for (const char *app : {"PXL110_SIGNATURES", "PXL110_FLAVORS"})
        EXPECT_EQ(Keys(app), (std::vector<std::string>{"KEPT.DLL.1", "KEPT.DLL.2"})) << app;

    // The first removal deleted the count, and without it there is no telling how many handler
    // keys to delete, so a second removal reports a read error instead of success.
    EXPECT_EQ(pxl::registry::RemoveLibrary("GONE.DLL"), static_cast<APIRET>(PXL_ERR_PROFILE_READ));
}

TEST_F(RegistryProfileStore, KeyListReadsBackInWritingOrder) {
    // With no library registered there is no buffer at all, so callers must test for null before
    // using it.
    EXPECT_EQ(pxl::registry::ReadLibraryKeys().buffer, nullptr);
    // The names are deliberately out of alphabetical order, so a sorted list could not pass for
    // one in writing order.
    for (const char *key : {"B.DLL", "A.DLL", "C.DLL"}) PutCount(key, 1);
    PutCount("A.DLL", 2);  // rewriting keeps the key's place
    auto keys = pxl::registry::ReadLibraryKeys();
    ASSERT_NE(keys.buffer, nullptr);
    std::vector<std::string> seen;
    pxl::registry::ForEachLibraryKey(keys, [&](std::string_view key, const char *stored) {
        // The stored pointer leads to the key's own NUL-terminated text inside the list's buffer,
        // not to a copy. It is valid only as long as the key list is, which is why the test copies
        // the keys it collects.
        EXPECT_EQ(std::string_view(stored), key);
        EXPECT_GE(stored, keys.buffer.get());
        EXPECT_LT(stored, keys.buffer.get() + keys.size);
        seen.emplace_back(key);
    });
    EXPECT_EQ(seen, (std::vector<std::string>{"B.DLL", "A.DLL", "C.DLL"}));
}

}  // namespace
