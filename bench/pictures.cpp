// pxl-bench-pictures DIR: writes the benchmark pictures into DIR (created when missing), a
// 4000x3000 and a 256x256 photographic-like picture in every benchmarked format, then a stamp
// file; with the stamp already there and of this version it writes nothing.
#include "picture_io.h"

#include <tiffio.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using namespace pxl::bench;

namespace {

// A missing or empty stamp makes getline fail and so counts as out of date. Only the first line is
// compared; the file list that main writes below it is not checked.
bool StampCurrent(const fs::path &stamp) {
    std::ifstream in(stamp);
    std::string line;
    return std::getline(in, line) && line == kPictureVersion;
}

// A value that matches no case falls out of the switch and is reported as a failure.
bool WriteOne(const std::string &path, const Rgb &rgb, Kind kind, std::string *error) {
    switch (kind) {
    case Kind::Png: return WritePng(path, rgb, error);
    case Kind::Jpeg: return WriteJpeg(path, rgb, 90, false, error);
    case Kind::JpegProgressive: return WriteJpeg(path, rgb, 90, true, error);
    case Kind::Gif: return WriteGif(path, rgb, error);
    case Kind::TiffNone: return WriteTiff(path, rgb, COMPRESSION_NONE, error);
    case Kind::TiffLzw: return WriteTiff(path, rgb, COMPRESSION_LZW, error);
    case Kind::Webp: return WriteWebp(path, rgb, 80.0f, error);
    case Kind::Bmp: return WriteBmp(path, rgb, error);
    case Kind::Heic: return WriteHeif(path, rgb, false, kHeicQuality, error);
    case Kind::Avif: return WriteHeif(path, rgb, true, kAvifQuality, error);
    case Kind::Jxl: return WriteJxl(path, rgb, kJxlDistance, error);
    case Kind::Qoi: return WriteQoi(path, rgb, error);
    case Kind::Tga: return WriteTga(path, rgb, false, error);
    case Kind::TgaRle: return WriteTga(path, rgb, true, error);
    case Kind::IcoPng: return WriteIco(path, rgb, true, error);
    case Kind::IcoBmp: return WriteIco(path, rgb, false, error);
    }
    *error = "unknown kind";
    return false;
}

}  // namespace

// Exits with 2 on wrong usage, 1 when a picture or the stamp could not be written, 0 when the
// pictures were written or the stamp was current.
int main(int argc, char **argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s DIR\n", argv[0]);
        return 2;
    }
    const fs::path dir = argv[1];
    const fs::path stamp = dir / kPictureStamp;
    if (StampCurrent(stamp)) return 0;
    std::error_code ec;
    fs::create_directories(dir, ec);
    // The old stamp goes before any picture is rewritten, so a run that stops halfway does not
    // leave it vouching for a mixed set.
    fs::remove(stamp, ec);

    std::mutex mu;
    std::vector<std::string> failures;
    for (const SizeInfo &size : kSizes) {
        // One sample buffer per size, 36,000,000 bytes at 4000x3000, which that size's threads
        // share and only read.
        const Rgb rgb = SynthesizePhoto(size.width, size.height);
        std::vector<std::thread> writers;
        for (const KindInfo &kind : kKinds) {
            if (!WrittenAt(kind, size)) continue;
            // The loop variables are captured by value because the loop moves on while the thread
            // runs; rgb, dir, mu and failures are shared by reference.
            writers.emplace_back([&, kind, size] {
                const std::string path = PicturePath(dir.string(), size, kind);
                std::string error;
                if (!WriteOne(path, rgb, kind.kind, &error)) {
                    std::lock_guard lock(mu);
                    failures.push_back(error);
                }
            });
        }
        // Joining here keeps rgb alive until its last reader ends, and lets failures be read below
        // without the lock.
        for (auto &t : writers) t.join();
    }
    for (const auto &f : failures) std::fprintf(stderr, "pxl-bench-pictures: %s\n", f.c_str());
    if (!failures.empty()) return 1;

    std::ofstream out(stamp);
    // The version must come first, as StampCurrent reads no further.
    out << kPictureVersion << '\n';
    for (const SizeInfo &size : kSizes)
        for (const KindInfo &kind : kKinds) {
            if (!WrittenAt(kind, size)) continue;
            const std::string path = PicturePath(dir.string(), size, kind);
            out << fs::path(path).filename().string() << ' ' << fs::file_size(path, ec) << '\n';
        }
    // A failed open or an earlier failed write leaves the stream false here.
    return out ? 0 : 1;
}
