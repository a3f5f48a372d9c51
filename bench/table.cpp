// pxl-bench-table [--rss=FILE] [--hugepages=FILE] RESULT.json...: the report of one bench/compare
// run, in Markdown: medians of every contender, the ratios between them and the targets.
//
// RESULT.json are Google Benchmark outputs (--benchmark_out_format=json) of pxl-bench and
// pxl-bench-attach; the median of a benchmark is taken over its repetitions. --rss names the
// lines that pxl-bench --rss wrote; --hugepages the decode rounds run again with malloc on
// transparent huge pages (GLIBC_TUNABLES=glibc.malloc.hugetlb=1), shown beside the first run.
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <iostream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

using nlohmann::json;

namespace {

// One benchmark's raw repetitions, gathered by Load and reduced to medians when a table asks for a
// figure. The vectors may differ in length: a failed repetition adds neither a time nor counters,
// and a counter read as null is skipped.
struct Series {
    std::vector<double> ms;  // wall-clock milliseconds per iteration, one per repetition
    std::map<std::string, std::vector<double>> counters;  // one value per repetition
    // The message of a failed repetition, empty if none failed; a later failure replaces an
    // earlier one. Errors() lists it at the end of the report.
    std::string error;
};

// Keyed by BaseName, so repetitions of the same benchmark from several result files pool into one
// Series. The tables test for a key to decide whether to print a row, so lookups must not insert
// keys.
std::map<std::string, Series> g_results;
// Taken from the first loaded file that has a context; main prints the date, host and CPU figures
// of the report's heading from it.
json g_context;

// Brings a Google Benchmark time to milliseconds: 2500 "us" becomes 2.5. A unit not listed here,
// "ms" among them, leaves the value as it is.
double ToMs(double value, const std::string &unit) {
    if (unit == "ns") return value / 1e6;
    if (unit == "us") return value / 1e3;
    if (unit == "s") return value * 1e3;
    return value;
}

// "decode/png/big/pxl/real_time" -> "decode/png/big/pxl".
std::string BaseName(const std::string &name) {
    // Rebuilds the name from its parts, leaving out what the benchmark library appends:
    // "real_time", "manual_time" and settings written with a colon, such as "min_time:2.000" or
    // "repeats:5". They are dropped wherever they stand, so a benchmark's own name must not use a
    // part with a colon.
    std::string out;
    std::stringstream in(name);
    std::string part;
    while (std::getline(in, part, '/')) {
        if (part == "real_time" || part == "manual_time" || part.find(':') != std::string::npos) continue;
        out += (out.empty() ? "" : "/") + part;
    }
    return out;
}

// Names of the huge-page run's benchmarks carry this prefix in g_results.
const std::string kHuge = "hugepages:";

// Adds one result file to g_results, with the prefix put before each name so that a second run of
// the same benchmarks stays apart. Returns false when the file cannot be opened or parsed; both
// checks come before g_results is touched, so such a file adds nothing.
bool Load(const std::string &path, const std::string &prefix = "") {
    std::ifstream in(path);
    if (!in) return false;
    // Google Benchmark writes its aggregates' NaN and infinities as bare words (the coefficient
    // of variation of a counter that is 0 in every repetition), which JSON has not: they are read
    // as null, which no figure here uses.
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The words are looked for with the ": " that precedes a value, in the raw text, since the
    // parser would reject the whole document at the first of them.
    for (const char *word : {"-nan", "nan", "NaN", "-inf", "inf", "Infinity", "-Infinity"}) {
        const std::string from = std::string(": ") + word;
        for (size_t at = 0; (at = text.find(from, at)) != std::string::npos;) {
            const size_t end = at + from.size();
            // The word must be followed by the end of a value, so a longer word that merely begins
            // with "nan" or "inf" is left alone.
            if (end < text.size() && (text[end] == ',' || text[end] == '\n' || text[end] == '\r' || text[end] == '}'))
                text.replace(at, from.size(), ": null");
            // Steps past the ": " whether or not the text was replaced. Without it, a match that
            // fails the check above would be found at the same place forever.
            at += 2;
        }
    }
    // Declared outside the try block because the parsed document is used after it.
    json doc;
    try {
        doc = json::parse(text);
    } catch (const json::exception &e) {
        // The parser's own message gives the place of the error; main then adds its general line
        // about the file.
        std::fprintf(stderr, "pxl-bench-table: %s: %s\n", path.c_str(), e.what());
        return false;
    }
    if (g_context.is_null() && doc.contains("context")) g_context = doc["context"];
    for (const auto &b : doc.value("benchmarks", json::array())) {
        // Aggregates (mean, median, deviation) are skipped because the medians are worked out here
        // from the single repetitions; counting both would weigh the same measurements twice.
        if (b.value("run_type", "") != "iteration") continue;
        // Creates the entry even when the repetition failed. A benchmark that failed every time
        // therefore still has a key with no times, and tables that test for the key print its row
        // with dashes.
        Series &s = g_results[prefix + BaseName(b.value("run_name", b.value("name", "")))];
        // A failed repetition leaves just its message; its time would distort the median.
        if (b.value("error_occurred", false)) {
            s.error = b.value("error_message", "error");
            continue;
        }
        s.ms.push_back(ToMs(b.value("real_time", 0.0), b.value("time_unit", "ns")));
        // Google Benchmark writes user counters as plain fields beside its own, so each numeric
        // field that is not in this list of its own is taken for a counter. A new numeric field of
        // the library would turn up as one more counter, which does no harm unless a table asks
        // for that name.
        for (const auto &[key, value] : b.items())
            if (value.is_number() && key != "real_time" && key != "cpu_time" && key != "iterations" &&
                key != "repetitions" && key != "repetition_index" && key != "threads" &&
                key != "family_index" && key != "per_family_instance_index")
                s.counters[key].push_back(value.get<double>());
    }
    return true;
}

// Takes the vector by value because it sorts it. With an even count it averages the two middle
// values: {1, 2, 4, 10} gives 3. An empty vector gives no value, which the formatters below print
// as a dash.
std::optional<double> MedianOf(std::vector<double> v) {
    if (v.empty()) return std::nullopt;
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// The median over repetitions of a benchmark's time, in ms.
std::optional<double> Median(const std::string &name) {
    // Uses find, not operator[], so that asking for an unknown benchmark does not create an entry
    // that later looks like a measured one. A benchmark with a key but no times gives no value
    // either.
    const auto it = g_results.find(name);
    if (it == g_results.end()) return std::nullopt;
    return MedianOf(it->second.ms);
}

// The median over repetitions of one of its counters.
std::optional<double> Counter(const std::string &name, const std::string &counter) {
    // No value comes back when the benchmark is unknown or when it never reported this counter, so
    // callers need not tell the two cases apart.
    const auto it = g_results.find(name);
    if (it == g_results.end()) return std::nullopt;
    const auto c = it->second.counters.find(counter);
    if (c == it->second.counters.end()) return std::nullopt;
    return MedianOf(c->second);
}

// Plain fixed-point text; snprintf cuts a number too long for the buffer instead of writing past
// it.
std::string Fixed(double v, int digits) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.*f", digits, v);
    return buf;
}

// Milliseconds with three significant figures or so.
std::string Ms(std::optional<double> v) {
    // 123.4 prints as "123", 12.34 as "12.3", 1.234 as "1.23" and 0.1234 as "0.123". The number of
    // digits is chosen before rounding, so 99.96 prints as "100.0".
    if (!v) return "—";
    const double x = *v;
    return Fixed(x, x >= 100 ? 0 : x >= 10 ? 1 : x >= 1 ? 2 : 3);
}

// Takes milliseconds, the unit of g_results, and prints microseconds: 0.0042 ms gives "4.20".
// Callers must not convert first.
std::string Us(std::optional<double> ms) {
    if (!ms) return "—";
    const double x = *ms * 1000;
    return Fixed(x, x >= 100 ? 0 : x >= 10 ? 1 : 2);
}

// Two decimals for ratios; a missing one prints as a dash.
std::string R(std::optional<double> r) { return r ? Fixed(*r, 2) : "—"; }
// Three decimals, for a figure judged against a limit close to 1.
std::string R3(std::optional<double> r) { return r ? Fixed(*r, 3) : "—"; }

// A megabyte here is 1048576 bytes: a 4000×3000 bitmap of 24 bits, 36,000,000 bytes, prints as
// "34.3".
std::string Mb(double bytes) { return Fixed(bytes / 1048576.0, 1); }

// One row of the closing Targets table. The texts are formatted by the caller of Check, while met
// is decided from the unrounded figure.
struct Target {
    std::string what;
    std::string figure;
    std::string limit;
    bool met;
    std::string cpu;  // the same ratio from CPU time, where there is one
};
// Filled by Check while the tables are being printed, so its order is the order of the tables, and
// it is complete only after the last of them.
std::vector<Target> g_targets;

// "ok" or "MISSED" for a measured figure against an upper limit; absent figures are missed.
std::string Check(const std::string &what, std::optional<double> value, double limit,
                  const std::string &figure, const std::string &limitText,
                  std::optional<double> cpu = std::nullopt) {
    // The comparison uses the full value, not the printed one: 1.0204 against 1.02 shows as
    // "1.020" and is still missed. The CPU ratio is recorded for the reader and has no say in the
    // verdict.
    const bool met = value && *value <= limit;
    // Each call adds a row, so a target must be checked once; calling Check again just for its
    // word would list it twice.
    g_targets.push_back({what, value ? figure : "not measured", limitText, met, cpu ? Fixed(*cpu, 3) : ""});
    return met ? "ok" : "MISSED";
}

// Pairs the kind, as it stands in benchmark names, with the label shown in the report. A vector
// and not a map, because its order is the order of the rows. A kind that is not listed here gets
// no row in the decode, process and encode tables.
const std::vector<std::pair<std::string, std::string>> kKinds = {
    {"png", "PNG"},
    {"jpeg", "JPEG q90 4:2:0"},
    {"jpeg-progressive", "JPEG q90 4:2:0 progressive"},
    {"gif", "GIF"},
    {"tiff-none", "TIFF uncompressed"},
    {"tiff-lzw", "TIFF LZW"},
    {"webp", "WebP q80"},
    {"bmp", "BMP 24-bit"},
    {"heic", "HEIC q55 4:2:0"},
    {"avif", "AVIF q80 4:2:0"},
    {"jxl", "JPEG XL d1.0"},
    {"qoi", "QOI"},
    {"tga", "TGA 24-bit"},
    {"tga-rle", "TGA 24-bit RLE"},
    {"ico-png", "ICO, PNG entry"},
    {"ico-bmp", "ICO, 32-bit BMP entry"},
};
// ÷pixbuf limits of the 4000x3000 pictures of the first formats.
const std::map<std::string, double> kPixbufTargets = {
    {"bmp", 0.25}, {"tiff-none", 0.5}, {"gif", 0.6}, {"jpeg", 0.8}, {"jpeg-progressive", 0.8},
    {"webp", 0.9}, {"tiff-lzw", 0.95}, {"png", 1.0},
};
// The later formats: within 1.05 of the codec library called directly and ahead of gdk-pixbuf
// where it has a loader, judged at 4000x3000, or at the one size an icon kind is written at.
const std::map<std::string, std::string> kLaterTargetSize = {
    {"heic", "big"}, {"avif", "big"}, {"jxl", "big"}, {"qoi", "big"}, {"tga", "big"}, {"tga-rle", "big"},
    {"ico-png", "small"}, {"ico-bmp", "icon"},
};
// The size part of benchmark names, in the order the rows are grouped; SizeLabel must know each of
// them, since it labels anything but "big" and "small" as 48×48.
const char *const kSizes[] = {"big", "small", "icon"};
const char *SizeLabel(const std::string &size) {
    return size == "big" ? "4000×3000" : size == "small" ? "256×256" : "48×48";
}

// A figure of the first run, with the huge-page run's beside it ("a / b") when that differs
// by more than 5%.
std::string Both(std::optional<double> fresh, std::optional<double> huge, std::string (*format)(std::optional<double>)) {
    // The threshold is relative to the first run and works in both directions: 100 and 104 print
    // as "100", 100 and 106 as "100 / 106". Without a figure from the first run the cell is a
    // dash, even if the second run has one.
    if (!fresh || !huge || std::fabs(*huge - *fresh) <= 0.05 * std::fabs(*fresh)) return format(fresh);
    return format(fresh) + " / " + format(huge);
}

// Each row comes from one benchmark, "decode/KIND/SIZE", whose counters carry a contender's name:
// "pxl_ms", "ratio_codec", "cpuratio_ifh", "agrees_pixbuf". Printing a row also records its
// targets through Check.
void DecodeTable() {
    bool huge = false;
    // Comparing rfind at position 0 with 0 is a prefix test. One decode entry from the second run
    // is enough to print the explanation of the paired figures.
    for (const auto &[name, series] : g_results) huge = huge || name.rfind(kHuge + "decode/", 0) == 0;
    std::cout << "### Decode into memory\n\n"
                 "Median wall-clock ms of one complete load (open, decode, free). pxl = "
                 "PxlLoadImage (module loaded); ifh = the same handler's IfhLoadImage through "
                 "dlopen; codec = the codec library straight into BGR bottom-up rows (BMP and an "
                 "icon's bitmap entry: read + copy; TGA has no codec library); pixbuf = "
                 "gdk_pixbuf_new_from_file. Each round gives every contender a "
                 "turn (one untimed call, two timed), in an order drawn for the round; a ratio "
                 "is the median over rounds of pxl ÷ the other in the same round; CPU ÷ are the "
                 "same ratios from CPU time (all threads), which leave out "
                 "the waits of a loaded machine. same pels: every contender's picture has the "
                 "digest of pxl's.";
    if (huge)
        std::cout << " The engine's bitmaps are on huge pages, the peers' buffers on malloc's 4 KiB "
                     "pages; the rounds were run again with malloc on transparent huge pages "
                     "(GLIBC_TUNABLES=glibc.malloc.hugetlb=1), and where a figure of that run "
                     "differs by more than 5% it follows the first one: \"4 KiB / huge\". Targets "
                     "are judged on the first run.";
    std::cout << "\n\n"
                 "| Picture | File MB | pxl | ifh | codec | pixbuf | ÷ifh | ÷codec | ÷pixbuf | CPU ÷ifh | CPU ÷pixbuf | same pels | targets |\n"
                 "|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---|---|\n";
    // Size is the outer loop, so the 4000×3000 rows of all kinds come first.
    for (const char *size : kSizes) {
        for (const auto &[kind, label] : kKinds) {
            const std::string name = "decode/" + kind + "/" + size;
            // The key of the first run decides; a picture measured only in the huge-page run gets
            // no row.
            if (!g_results.count(name)) continue;
            const std::string hugeName = kHuge + name;
            // These lambdas hold the row's name by reference and build the counter's name from the
            // contender's, so ms("pxl") reads "pxl_ms". The two huge variants read the same
            // counters from the second run and give no value when there was none.
            auto ms = [&name](const char *c) { return Counter(name, std::string(c) + "_ms"); };
            auto ratio = [&name](const char *c) { return Counter(name, std::string("ratio_") + c); };
            auto cpu = [&name](const char *c) { return Counter(name, std::string("cpuratio_") + c); };
            auto hugeMs = [&hugeName](const char *c) { return Counter(hugeName, std::string(c) + "_ms"); };
            auto hugeRatio = [&hugeName](const char *c) { return Counter(hugeName, std::string("ratio_") + c); };
            std::string differs;
            // A contender with no time did not take part and is passed over. One that did is
            // listed unless the median of its agreement counter is exactly 1: repetitions of 1 and
            // 0 give 0.5 and list it, and so does a counter that was never reported.
            for (const char *c : {"ifh", "codec", "pixbuf"})
                if (ms(c) && Counter(name, std::string("agrees_") + c).value_or(0) != 1)
                    differs += std::string(differs.empty() ? "" : ", ") + c;
            std::string targets;
            const std::string where = std::string(label) + " " + SizeLabel(size);
            // The size is a plain C string, so it is wrapped in std::string to compare the text
            // and not the pointers.
            if (std::string(size) == "big" && kPixbufTargets.count(kind)) {
                const double limit = kPixbufTargets.at(kind);
                // Both ratios are checked without asking whether they were measured, so for these
                // formats an absent peer shows up as a missed target. Three decimals are printed
                // because the limit is so near 1.
                targets = "÷ifh ≤ 1.02 " + Check("decode " + where + ": PxlLoadImage ÷ IfhLoadImage",
                                                 ratio("ifh"), 1.02, R3(ratio("ifh")), "≤ 1.02", cpu("ifh"));
                targets += ", ÷pixbuf ≤ " + Fixed(limit, 2) + " " +
                           Check("decode " + where + ": PxlLoadImage ÷ gdk-pixbuf", ratio("pixbuf"), limit,
                                 R(ratio("pixbuf")), "≤ " + Fixed(limit, 2), cpu("pixbuf"));
            }
            // Kinds in this table are absent from kPixbufTargets, so the assignment to targets
            // below overwrites nothing. A kind put into both would lose the text of its first
            // targets in the row, though their records in g_targets would stay.
            const auto later = kLaterTargetSize.find(kind);
            if (later != kLaterTargetSize.end() && later->second == size) {
                // Checked only when the codec took part: TGA has none, and checking it anyway
                // would record a target that can never be met.
                if (ms("codec"))
                    targets = "÷codec ≤ 1.05 " + Check("decode " + where + ": PxlLoadImage ÷ the codec library",
                                                       ratio("codec"), 1.05, R3(ratio("codec")), "≤ 1.05", cpu("codec"));
                // The comma is added only if a codec target was written before this one.
                if (ms("pixbuf"))
                    targets += std::string(targets.empty() ? "" : ", ") + "÷pixbuf ≤ 1.00 " +
                               Check("decode " + where + ": PxlLoadImage ÷ gdk-pixbuf", ratio("pixbuf"), 1.0,
                                     R(ratio("pixbuf")), "≤ 1.00", cpu("pixbuf"));
            }
            // An absent file size prints as 0.00, unlike absent times and ratios, which print as
            // dashes. The codec and pixbuf columns go through Both because the huge-page setting
            // concerns malloc, which the peers' buffers come from.
            std::cout << "| " << where << " | "
                      << Fixed(Counter(name, "file_bytes").value_or(0) / 1048576.0, 2) << " | " << Ms(ms("pxl"))
                      << " | " << Ms(ms("ifh")) << " | " << Both(ms("codec"), hugeMs("codec"), Ms) << " | "
                      << Both(ms("pixbuf"), hugeMs("pixbuf"), Ms) << " | " << R(ratio("ifh")) << " | "
                      << Both(ratio("codec"), hugeRatio("codec"), R) << " | "
                      << Both(ratio("pixbuf"), hugeRatio("pixbuf"), R) << " | " << R(cpu("ifh")) << " | "
                      << R(cpu("pixbuf")) << " | " << (differs.empty() ? "all" : "not " + differs) << " | "
                      << targets << " |\n";
        }
    }
    // The blank line closes the Markdown table; without it the next heading would be read as part
    // of it.
    std::cout << "\n";
}

void DeepTable() {
    // This table has a single picture. If it was not measured, the function returns before
    // printing or checking anything, so no missed target is recorded for it.
    const std::string name = "deep/png16/big";
    if (!g_results.count(name)) return;
    std::cout << "### Decode at 16 bits a sample\n\n"
                 "A 4000×3000 RGB PNG of 16 bits a sample loaded into a 48-bit bitmap. pxl = "
                 "PxlLoadImage with loadParam2 48; ifh = the PNG library's IfhLoadImage through "
                 "dlopen; codec = libpng called directly (png_set_bgr, png_set_swap) into the same "
                 "layout in heap memory. Rounds and ratios as above.\n\n"
                 "| Picture | File MB | pxl | ifh | codec | ÷ifh | ÷codec | CPU ÷codec | same pels | target |\n"
                 "|---|---:|---:|---:|---:|---:|---:|---:|---|---|\n";
    auto ms = [&name](const char *c) { return Counter(name, std::string(c) + "_ms"); };
    const auto codec = Counter(name, "ratio_codec"), cpu = Counter(name, "cpuratio_codec");
    std::string differs;
    // Unlike DecodeTable, this does not ask whether the contender has a time: both are expected
    // here, and one that did not report is listed as differing.
    for (const char *c : {"ifh", "codec"})
        if (Counter(name, std::string("agrees_") + c).value_or(0) != 1) differs += std::string(differs.empty() ? "" : ", ") + c;
    const std::string target = "÷codec ≤ 1.02 " + Check("decode 16-bit PNG 4000×3000 at 48 bits: PxlLoadImage ÷ libpng",
                                                         codec, 1.02, R3(codec), "≤ 1.02", cpu);
    std::cout << "| PNG 16-bit 4000×3000 | " << Fixed(Counter(name, "file_bytes").value_or(0) / 1048576.0, 2) << " | "
              << Ms(ms("pxl")) << " | " << Ms(ms("ifh")) << " | " << Ms(ms("codec")) << " | "
              << R(Counter(name, "ratio_ifh")) << " | " << R(codec) << " | " << R(cpu) << " | "
              << (differs.empty() ? "all" : "not " + differs) << " | " << target << " |\n\n";
}

void PngEncodeTable() {
    const std::string name = "encode-vs/png/big";
    if (!g_results.count(name)) return;
    std::cout << "### PNG encode against libpng\n\n"
                 "The 4000×3000 picture from a 24-bit bitmap into memory at the default level: pxl = "
                 "PxlSaveImage (image data deflated in parallel segments); libpng = libpng called "
                 "directly at its defaults (the way the handler saved before). Rounds and ratios as "
                 "above; sizes of the two outputs.\n\n"
                 "| Picture | pxl ms | libpng ms | ÷libpng | CPU ÷libpng | pxl MB | libpng MB | size ÷ | targets |\n"
                 "|---|---:|---:|---:|---:|---:|---:|---:|---|\n";
    // Time and size are judged apart, so that a faster save cannot hide a larger file.
    const auto ratio = Counter(name, "ratio_libpng"), cpu = Counter(name, "cpuratio_libpng");
    const auto mine = Counter(name, "out_bytes_pxl"), theirs = Counter(name, "out_bytes_libpng");
    std::optional<double> sizeRatio;
    // Stays empty if either size is absent or libpng's is zero; Check then records the size target
    // as not measured, and so missed.
    if (mine && theirs && *theirs > 0) sizeRatio = *mine / *theirs;
    std::string targets = "÷libpng ≤ 0.2 " + Check("PNG save 4000×3000 ÷ libpng's default save", ratio, 0.2, R(ratio),
                                                  "≤ 0.2", cpu);
    targets += ", size ≤ 1.01 " + Check("PNG save 4000×3000: size ÷ libpng's", sizeRatio, 1.01, R3(sizeRatio), "≤ 1.01");
    std::cout << "| PNG 4000×3000 | " << Ms(Counter(name, "pxl_ms")) << " | " << Ms(Counter(name, "libpng_ms")) << " | "
              << R(ratio) << " | " << R(cpu) << " | " << Mb(mine.value_or(0)) << " | " << Mb(theirs.value_or(0))
              << " | " << R3(sizeRatio) << " | " << targets << " |\n\n";
}

// The heading and column titles are printed even when no process benchmark was run, which leaves
// an empty table.
void ProcessTable() {
    std::cout << "### Whole process: convert to BMP\n\n"
                 "Median wall-clock ms from spawn to exit: `pxl convert IN -o OUT.bmp --force`, "
                 "ImageMagick `convert IN OUT.bmp`, `vips copy IN OUT.bmp`, two runs of each in "
                 "every round, in an order drawn for the round; ratios are medians over rounds "
                 "of pxl ÷ the other; CPU ÷ from the children's CPU time.\n\n"
                 "| Input | pxl convert | ImageMagick | vips | ÷ImageMagick | ÷vips | CPU ÷ImageMagick | target |\n"
                 "|---|---:|---:|---:|---:|---:|---:|---|\n";
    for (const char *size : kSizes) {
        for (const auto &[kind, label] : kKinds) {
            const std::string name = "process/" + kind + "/" + size;
            if (!g_results.count(name)) continue;
            const auto magick = Counter(name, "ratio_magick");
            std::string target;
            if (kind == "png") {
                // Only PNG input has a target. The big picture may take up to 0.9 of ImageMagick's
                // time; any other size is held to 0.5.
                const double limit = std::string(size) == "big" ? 0.9 : 0.5;
                target = "÷ImageMagick ≤ " + Fixed(limit, 1) + " " +
                         Check(std::string("pxl convert ") + size + ".png → .bmp ÷ ImageMagick convert", magick,
                               limit, R(magick), "≤ " + Fixed(limit, 1), Counter(name, "cpuratio_magick"));
            }
            std::cout << "| " << label << " " << SizeLabel(size) << " | " << Ms(Counter(name, "pxl_ms")) << " | "
                      << Ms(Counter(name, "magick_ms")) << " | " << Ms(Counter(name, "vips_ms")) << " | "
                      << R(magick) << " | " << R(Counter(name, "ratio_vips")) << " | "
                      << R(Counter(name, "cpuratio_magick")) << " | " << target << " |\n";
        }
    }
    std::cout << "\n";
}

void EncodeVsPeersTable() {
    bool any = false;
    // Looks for at least one measured format before printing, so that the long introduction does
    // not stand over an empty table.
    for (const char *fmt : {"png", "jpg", "webp"}) any |= g_results.count(std::string("encode-process/") + fmt + "/big") > 0;
    if (!any) return;
    std::cout << "### Encode against the peers (whole processes, 4000×3000)\n\n"
                 "Median wall-clock ms from spawn to exit, the picture read from an uncompressed file (BMP; "
                 "cwebp, which reads no BMP, the uncompressed TIFF): `pxl convert IN -o OUT --force "
                 "[--quality Q]`, ImageMagick `convert [-quality Q] IN OUT`, `vips copy IN OUT[Q=Q]`, "
                 "`cjpeg -quality 90`, `cwebp -q 80`; PNG at every tool's default level, JPEG q90, WebP "
                 "q80; two runs of each in every round. ÷ is pxl ÷ the contender (wall-clock, then CPU); "
                 "cores is the contender's CPU time over its wall-clock time (the threads it kept busy); "
                 "size ÷ is pxl's file over the contender's. libpng called at its defaults is in the PNG "
                 "table below.\n\n"
                 "| Format | Contender | ms | cores | ÷ wall | ÷ CPU | MB | size ÷ |\n"
                 "|---|---|---:|---:|---:|---:|---:|---:|\n";
    for (const char *fmt : {"png", "jpg", "webp"}) {
        const std::string name = std::string("encode-process/") + fmt + "/big";
        if (!g_results.count(name)) continue;
        const auto mine = Counter(name, "out_bytes_pxl");
        // The contenders differ from format to format; one without a time for this format gets no
        // row.
        for (const char *who : {"pxl", "magick", "vips", "cjpeg", "cwebp"}) {
            const std::string w = who;
            const auto ms = Counter(name, w + "_ms"), cpu = Counter(name, w + "_cpu_ms");
            if (!ms) continue;
            std::optional<double> cores, size;
            // CPU time over wall-clock time: 300 ms of CPU in 100 ms of wall-clock time gives
            // 3.00, three threads kept busy on average.
            if (cpu && *ms > 0) cores = *cpu / *ms;
            const auto bytes = Counter(name, "out_bytes_" + w);
            // pxl's size is the numerator, so a figure below 1 means that pxl wrote the smaller
            // file.
            if (mine && bytes && *bytes > 0) size = *mine / *bytes;
            // pxl's ratios to itself would say nothing, so its row has dashes in those columns.
            const bool self = w == "pxl";
            std::cout << "| " << fmt << " | " << w << " | " << Ms(ms) << " | " << R(cores) << " | "
                      << (self ? "—" : R(Counter(name, "ratio_" + w))) << " | "
                      << (self ? "—" : R(Counter(name, "cpuratio_" + w))) << " | " << Mb(bytes.value_or(0)) << " | "
                      << (self ? "—" : R3(size)) << " |\n";
        }
    }
    std::cout << "\n";
}

void EncodeTable() {
    std::cout << "### Encode\n\n"
                 "Median wall-clock ms of PxlSaveImage from a 24-bit bitmap into a memory stream "
                 "(PNG default level, JPEG q90 (progressive flag for the second row), GIF "
                 "quantised, TIFF none/LZW, WebP q80, BMP 40-byte header).\n\n"
                 "| Format | 256×256 ms | 256×256 KB | 4000×3000 ms | 4000×3000 MB | MB/s of bitmap |\n"
                 "|---|---:|---:|---:|---:|---:|\n";
    for (const auto &[kind, label] : kKinds) {
        const std::string small = "encode/" + kind + "/small", big = "encode/" + kind + "/big";
        // Here each size is a benchmark of its own, timed by Median and not by counters of a
        // round. A row appears if either size has a time; the other then shows a dash for its time
        // and 0.0 for its output.
        if (!Median(small) && !Median(big)) continue;
        const auto bigMs = Median(big);
        // The throughput is of bitmap bytes read, not of file bytes written: 36,000,000 bytes in
        // 50 ms come to 34.33 MB in 0.05 s, printed as 687.
        const double bitmap = Counter(big, "bitmap_bytes").value_or(0);
        std::cout << "| " << label << " | " << Ms(Median(small)) << " | "
                  << Fixed(Counter(small, "out_bytes").value_or(0) / 1024.0, 1) << " | " << Ms(bigMs) << " | "
                  << Mb(Counter(big, "out_bytes").value_or(0)) << " | "
                  << (bigMs ? Fixed(bitmap / 1048576.0 / (*bigMs / 1000), 0) : "—") << " |\n";
    }
    std::cout << "\n";
}

void RegistryTable() {
    // The values of N are found in the results instead of being fixed. Both name families are
    // searched, since attach and detection are measured by different programs and either may have
    // been run alone.
    std::vector<std::string> counts;
    for (const auto &[name, s] : g_results) {
        if (name.rfind("detect/signature/", 0) == 0 || name.rfind("attach/", 0) == 0) {
            // N is the last part of the name, which holds because BaseName has already removed the
            // suffixes that would follow it.
            const std::string n = name.substr(name.rfind('/') + 1);
            if (std::find(counts.begin(), counts.end(), n) == counts.end()) counts.push_back(n);
        }
    }
    // Sorted as numbers; as text, "1000" would come before "20". The last part of these names must
    // therefore be a number, or stoi throws.
    std::sort(counts.begin(), counts.end(), [](const std::string &a, const std::string &b) { return std::stoi(a) < std::stoi(b); });
    std::cout << "### Registry: attach, detection, queries\n\n"
                 "N handlers registered: a probe handler that takes every image and does nothing, "
                 "installed first (so every pass meets it last), and filler handlers that match "
                 "nothing. attach = dlopen of libpxlmain.so (profile read into the list); "
                 "signature = PxlLoadImage of a memory stream that begins with the probe's "
                 "signature; extension = no signature matches, the name's extension does (both "
                 "passes walk all N); direct = the probe's IfhLoadImage through dlsym; fixed cost "
                 "= signature − direct; query = PxlQueryRegHandlerInfo paging through all N "
                 "handlers, 1 or 100 records a call (plus the count call).\n\n"
                 "| N | attach ms | signature µs | extension µs | direct µs | fixed cost µs | query ×1 ms | query ×100 ms | targets |\n"
                 "|---:|---:|---:|---:|---:|---:|---:|---:|---|\n";
    for (const std::string &n : counts) {
        const auto attach = Median("attach/" + n), sig = Median("detect/signature/" + n);
        const auto ext = Median("detect/extension/" + n), direct = Median("probe/direct/" + n);
        std::optional<double> fixed;
        // A difference of two medians, in milliseconds: 0.0062 − 0.0020 gives 0.0042, shown as
        // 4.20 µs. It needs both measurements.
        if (sig && direct) fixed = *sig - *direct;
        std::string targets;
        // Targets hang on the exact counts 100 and 1000; a run with other counts prints its rows
        // but records no registry target.
        if (n == "100")
            targets = "fixed ≤ 5 µs " + Check("fixed cost of a call, 100 handlers", fixed ? std::optional(*fixed * 1000) : std::nullopt,
                                              5, Us(fixed) + " µs", "≤ 5 µs");
        if (n == "1000") {
            targets = "attach ≤ 20 ms " + Check("attach, 1000 handlers", attach, 20, Ms(attach) + " ms", "≤ 20 ms");
            // The extension load is preferred because it goes through both passes; the signature
            // load stands in for it when the extension figure is absent.
            const auto worst = ext ? ext : sig;
            targets += ", detection ≤ 50 µs " +
                       Check("detection (signature and extension passes), 1000 handlers",
                             worst ? std::optional(*worst * 1000) : std::nullopt, 50, Us(worst) + " µs", "≤ 50 µs");
        }
        std::cout << "| " << n << " | " << Ms(attach) << " | " << Us(sig) << " | " << Us(ext) << " | "
                  << Us(direct) << " | " << Us(fixed) << " | " << Ms(Median("query/page1/" + n)) << " | "
                  << Ms(Median("query/page100/" + n)) << " | " << targets << " |\n";
    }
    std::cout << "\n";
}

void RssTable(const std::string &path) {
    std::ifstream in(path);
    // An unreadable file leaves the section out with no message.
    if (!in) return;
    std::cout << "### Peak memory of one load\n\n"
                 "A process of its own per row: the small picture of the format first (libraries "
                 "and modules in), then the big one. Peak = the process's peak resident set "
                 "(getrusage); before = resident set before the big load.\n\n"
                 "| Picture 4000×3000 | contender | bitmap MB | before MB | peak MB | peak ÷ bitmap | target |\n"
                 "|---|---|---:|---:|---:|---:|---|\n";
    std::string line;
    // The file holds one JSON object a line, so a line that does not parse is dropped without
    // losing the others.
    while (std::getline(in, line)) {
        if (line.empty()) continue;
        json r;
        try {
            r = json::parse(line);
        } catch (const json::exception &) {
            continue;
        }
        const double bitmap = r.value("bitmap_bytes", 0.0);
        // The resident sizes are in units of 1024 bytes and are turned into bytes here, to be
        // compared with bitmap_bytes and printed by Mb.
        const double peak = r.value("peak_kb", 0.0) * 1024, before = r.value("current_before_kb", 0.0) * 1024;
        std::string label = r.value("kind", "");
        // Replaces the kind with its label; an unlisted kind keeps its own name. The target below
        // must therefore read the kind from the record again.
        for (const auto &[kind, text] : kKinds)
            if (kind == label) label = text;
        std::string target;
        if (r.value("kind", "") == "jpeg" && r.value("contender", "") == "pxl") {
            // A tenth over the bitmap plus a fixed 16 MB: for 36,000,000 bytes that is 39,600,000
            // + 16,777,216 = 56,377,216, shown as 53.8 MB.
            const double limit = 1.1 * bitmap + 16.0 * 1048576;
            target = "≤ 1.1 × bitmap + 16 MB = " + Mb(limit) + " MB " +
                     Check("peak RSS, loading the big JPEG", peak, limit, Mb(peak) + " MB", "≤ " + Mb(limit) + " MB");
        }
        // The ratio is left out when the record gives no bitmap size, to avoid dividing by zero.
        std::cout << "| " << label << " | " << r.value("contender", "") << " | " << Mb(bitmap) << " | " << Mb(before)
                  << " | " << Mb(peak) << " | " << (bitmap > 0 ? Fixed(peak / bitmap, 2) : "—") << " | " << target
                  << " |\n";
    }
    std::cout << "\n";
}

void Errors() {
    // The heading waits for the first failure, so a run without failures prints nothing here.
    // Failures of the huge-page run are listed too, under their prefixed names.
    bool any = false;
    for (const auto &[name, s] : g_results) {
        if (s.error.empty()) continue;
        if (!any) std::cout << "### Benchmarks that failed\n\n";
        any = true;
        std::cout << "- " << name << ": " << s.error << "\n";
    }
    if (any) std::cout << "\n";
}

}  // namespace

int main(int argc, char **argv) {
    std::string rss, hugepages;
    std::vector<std::string> files;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // The numbers given to substr are the lengths of the option texts, 6 and 12. Any other
        // argument counts as a result file, so a mistyped option is reported as a file that cannot
        // be read.
        if (arg.rfind("--rss=", 0) == 0) rss = arg.substr(6);
        else if (arg.rfind("--hugepages=", 0) == 0) hugepages = arg.substr(12);
        else files.push_back(arg);
    }
    if (files.empty()) {
        std::fprintf(stderr, "usage: pxl-bench-table [--rss=FILE] [--hugepages=FILE] RESULT.json...\n");
        return 2;
    }
    // A file that fails to load is reported on stderr and the report goes on with the rest, its
    // figures showing as dashes or absent rows.
    for (const auto &f : files)
        if (!Load(f)) std::fprintf(stderr, "pxl-bench-table: cannot read %s\n", f.c_str());
    // Loaded under its own prefix, so its times never mix into the medians of the first run.
    if (!hugepages.empty() && !Load(hugepages, kHuge))
        std::fprintf(stderr, "pxl-bench-table: cannot read %s\n", hugepages.c_str());

    // The largest number of times that any benchmark of the first run has; one with failed
    // repetitions may have fewer than the heading says.
    size_t reps = 0;
    for (const auto &[name, s] : g_results)
        if (name.rfind(kHuge, 0) != 0) reps = std::max(reps, s.ms.size());
    std::cout << "## Results\n\n"
              << g_context.value("date", std::string("")) << ", " << g_context.value("host_name", std::string(""))
              << ", " << g_context.value("num_cpus", 0) << " CPUs at "
              << g_context.value("mhz_per_cpu", 0) << " MHz; median of " << reps
              << " repetitions per benchmark, the repetitions of all benchmarks of a suite "
                 "interleaved at random.\n\n";
    // The order matters to the reader: later introductions say "as above" of the decode table's
    // rounds, and the encode comparison points to the PNG table below it.
    DecodeTable();
    DeepTable();
    ProcessTable();
    EncodeTable();
    EncodeVsPeersTable();
    PngEncodeTable();
    RegistryTable();
    if (!rss.empty()) RssTable(rss);
    Errors();

    std::cout << "### Targets\n\nMeasured: wall-clock, as the targets are set; CPU: the same ratio "
                 "from CPU time.\n\n| Target | Measured | CPU | Limit | |\n|---|---:|---:|---|---|\n";
    // Must come after all the tables, since printing them is what fills g_targets.
    for (const auto &t : g_targets)
        std::cout << "| " << t.what << " | " << t.figure << " | " << t.cpu << " | " << t.limit << " | "
                  << (t.met ? "met" : "**missed**") << " |\n";
    std::cout << "\n";
    // Missed targets and unreadable files do not change the exit code; a script has to look at the
    // report or at stderr for them.
    return 0;
}
