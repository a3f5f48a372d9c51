// deep/png16/big: a 4000x3000 RGB PNG of 16 bits a sample loaded at 48 bits, three contenders
// in one round:
//
//   pxl    GsiOpenFile, PxlLoadImage with loadParam2 48, GpiDeleteBitmap, GsiClose
//   ifh    the same with the PNG library's IfhLoadImage called straight through dlopen/dlsym
//   codec  libpng called directly (png_init_io, png_set_bgr, png_set_swap) into the bitmap's
//          layout in plain heap memory: 16-bit blue, green, red little-endian, rows bottom-up
//          padded to 4 bytes
//
// The picture is the benchmark photograph at 16 bits (each 8-bit sample times 256 plus a
// low byte of grain, as a scanner's or raw converter's output has), written once with libpng.
#include "codec_direct.h"
#include "contenders.h"
#include "picture_io.h"
#include "pxl_bench.h"

#include "handler_call.h"

#include <pxl/pxlutil.h>

#include <png.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <vector>

namespace fs = std::filesystem;

namespace pxl::bench {
namespace {

constexpr USHORT kDeepBits = 48;
// Not named big*: the peak-memory pass of bench/compare takes those in pairs with small*.
constexpr const char *kPicture = "deep-16bit-v1.png";

// Closes on every early return. A caller that closes the stream itself, as WritePicture does to
// see fclose's result, must set f to null afterwards or the stream would be closed twice.
struct File {
    FILE *f = nullptr;
    ~File() {
        if (f) std::fclose(f);
    }
};

// libpng reports errors by longjmp; the frames between hold no object with a destructor.
bool WriteRows16(png_structp png, png_infop info, FILE *f, const Rgb &rgb, std::vector<uint8_t> &row) {
    if (setjmp(png_jmpbuf(png))) return false;
    png_init_io(png, f);
    png_set_IHDR(png, info, rgb.width, rgb.height, 16, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    // The fixed seed gives the same grain each time. PNG stores 16-bit samples high byte first, so
    // the photograph's byte goes in front: sample 200 with grain byte 55 becomes 200 * 256 + 55 =
    // 51255. The grain comes from the top bits of the generator, whose low bits repeat in short
    // cycles.
    uint32_t grain = 12345;
    for (uint32_t y = 0; y < rgb.height; ++y) {
        const uint8_t *src = rgb.Row(y);
        for (size_t i = 0; i < size_t{rgb.width} * 3; ++i) {
            grain = grain * 1664525u + 1013904223u;
            row[2 * i] = src[i];
            row[2 * i + 1] = static_cast<uint8_t>(grain >> 24);
        }
        png_write_row(png, row.data());
    }
    png_write_end(png, nullptr);
    return true;
}

bool WritePicture(const std::string &path, std::string *error) {
    const Rgb rgb = SynthesizePhoto(kSizes[0].width, kSizes[0].height);
    // Written under a temporary name and renamed only when complete. RegisterDeepSuite takes any
    // file found at the final path as finished, so an interrupted write must not leave one there.
    const std::string part = path + ".part";
    File f{std::fopen(part.c_str(), "wb")};
    if (!f.f) {
        *error = part + ": cannot be written";
        return false;
    }
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png ? png_create_info_struct(png) : nullptr;
    // Three samples of two bytes for each pel. The row is allocated here, not in WriteRows16, so
    // that a longjmp back into that function skips no destructor.
    std::vector<uint8_t> row(size_t{rgb.width} * 6);
    const bool ok = info && WriteRows16(png, info, f.f, rgb, row);
    png_destroy_write_struct(&png, &info);
    // Buffered data may reach the disk only in fclose, so a full disk can show up here first and
    // its result counts as part of the write.
    const bool closed = std::fclose(f.f) == 0;
    f.f = nullptr;
    std::error_code ec;
    if (!ok || !closed) {
        fs::remove(part, ec);
        *error = path + ": libpng failed";
        return false;
    }
    fs::rename(part, path, ec);
    if (ec) *error = path + ": " + ec.message();
    return !ec;
}

// The bitmap's layout in plain memory.
struct Deep {
    uint32_t width = 0, height = 0;
    size_t stride = 0;
    std::unique_ptr<uint8_t[]> data;
};

bool ReadRows16(png_structp png, png_infop info, FILE *f, Deep *out, std::vector<png_bytep> &rows) {
    if (setjmp(png_jmpbuf(png))) return false;
    png_init_io(png, f);
    png_read_info(png, info);
    // The 6 bytes a pel used for the stride below hold for this one format; other formats are
    // refused before any memory is sized.
    if (png_get_bit_depth(png, info) != 16 || png_get_color_type(png, info) != PNG_COLOR_TYPE_RGB) return false;
    // Both transformations have to be requested before png_read_update_info, which fixes the row
    // layout that png_read_image then delivers.
    png_set_bgr(png);
    png_set_swap(png);
    png_read_update_info(png, info);
    out->width = png_get_image_width(png, info);
    out->height = png_get_image_height(png, info);
    // Rounds the row up to a multiple of 4: width 3 gives 18 + 3 = 21, masked to 20; width 4000
    // stays at 24000.
    out->stride = (size_t{out->width} * 6 + 3) & ~size_t{3};
    out->data.reset(new (std::nothrow) uint8_t[out->stride * out->height]);
    if (!out->data) return false;
    rows.resize(out->height);
    // libpng delivers the top row first, so the pointers run backwards: with 3 rows, row 0 lands
    // at 2 * stride and row 2 at offset 0.
    for (uint32_t y = 0; y < out->height; ++y)
        rows[y] = out->data.get() + size_t(out->height - 1 - y) * out->stride;
    png_read_image(png, rows.data());
    png_read_end(png, nullptr);
    return true;
}

// Owns the file, the libpng structs and the row pointers, so that they are released here whether
// ReadRows16 returns normally or through its setjmp. A picture that fails part way may leave *out
// partly filled.
bool DecodeWithLibpng(const std::string &path, Deep *out, std::string *error) {
    File f{std::fopen(path.c_str(), "rb")};
    if (!f.f) {
        *error = path + ": cannot be read";
        return false;
    }
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png ? png_create_info_struct(png) : nullptr;
    std::vector<png_bytep> rows;
    const bool ok = info && ReadRows16(png, info, f.f, out, rows);
    png_destroy_read_struct(&png, &info, nullptr);
    if (!ok) *error = path + ": libpng failed";
    return ok;
}

// Takes the 6 bytes of each pel and leaves out the row padding, which DecodeWithLibpng never
// initializes; including it could make equal pictures differ.
uint64_t DigestOfRows(uint32_t width, uint32_t height, size_t stride, const uint8_t *bottomUp) {
    Digest d;
    for (uint32_t y = 0; y < height; ++y)
        for (size_t i = 0; i < size_t{width} * 6; ++i) d.Add(bottomUp[size_t(y) * stride + i]);
    return d.value();
}

// Digests a bitmap in the same byte order as DecodeWithLibpng's rows, so the two values can be
// compared directly. False when a query fails, the depth is not 48 bits or the data is too short.
bool DigestOfDeepBitmap(HBITMAP hbm, uint64_t *digest) {
    BITMAPINFOHEADER2 h{};
    h.cbFix = sizeof h;
    PBYTE bits = nullptr;
    ULONG size = 0;
    if (!GpiQueryBitmapInfoHeader(hbm, &h) || h.cBitCount != kDeepBits || !GpiQueryBitmapPointer(hbm, &bits, &size))
        return false;
    const size_t stride = GpiRowBytes(h.cx, h.cBitCount);
    // The digest walks h.cy full strides, so a buffer smaller than that is refused before it is
    // read.
    if (stride * h.cy > size) return false;
    *digest = DigestOfRows(h.cx, h.cy, stride, bits);
    return true;
}

struct StreamHandle {
    HGSI hgsi = 0;
    ~StreamHandle() {
        if (hgsi) GsiClose(hgsi);
    }
};

// The stream is closed when this returns, while the bitmap stays with the caller. bitmap->out()
// first deletes whatever the handle held before.
APIRET LoadDeepWithPxl(const std::string &path, BitmapHandle *bitmap) {
    StreamHandle s;
    if (APIRET rc = GsiOpenFile(path.c_str(), GSI_OPEN_READ, &s.hgsi)) return rc;
    // Fresh variables for each call, since they are passed by address and one load must not see
    // what an earlier one left in them.
    USHORT loadParam1 = 0, loadParam2 = kDeepBits, id = 0;
    return PxlLoadImage(s.hgsi, &loadParam1, bitmap->out(), &id, &loadParam2);
}

APIRET LoadDeepWithIfh(PFN_IfhLoadImage load, const std::string &path, BitmapHandle *bitmap) {
    StreamHandle s;
    if (APIRET rc = GsiOpenFile(path.c_str(), GSI_OPEN_READ, &s.hgsi)) return rc;
    return pxlcall::Load(load, s.hgsi, bitmap->out(), 0, kDeepBits, 1);
}

}  // namespace

bool RegisterDeepSuite(const Options &opt) {
    const std::string name = "deep/png16/big";
    // The filter is a plain substring: "png16" keeps this suite, an empty one keeps it too, and a
    // suite filtered out counts as success.
    if (name.find(opt.only) == std::string::npos) return true;
    const std::string path = opt.pictures + "/" + kPicture;
    std::string error;
    std::error_code ec;
    // An existing file is used without a look at its contents, so a change to the generator takes
    // effect only with a new file name or after the old file is deleted.
    if (!fs::exists(path, ec) && !WritePicture(path, &error)) {
        std::fprintf(stderr, "pxl-bench: %s\n", error.c_str());
        return false;
    }
    // Once by each before anything is timed, the pictures compared.
    static DirectHandler direct;  // lives while the benchmarks run
    if (!direct.load() && !direct.Open(std::string(PXL_BENCH_REAL_HANDLER_DIR) + "/pxlpng.dll", &error)) {
        std::fprintf(stderr, "pxl-bench: %s\n", error.c_str());
        return false;
    }
    // The contenders keep this bare function pointer after the function has returned, which is why
    // the library's owner is static.
    const PFN_IfhLoadImage load = direct.load();
    BitmapHandle bitmap;
    // Three different starting values, so that a digest never computed does not pass for agreement
    // merely because both sides were left at the same default.
    uint64_t pxlDigest = 0, ifhDigest = 1, codecDigest = 2;
    if (APIRET rc = LoadDeepWithPxl(path, &bitmap); rc != NO_ERROR || !DigestOfDeepBitmap(bitmap.get(), &pxlDigest)) {
        std::fprintf(stderr, "pxl-bench: %s: 0x%04X %s\n", path.c_str(), unsigned(rc), PxlErrorText(rc));
        return false;
    }
    // Has to be read before the next load, whose out() deletes this bitmap.
    const double bitmapBytes = double(BitmapBytes(bitmap.get()));
    // A failure here does not stop the registration; ifhDigest keeps its starting value and shows
    // up as agrees_ifh 0. A failure of pxl or of the codec ends it with false.
    if (LoadDeepWithIfh(load, path, &bitmap) == NO_ERROR) DigestOfDeepBitmap(bitmap.get(), &ifhDigest);
    bitmap.Reset();
    Deep pels;
    if (!DecodeWithLibpng(path, &pels, &error)) {
        std::fprintf(stderr, "pxl-bench: %s\n", error.c_str());
        return false;
    }
    codecDigest = DigestOfRows(pels.width, pels.height, pels.stride, pels.data.get());
    std::vector<Contender> contenders;
    // The lambda owns its bitmap, so deleting it is part of each run. The path is captured by
    // value because the locals here are gone when the benchmark runs.
    contenders.push_back({"pxl", [path](std::string *err) {
                              BitmapHandle b;
                              const APIRET r = LoadDeepWithPxl(path, &b);
                              if (r) *err = "PxlLoadImage failed";
                              return r == NO_ERROR;
                          }});
    contenders.push_back({"ifh", [path, load](std::string *err) {
                              BitmapHandle b;
                              const APIRET r = LoadDeepWithIfh(load, path, &b);
                              if (r) *err = "IfhLoadImage failed";
                              return r == NO_ERROR;
                          }});
    contenders.push_back({"codec", [path](std::string *err) {
                              Deep p;
                              return DecodeWithLibpng(path, &p, err);
                          }});
    RegisterRound(name, std::move(contenders),
                  {{"file_bytes", double(fs::file_size(path, ec))},
                   {"bitmap_bytes", bitmapBytes},
                   {"agrees_ifh", ifhDigest == pxlDigest ? 1.0 : 0.0},
                   {"agrees_codec", codecDigest == pxlDigest ? 1.0 : 0.0}},
                  /*warmup=*/1, /*timed=*/2);
    return true;
}

}  // namespace pxl::bench
