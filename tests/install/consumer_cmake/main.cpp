// Built with find_package(Pxl): registers the installed handler libraries through the C++
// interface, converts a picture to PNG in memory and back, and prints what it found.
#include <pxl/pxl.hpp>

#include <cstdio>
#include <filesystem>

int main() {
    try {
        for (const auto &e : std::filesystem::directory_iterator(PXL_HANDLERS))
            if (e.path().extension() == ".dll") pxl::install(e.path().string());
        const auto handlers = pxl::handlers();
        const auto png = pxl::saverFor("png", handlers);
        if (!png) return 1;
        pxl::Pixels px;
        px.width = 3;
        px.height = 2;
        px.bgra = {1, 2, 3, 255, 4, 5, 6, 255, 7, 8, 9, 255, 10, 11, 12, 255, 13, 14, 15, 255, 16, 17, 18, 255};
        pxl::Stream out = pxl::Stream::growable();
        pxl::save(out, pxl::Bitmap::fromPixels(px, 24), png->id);
        const auto bytes = out.contents();
        std::vector<std::byte> copy(bytes.begin(), bytes.end());
        pxl::Stream in = pxl::Stream::memory(copy, "back.png");
        const pxl::Image img = pxl::load(in);
        const bool same = img.bitmap.pixels().bgra == px.bgra;
        std::printf("handlers %zu libraries %zu png %s %s\n", handlers.size(), pxl::libraries().size(),
                    png->name.c_str(), same ? "identical" : "different");
        return same ? 0 : 1;
    } catch (const pxl::Error &e) {
        std::fprintf(stderr, "consumer: %s\n", e.what());
        return 1;
    }
}
