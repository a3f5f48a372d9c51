// What a fuzz body found wrong with one input: empty when every call ended with a code its
// contract allows and every checked property held. The libFuzzer programs abort on a finding;
// the regression tests (tests/regress) expect none.
#pragma once

#include <cstdio>
#include <string>

namespace pxlfuzz {

class Findings {
public:
    // Adds one line ("what: detail").
    void Add(const std::string &line) {
        text_ += line;
        text_ += '\n';
    }
    bool empty() const { return text_.empty(); }
    const std::string &text() const { return text_; }

private:
    std::string text_;
};

// libFuzzer's side: a finding is a crash, so that the input is kept as a crasher.
inline void AbortOnFindings(const Findings &findings) {
    if (findings.empty()) return;
    std::fputs(findings.text().c_str(), stderr);
    std::fflush(stderr);
    __builtin_trap();
}

// A code as text, for findings.
inline std::string Hex(unsigned long value) {
    char text[24];
    std::snprintf(text, sizeof text, "0x%lX", value);
    return text;
}

}  // namespace pxlfuzz
