// pxl-demo WORKDIR: writes a generated sample picture (WORKDIR/sample.bmp), converts it through
// every registered handler that saves and back, and prints one row per format: handler, file
// size, load and save time, and whether the pels came back identical (else their PSNR).
// Exit status 0 when every round trip worked, 1 otherwise, 2 for a wrong call.
#include "sample.h"

#include <pxl/pxl.hpp>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

// Run makes the sample picture in memory, writes it as a 24-bit bitmap and loads that file back
// through the library; the loaded bitmap is what each saving handler then writes out and reads
// again. BestMs times both directions, Psnr compares the result with the in-memory picture, and
// each handler tried leaves one Row of finished text for PrintTable. A pxl::Error within one
// handler's round trip becomes that row's result and the loop goes on, while an error before the
// loop reaches main and ends the program with status 1.
double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// The best of `runs` timings of f: the machine's noise only ever adds time.
template <typename F>
double BestMs(int runs, F &&f) {
    // Infinity lets the first timing replace it whatever its length; with `runs` at zero it would
    // be returned as it is.
    double best = INFINITY;
    for (int i = 0; i < runs; ++i) {
        const auto t0 = Clock::now();
        f();
        best = std::min(best, Ms(Clock::now() - t0));
    }
    return best;
}

struct Row {
    std::string format, handler, size, load, save, result;
};

std::string Fixed(double v, int digits) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.*f", digits, v);
    return buf;
}

void PrintTable(const std::vector<Row> &rows) {
    const Row head{"FORMAT", "HANDLER", "BYTES", "LOAD MS", "SAVE MS", "PELS"};
    // Widths start at zero and grow to the longest cell, the heading included, so measuring has to
    // finish before the first line is printed.
    size_t w[6] = {};
    auto measure = [&](const Row &r) {
        const std::string *c[] = {&r.format, &r.handler, &r.size, &r.load, &r.save, &r.result};
        for (int i = 0; i < 6; ++i) w[i] = std::max(w[i], c[i]->size());
    };
    measure(head);
    for (const auto &r : rows) measure(r);
    auto print = [&](const Row &r) {
        std::printf("%-*s  %-*s  %*s  %*s  %*s  %s\n", int(w[0]), r.format.c_str(), int(w[1]),
                    r.handler.c_str(), int(w[2]), r.size.c_str(), int(w[3]), r.load.c_str(),
                    int(w[4]), r.save.c_str(), r.result.c_str());
    };
    print(head);
    for (const auto &r : rows) print(r);
}

int Run(const fs::path &dir) {
    const pxl::Pixels original = pxl::sample::Picture();
    const fs::path samplePath = dir / "sample.bmp";
    if (!pxl::sample::WriteBmp24(samplePath.string(), original)) {
        std::cerr << "pxl-demo: cannot write " << samplePath << '\n';
        return 1;
    }
    std::cout << "sample: " << samplePath.string() << " (" << original.width << "x"
              << original.height << ", 24-bit, gradients and shapes)\n\n";

    const auto handlers = pxl::handlers();
    const pxl::Image source = pxl::load(samplePath.string());

    std::vector<Row> rows;
    bool allOk = true;
    for (const pxl::Handler &h : handlers) {
        if (!pxl::canSave(h)) continue;
        // Only the first extension names the file: "JPG JPEG" gives "JPG". Without a space, find
        // returns npos and substr takes the whole text.
        const auto exts = h.extensions.substr(0, h.extensions.find(' '));
        if (exts.empty()) continue;
        std::string ext;
        for (char c : exts) ext += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
        Row row{ext, h.name + " (#" + std::to_string(h.id) + ")", "-", "-", "-", ""};
        // The id keeps handlers that share an extension from overwriting each other's output, and
        // keeps all of them off sample.bmp.
        const fs::path out = dir / ("sample-" + std::to_string(h.id) + "." + ext);
        try {
            // Creating and closing the stream are timed along with the save.
            const double saveMs = BestMs(3, [&] {
                pxl::Stream s = pxl::Stream::create(out.string());
                pxl::save(s, source.bitmap, h.id, {}, out.string());
                s.close();
            });
            pxl::Image back;
            const double loadMs = BestMs(3, [&] { back = pxl::load(out.string()); });
            // The reference is the generated picture, not `source`, so a loss in reading
            // sample.bmp would show here too. `back` holds the last of the three loads.
            const double psnr = pxl::sample::Psnr(original, back.bitmap.pixels());
            row.size = std::to_string(fs::file_size(out));
            row.save = Fixed(saveMs, 2);
            row.load = Fixed(loadMs, 2);
            // An infinite PSNR means no difference at all. Neither a finite value nor a differing
            // size clears allOk; only a caught error does.
            row.result = std::isinf(psnr) ? "identical"
                         : std::isnan(psnr) ? "size differs"
                                            : "PSNR " + Fixed(psnr, 1) + " dB";
            // Loading by path leaves the choice of handler to the library, which may pick another
            // one than the saver.
            if (back.handlerId != h.id) row.result += " (loaded by #" + std::to_string(back.handlerId) + ")";
        } catch (const pxl::Error &e) {
            // The number columns are filled only after saving, loading and comparing have
            // succeeded, so a failed row keeps its dashes.
            row.result = std::string("failed: ") + e.what();
            allOk = false;
        }
        rows.push_back(std::move(row));
    }
    if (rows.empty()) {
        std::cerr << "pxl-demo: no registered handler saves (run pxl setup first)\n";
        return 1;
    }
    PrintTable(rows);
    return allOk ? 0 : 1;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc != 2) {
        std::cerr << "usage: pxl-demo WORKDIR\n";
        return 2;
    }
    try {
        return Run(argv[1]);
    } catch (const pxl::Error &e) {
        std::cerr << "pxl-demo: " << e.what() << '\n';
    } catch (const std::exception &e) {
        std::cerr << "pxl-demo: " << e.what() << '\n';
    }
    return 1;
}
