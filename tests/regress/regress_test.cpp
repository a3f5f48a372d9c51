// Every kept fuzz crasher and every fuzz seed, replayed through the body of the fuzz program it
// belongs to (the directory it lies in names the program). A file passes when the body has no
// finding: each entry point ended with a code its contract allows and every checked property
// held; under the ASan build a memory fault fails the test as it failed the fuzzer.
#include "codec_target.h"
#include "file_stream_target.h"
#include "handler_list_target.h"
#include "handler_target.h"
#include "index_target.h"
#include "meta_target.h"
#include "profile_target.h"
#include "save_target.h"

#include "handler_harness.h"
#include "testsupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

struct Input {
    std::string program;  // fuzz program, e.g. fuzz_handler_png
    fs::path file;
    std::string origin;   // "regress" or "seed"
};

void PrintTo(const Input &in, std::ostream *os) { *os << in.file.string(); }

std::vector<Input> Inputs() {
    std::vector<Input> inputs;
    const std::pair<fs::path, const char *> roots[] = {
        {pxltest::SourceDir() / "tests" / "regress", "regress"},
        {pxltest::SourceDir() / "fuzz" / "seeds", "seed"},
    };
    for (const auto &[root, origin] : roots) {
        std::error_code ec;
        for (const auto &dir : fs::directory_iterator(root, ec)) {
            if (!dir.is_directory()) continue;
            for (const auto &f : fs::directory_iterator(dir.path(), ec))
                if (f.is_regular_file())
                    inputs.push_back({dir.path().filename().string(), f.path(), origin});
        }
    }
    std::sort(inputs.begin(), inputs.end(),
              [](const Input &a, const Input &b) { return a.file < b.file; });
    return inputs;
}

std::string CaseName(const testing::TestParamInfo<Input> &info) {
    std::string name = info.param.origin + "_" + info.param.program + "_" +
                       info.param.file.filename().string();
    for (char &c : name)
        if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
    return name;
}

// The handler library a handler program was built for: the format after its last "_".
std::string FormatOf(const std::string &program) { return program.substr(program.rfind('_') + 1); }

bool IsHandlerProgram(const std::string &program) {
    for (const char *prefix : {"fuzz_handler_", "fuzz_save_", "fuzz_index_", "fuzz_meta_"})
        if (program.rfind(prefix, 0) == 0 && program != "fuzz_handler_list") return true;
    return false;
}

// One opened handler library per format, for the whole test program.
const pxlfuzz::HandlerEntryPoints *Handler(const std::string &program, APIRET &rc) {
    static std::map<std::string, std::pair<APIRET, pxlfuzz::HandlerEntryPoints>> opened;
    const std::string format = FormatOf(program);
    auto it = opened.find(format);
    if (it == opened.end()) {
        pxlfuzz::HandlerEntryPoints h;
        const fs::path dll = pxltest::HandlerPath("pxl" + format + ".dll");
        APIRET r = pxlfuzz::OpenHandlerLibrary(dll.c_str(), h);
        it = opened.emplace(format, std::make_pair(r, h)).first;
    }
    rc = it->second.first;
    return &it->second.second;
}

class Replay : public testing::TestWithParam<Input> {};

TEST_P(Replay, EndsWithoutFindings) {
    const Input &in = GetParam();
    ASSERT_TRUE(fs::is_regular_file(in.file)) << in.file << " is gone: build again to list the cases anew";
    const std::string bytes = pxltest::ReadFile(in.file);
    const std::span<const uint8_t> data(reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size());

    pxlfuzz::Findings findings;
    if (in.program == "fuzz_codec_rle") {
        findings = pxlfuzz::ExerciseRle(data);
    } else if (in.program == "fuzz_codec_huffman") {
        findings = pxlfuzz::ExerciseHuffman1D(data);
    } else if (in.program == "fuzz_handler_list") {
        pxltest::TempDir dir;
        pxltest::ScopedEnv profile("USER_INI", (dir / "user.ini.db").string());
        findings = pxlfuzz::ExerciseHandlerList(data);
    } else if (in.program == "fuzz_profile") {
        pxltest::TempDir dir;
        pxltest::ScopedEnv profile("USER_INI", std::nullopt);  // restored after the body's own
        ASSERT_EQ(pxlfuzz::SetProfileFolder(dir.path()), NO_ERROR);
        findings = pxlfuzz::ExerciseProfileBytes(data);
    } else if (in.program == "fuzz_file_stream") {
        pxltest::TempDir dir;
        pxlfuzz::SetFileStreamFolder(dir.path());
        findings = pxlfuzz::ExerciseFileStream(data);
    } else if (IsHandlerProgram(in.program)) {
        APIRET rc = 0;
        const pxlfuzz::HandlerEntryPoints *handler = Handler(in.program, rc);
        ASSERT_EQ(rc, NO_ERROR) << "the handler library of " << in.program << " cannot be opened";
        if (in.program.rfind("fuzz_save_", 0) == 0) findings = pxlfuzz::ExerciseSave(*handler, data);
        else if (in.program.rfind("fuzz_index_", 0) == 0) findings = pxlfuzz::ExerciseIndex(*handler, data);
        else if (in.program.rfind("fuzz_meta_", 0) == 0) findings = pxlfuzz::ExerciseMeta(*handler, data);
        else findings = pxlfuzz::ExerciseHandler(*handler, data);
    } else {
        FAIL() << "no fuzz program is called " << in.program;
    }
    EXPECT_TRUE(findings.empty()) << in.file << ":\n" << findings.text();
}

INSTANTIATE_TEST_SUITE_P(Files, Replay, testing::ValuesIn(Inputs()), CaseName);
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(Replay);

}  // namespace
