// PxlErrorText: a distinct, telling text for every code the headers define.
#include "testsupport.h"

#include <pxl/os2dos.h>
#include <pxl/os2gpi.h>
#include <pxl/pxlifh.h>
#include <pxl/pxlmain.h>
#include <pxl/pxlutil.h>

#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>

namespace {

// Checks the texts that PxlErrorText returns for two sets of codes: a table written out by hand,
// and the numeric defines scanned from the public headers when the test runs. Both sets become a
// map from code to name and go through ExpectDistinctTexts, which compares each text with the
// others and with the generic one. The remaining tests pin some wording and the fallback for codes
// that have no text of their own.
#define CODE(name) {static_cast<APIRET>(name), #name}

const std::pair<APIRET, const char *> kCodes[] = {
    CODE(NO_ERROR),
    CODE(ERROR_INVALID_FUNCTION),
    CODE(ERROR_FILE_NOT_FOUND),
    CODE(ERROR_PATH_NOT_FOUND),
    CODE(ERROR_TOO_MANY_OPEN_FILES),
    CODE(ERROR_ACCESS_DENIED),
    CODE(ERROR_INVALID_HANDLE),
    CODE(ERROR_NOT_ENOUGH_MEMORY),
    CODE(ERROR_NO_MORE_FILES),
    CODE(ERROR_WRITE_FAULT),
    CODE(ERROR_READ_FAULT),
    CODE(ERROR_HANDLE_EOF),
    CODE(ERROR_FILE_EXISTS),
    CODE(ERROR_INVALID_PARAMETER),
    CODE(ERROR_BUFFER_OVERFLOW),
    CODE(ERROR_DISK_FULL),
    CODE(ERROR_INVALID_NAME),
    CODE(ERROR_PROC_NOT_FOUND),
    CODE(ERROR_NEGATIVE_SEEK),
    CODE(ERROR_BAD_EXE_FORMAT),
    CODE(ERROR_FILENAME_EXCED_RANGE),
    CODE(ERROR_OPEN_FAILED),
    CODE(ERROR_DIRECTORY),
    CODE(PXL_ERR_NO_HANDLERS),
    CODE(PXL_ERR_UNKNOWN_FORMAT),
    CODE(PXL_ERR_NULL_POINTER),
    CODE(PXL_ERR_FILE_NOT_FOUND),
    CODE(PXL_ERR_BAD_PATH),
    CODE(PXL_ERR_PROFILE_WRITE),
    CODE(PXL_ERR_PROFILE_READ),
    CODE(PXL_ERR_NO_MEMORY),
    CODE(PXL_ERR_BAD_INDEX),
    CODE(PXL_ERR_BAD_TYPE),
    CODE(PXL_WARN_LIB_MISSING),
    CODE(PXL_ERR_BITMAP),
    CODE(IFH_ERR_CORRUPT),
    CODE(IFH_ERR_TRUNCATED),
    CODE(IFH_ERR_UNSUPPORTED),
    CODE(IFH_ERR_BAD_PARAM),
    CODE(IFH_ERR_NO_MEMORY),
    CODE(IFH_ERR_IO),
    CODE(IFH_ERR_TOO_LARGE),
    CODE(IFH_ERR_BITMAP),
    CODE(IFH_ERR_NULL_POINTER),
    CODE(IFH_ERR_INTERNAL),
    CODE(GPI_ALTERROR),
};

#undef CODE

// The fallback text, taken from a code that must stay without a text of its own; the last test
// pins its wording.
const std::string kGeneric = PxlErrorText(0x7FFF1234u);

// The names the headers give result codes.
bool IsCodeName(const std::string &name) {
    for (const char *prefix : {"ERROR_", "PXL_ERR_", "PXL_WARN_", "IFH_ERR_"}) {
        // With a start position of 0, rfind matches only at the beginning of the name.
        if (name.rfind(prefix, 0) == 0) return true;
    }
    return name == "NO_ERROR";
}

// Fails when a text is missing, generic or shared with another code.
void ExpectDistinctTexts(const std::map<APIRET, std::string> &codes) {
    std::map<std::string, std::string> owner;  // text -> the code's name
    for (const auto &[code, name] : codes) {
        SCOPED_TRACE(name);
        PCSZ text = PxlErrorText(code);
        // Stops here on null, because building a std::string from a null pointer is undefined.
        ASSERT_NE(text, nullptr);
        EXPECT_FALSE(std::string(text).empty());
        EXPECT_NE(text, kGeneric);
        // If the text is already there, emplace inserts nothing and the iterator leads to the
        // earlier code, which the message then names.
        auto [it, fresh] = owner.emplace(text, name);
        EXPECT_TRUE(fresh) << "\"" << text << "\" is also the text of " << it->second;
    }
}

TEST(PxlUtilErrorText, EveryKnownCodeHasItsOwnText) {
    std::map<APIRET, std::string> codes;
    for (const auto &[code, name] : kCodes) codes.emplace(code, name);
    // The std::string makes this compare characters, not pointers.
    EXPECT_EQ(PxlErrorText(0xFFFFFFFFu), std::string(PxlErrorText(GPI_ALTERROR)));
    ExpectDistinctTexts(codes);
}

TEST(PxlUtilErrorText, EveryCodeDefinedInThePublicHeadersHasItsOwnText) {
    // Read from the headers themselves, so a code added later without a text shows up here.
    std::map<APIRET, std::string> codes;
    for (const auto &entry : std::filesystem::directory_iterator(pxltest::SourceDir() / "include" / "pxl")) {
        std::istringstream lines(pxltest::ReadFile(entry.path()));
        for (std::string line; std::getline(lines, line);) {
            std::istringstream words(line);
            std::string define, name, value;
            // A define without a value fails the third extraction and is skipped; anything after
            // the value, such as a comment, is not looked at.
            if (!(words >> define >> name >> value) || define != "#define" || !IsCodeName(name))
                continue;
            // An alias of another code is checked under that code's own name.
            if (!std::isdigit(static_cast<unsigned char>(value[0]))) continue;
            size_t used = 0;
            // Base 0 takes decimal, 0x hex and leading-zero octal. A suffix stops the parse early:
            // "12L" gives used 2 against a size of 3 and fails below.
            const unsigned long code = std::stoul(value, &used, 0);
            ASSERT_EQ(used, value.size()) << name << " is not a plain number: " << value;
            // The first name seen for a number is kept, so two names with one value are not
            // reported as sharing a text.
            codes.emplace(static_cast<APIRET>(code), name + " in " + entry.path().filename().string());
        }
    }
    // An empty map would pass the check below without testing anything.
    ASSERT_TRUE(codes.count(ERROR_NEGATIVE_SEEK) && codes.count(PXL_ERR_BITMAP) &&
                codes.count(IFH_ERR_CORRUPT))
        << "the headers were not read from " << pxltest::SourceDir();
    ExpectDistinctTexts(codes);
}

TEST(PxlUtilErrorText, FileTypesAreNamed) {
    EXPECT_STREQ(PxlErrorText(ERROR_DIRECTORY), "is a directory");
    EXPECT_NE(std::string(PxlErrorText(ERROR_OPEN_FAILED)).find("not a regular file"), std::string::npos);
}

TEST(PxlUtilErrorText, UnknownCodesGetTheGenericText) {
    EXPECT_EQ(kGeneric, "unknown error");
    // 0xFFFFFFFE is one below 0xFFFFFFFF, which does have its own text.
    for (APIRET code : {7u, 39u, 0xFE00u, 0xFF00u, 0x12345u, 0xFFFFFFFEu}) {
        EXPECT_EQ(std::string(PxlErrorText(code)), kGeneric) << code;
    }
}

}  // namespace
