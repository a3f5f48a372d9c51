// Output of the pxl tool: colour rules, error lines, JSON documents and text tables.
#include "tool.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>

namespace pxl::tool {

namespace {

// Decides whether text is coloured and writes the tool's results: documents and tables to standard
// output, errors and warnings to standard error. A Style settles the colour question once, from
// the environment and the descriptor it is given; its wrap then either adds escape sequences or
// returns the text unchanged. Table printing measures cells by what they show, so cells that
// already carry colour still line up.
bool ColorAllowed(int fd) {
    const char *noColor = std::getenv("NO_COLOR");
    // An empty NO_COLOR counts as unset; any other value, even "0", turns colour off.
    if (noColor && *noColor) return false;
    const char *term = std::getenv("TERM");
    if (term && std::string_view(term) == "dumb") return false;
    return IsTerminal(fd);
}

// Columns a cell shows: bytes outside escape sequences, UTF-8 continuation bytes not counted.
size_t ShownWidth(std::string_view s) {
    size_t n = 0;
    for (size_t i = 0; i < s.size(); ++i) {
        // Only sequences closed by 'm', the kind wrap writes, are expected. The inner loop stops
        // on the 'm' and the for loop steps past it, so a bold "ID" measures 2.
        if (s[i] == '\x1b') {
            while (i < s.size() && s[i] != 'm') ++i;
            continue;
        }
        if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) ++n;
    }
    return n;
}

}  // namespace

bool IsTerminal(int fd) { return isatty(fd) == 1; }

Style::Style(int fd) : on_(ColorAllowed(fd)) {}

// The closing reset ends every attribute, so wrapping text that is already wrapped ends the outer
// style early.
std::string Style::wrap(std::string_view code, std::string_view s) const {
    if (!on_) return std::string(s);
    std::string out = "\x1b[";
    out += code;
    out += 'm';
    out += s;
    out += "\x1b[0m";
    return out;
}

void PrintError(std::string_view what, APIRET code, std::string_view detail) {
    // Colour follows stderr here, so redirecting stdout does not change how errors look.
    const Style err(STDERR_FILENO);
    std::cerr << "pxl: " << err.red("error") << ": " << what << ": " << hexCode(code) << ' '
              << errorText(code);
    if (!detail.empty()) std::cerr << " (" << detail << ')';
    std::cerr << '\n';
}

void PrintError(std::string_view what, std::string_view message) {
    const Style err(STDERR_FILENO);
    std::cerr << "pxl: " << err.red("error") << ": " << what << ": " << message << '\n';
}

void PrintWarning(std::string_view message) {
    const Style err(STDERR_FILENO);
    std::cerr << "pxl: " << err.yellow("warning") << ": " << message << '\n';
}

json ErrorJson(APIRET code) {
    return json{{"code", code}, {"hex", hexCode(code)}, {"text", errorText(code)}};
}

// Keeps the same three keys as the form with a code, so readers of the JSON need not test for
// their presence.
json ErrorJson(std::string_view message) {
    return json{{"code", nullptr}, {"hex", nullptr}, {"text", message}};
}

void PrintJson(const json &doc) {
    // Invalid UTF-8 in names read from files or libraries is replaced, never a throw.
    std::cout << doc.dump(2, ' ', false, json::error_handler_t::replace) << '\n';
}

void Table::Print(const Style &style, size_t indent) const {
    // The header fixes the number of columns: surplus cells in a row are dropped, absent ones
    // print as empty.
    std::vector<size_t> widths(header_.size(), 0);
    auto measure = [&](const std::vector<std::string> &row) {
        for (size_t i = 0; i < row.size() && i < widths.size(); ++i)
            widths[i] = std::max(widths[i], ShownWidth(row[i]));
    };
    measure(header_);
    for (const auto &row : rows_) measure(row);
    auto print = [&](const std::vector<std::string> &row, bool head) {
        std::string line(indent, ' ');
        for (size_t i = 0; i < widths.size(); ++i) {
            const std::string cell = i < row.size() ? row[i] : std::string();
            const bool last = i + 1 == widths.size();
            line += head ? style.bold(cell) : cell;
            // The subtraction cannot wrap below zero, since measure has seen each printed cell.
            // With a width of 8, "ID" gets 8 - 2 + 2 = 8 spaces.
            if (!last) line.append(widths[i] - ShownWidth(cell) + 2, ' ');
        }
        while (!line.empty() && line.back() == ' ') line.pop_back();
        std::cout << line << '\n';
    };
    print(header_, true);
    for (const auto &row : rows_) print(row, false);
}

std::string HexBytes(const std::vector<uint8_t> &bytes) {
    std::string out;
    char buf[4];
    for (uint8_t b : bytes) {
        std::snprintf(buf, sizeof buf, "%02X", b);
        out += buf;
    }
    return out;
}

std::string CompressionName(ULONG compression) {
    switch (compression) {
    case BCA_UNCOMP: return "none";
    case BCA_RLE8: return "RLE8";
    case BCA_RLE4: return "RLE4";
    case BCA_HUFFMAN1D: return "Huffman 1D";
    case BCA_RLE24: return "RLE24";
    default: return "scheme " + std::to_string(compression);
    }
}

std::vector<std::string> Split(std::string_view text, char separator) {
    std::vector<std::string> out;
    while (!text.empty()) {
        const size_t end = text.find(separator);
        // Empty pieces are dropped: "a,,b," gives "a" and "b".
        if (end != 0) out.emplace_back(text.substr(0, end));
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return out;
}

std::string Upper(std::string_view text) {
    std::string out(text);
    // Only ASCII letters change, whatever the locale, so UTF-8 sequences stay intact.
    for (char &c : out)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return out;
}

}  // namespace pxl::tool
