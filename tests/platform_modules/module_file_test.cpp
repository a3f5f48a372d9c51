// Handler library files that are damaged: the module loader refuses each with a code, never
// maps a file cut short (whose missing pages would kill the process when touched).
#include "testsupport.h"

#include <pxl/os2dos.h>

#include <gtest/gtest.h>

#include <elf.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <string>

namespace {

namespace fs = std::filesystem;

// Where the file's last loadable segment ends: the bytes the loader maps.
size_t LoadedBytes(const std::string &elf) {
    Elf64_Ehdr h;
    std::memcpy(&h, elf.data(), sizeof h);
    size_t end = 0;
    for (size_t i = 0; i < h.e_phnum; ++i) {
        Elf64_Phdr p;
        std::memcpy(&p, elf.data() + h.e_phoff + i * sizeof p, sizeof p);
        if (p.p_type == PT_LOAD) end = std::max<size_t>(end, p.p_offset + p.p_filesz);
    }
    return end;
}

fs::path TestHandler(const char *name) { return fs::path(PXL_TEST_HANDLER_DIR) / (std::string(name) + ".dll"); }

struct Damage {
    const char *name;
    // The damaged file's bytes, from the intact library's.
    std::string (*make)(const std::string &intact);
};

const Damage kDamage[] = {
    {"Empty", [](const std::string &) { return std::string(); }},
    {"ElfHeaderOnly", [](const std::string &b) { return b.substr(0, 64); }},
    {"CutInTheProgramHeaders", [](const std::string &b) { return b.substr(0, 100); }},
    {"CutAfterTheFirstPage", [](const std::string &b) { return b.substr(0, 4096); }},
    {"CutInsideTheSegments", [](const std::string &b) { return b.substr(0, LoadedBytes(b) / 2); }},
    {"LastSegmentByteMissing", [](const std::string &b) { return b.substr(0, LoadedBytes(b) - 1); }},
    {"Text", [](const std::string &) { return std::string("#!/bin/sh\necho not a library\n"); }},
    {"ElfMagicThenNoise", [](const std::string &) { return std::string("\x7F" "ELF", 4) + std::string(4092, '\xEE'); }},
};

void PrintTo(const Damage &d, std::ostream *os) { *os << d.name; }

class DamagedModule : public testing::TestWithParam<Damage> {};

TEST_P(DamagedModule, IsRefusedWithBadExeFormat) {
    pxltest::TempDir dir;
    const fs::path file = dir / "damaged.dll";
    const std::string intact = pxltest::ReadFile(TestHandler("th_one"));
    ASSERT_GT(LoadedBytes(intact), 8192u);
    pxltest::WriteFile(file, GetParam().make(intact));

    char message[128];
    std::memset(message, 0x7E, sizeof message);
    HMODULE hmod = 77;
    EXPECT_EQ(DosLoadModule(message, 64, file.c_str(), &hmod), ERROR_BAD_EXE_FORMAT);
    EXPECT_EQ(hmod, NULLHANDLE);
    EXPECT_NE(std::memchr(message, '\0', 64), nullptr) << "the message ends within its buffer";
    EXPECT_GT(std::strlen(message), 0u);
    for (size_t i = 64; i < sizeof message; ++i) ASSERT_EQ(message[i], '\x7E') << "written past the buffer at " << i;
}

INSTANTIATE_TEST_SUITE_P(Files, DamagedModule, testing::ValuesIn(kDamage),
                         [](const testing::TestParamInfo<Damage> &p) { return std::string(p.param.name); });

// The intact file loads: the damage, not the copying, makes the difference above.
TEST(DamagedModule, TheIntactCopyLoads) {
    pxltest::TempDir dir;
    const fs::path file = dir / "intact.dll";
    fs::copy_file(TestHandler("th_one"), file);
    HMODULE hmod = 0;
    ASSERT_EQ(DosLoadModule(nullptr, 0, file.c_str(), &hmod), NO_ERROR);
    EXPECT_EQ(DosFreeModule(hmod), NO_ERROR);
}

}  // namespace
