// encode-vs/png/big: the 4000x3000 picture (a 24-bit bitmap loaded from its BMP file) saved as
// PNG at the default level into memory, two contenders in one round:
//
//   pxl     PxlSaveImage into a growable memory stream (the PNG handler: its image data
//           deflated in parallel segments)
//   libpng  libpng called directly at its defaults (png_set_bgr, png_write_row top-down) into
//           a byte vector
//
// The sizes of both outputs are counters beside the times: a faster save that writes a bigger
// file shows it.
#include "contenders.h"
#include "pxl_bench.h"

#include <pxl/pxlutil.h>

#include <png.h>

#include <cstdio>
#include <memory>
#include <vector>

namespace pxl::bench {
namespace {

struct Sink {
    std::vector<uint8_t> bytes;
};

void WriteFn(png_structp png, png_bytep data, size_t n) {
    auto *sink = static_cast<Sink *>(png_get_io_ptr(png));
    sink->bytes.insert(sink->bytes.end(), data, data + n);
}
void FlushFn(png_structp) {}

struct View {
    uint32_t width = 0, height = 0;
    size_t stride = 0;
    const uint8_t *bits = nullptr;  // bottom-up
};

// libpng reports errors by longjmp; the frames between hold no object with a destructor.
bool WriteRows(png_structp png, png_infop info, const View &v, Sink *sink) {
    if (setjmp(png_jmpbuf(png))) return false;
    png_set_write_fn(png, sink, WriteFn, FlushFn);
    png_set_IHDR(png, info, v.width, v.height, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    png_set_bgr(png);
    for (uint32_t y = 0; y < v.height; ++y)
        png_write_row(png, const_cast<png_bytep>(v.bits + size_t(v.height - 1 - y) * v.stride));
    png_write_end(png, nullptr);
    return true;
}

bool EncodeWithLibpng(const View &v, size_t *outBytes, std::string *error) {
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png ? png_create_info_struct(png) : nullptr;
    Sink sink;
    const bool ok = info && WriteRows(png, info, v, &sink);
    png_destroy_write_struct(&png, &info);
    if (!ok) *error = "libpng failed";
    if (outBytes) *outBytes = sink.bytes.size();
    return ok;
}

bool SaveWithPxl(HBITMAP hbm, USHORT id, size_t *outBytes, std::string *error) {
    HGSI out = 0;
    APIRET rc = GsiOpenMemory(nullptr, 0, GSI_MEM_GROWABLE, "out.png", &out);
    if (rc == NO_ERROR) rc = PxlSaveImage(out, hbm, id, 0, 0);
    ULONG size = 0;
    if (rc == NO_ERROR) rc = GsiQuerySize(out, &size);
    if (out) GsiClose(out);
    if (rc) *error = "PxlSaveImage failed: " + std::string(PxlErrorText(rc));
    if (outBytes) *outBytes = size;
    return rc == NO_ERROR;
}

}  // namespace

bool RegisterPngEncodeSuite(const Options &opt) {
    const std::string name = "encode-vs/png/big";
    if (name.find(opt.only) == std::string::npos) return true;
    const auto names = RegisteredHandlers();
    const auto png = names.find("PNG");
    if (png == names.end()) {
        std::fprintf(stderr, "pxl-bench: no handler named PNG\n");
        return false;
    }
    const USHORT id = png->second;
    static BitmapHandle source;  // lives while the benchmarks run
    const std::string bmp = PicturePath(opt.pictures, kSizes[0], KindOf(Kind::Bmp));
    if (APIRET rc = LoadWithPxl(bmp, &source)) {
        std::fprintf(stderr, "pxl-bench: %s: 0x%04X %s\n", bmp.c_str(), unsigned(rc), PxlErrorText(rc));
        return false;
    }
    BITMAPINFOHEADER2 h{};
    h.cbFix = sizeof h;
    PBYTE bits = nullptr;
    ULONG size = 0;
    if (!GpiQueryBitmapInfoHeader(source.get(), &h) || h.cBitCount != 24 ||
        !GpiQueryBitmapPointer(source.get(), &bits, &size)) {
        std::fprintf(stderr, "pxl-bench: %s is no 24-bit bitmap\n", bmp.c_str());
        return false;
    }
    const View view{h.cx, h.cy, GpiRowBytes(h.cx, 24), bits};
    const HBITMAP hbm = source.get();
    size_t pxlBytes = 0, libpngBytes = 0;
    std::string error;
    if (!SaveWithPxl(hbm, id, &pxlBytes, &error) || !EncodeWithLibpng(view, &libpngBytes, &error)) {
        std::fprintf(stderr, "pxl-bench: encode-vs: %s\n", error.c_str());
        return false;
    }
    std::vector<Contender> contenders;
    contenders.push_back({"pxl", [hbm, id](std::string *err) { return SaveWithPxl(hbm, id, nullptr, err); }});
    contenders.push_back({"libpng", [view](std::string *err) { return EncodeWithLibpng(view, nullptr, err); }});
    RegisterRound(name, std::move(contenders),
                  {{"out_bytes_pxl", double(pxlBytes)}, {"out_bytes_libpng", double(libpngBytes)},
                   {"bitmap_bytes", double(size)}},
                  /*warmup=*/1, /*timed=*/2);
    return true;
}

}  // namespace pxl::bench
