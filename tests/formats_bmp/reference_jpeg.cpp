/*
 * Turns JPEG data into 8-bit RGBA pels and makes JPEG data in memory, both through libjpeg. The
 * path overload reads the file and hands its bytes to the span overload, which does the decoding.
 * libjpeg reports a fatal error through a callback that must not return, so each direction sets a
 * jump point first, and the callback jumps back there to release the codec and report failure.
 */
#include "reference_jpeg.h"

#include "testsupport.h"

#include <csetjmp>
#include <cstdio>
#include <cstdlib>

#include <jpeglib.h>

namespace bmptest {
namespace {

// pub has to stay the first member: libjpeg only knows its address, and Fail casts that back to
// the whole Error to reach jump.
struct Error {
    jpeg_error_mgr pub;
    jmp_buf jump;
};

void Fail(j_common_ptr cinfo) { longjmp(reinterpret_cast<Error *>(cinfo->err)->jump, 1); }
void Silent(j_common_ptr, int) {}

}  // namespace

bool DecodeJpeg(std::span<const uint8_t> bytes, Rgba *out) {
    jpeg_decompress_struct cinfo{};
    Error err;
    cinfo.err = jpeg_std_error(&err.pub);
    err.pub.error_exit = Fail;
    err.pub.emit_message = Silent;
    if (setjmp(err.jump)) {
        jpeg_destroy_decompress(&cinfo);
        return false;
    }
    jpeg_create_decompress(&cinfo);
    jpeg_mem_src(&cinfo, bytes.data(), static_cast<unsigned long>(bytes.size()));
    jpeg_read_header(&cinfo, TRUE);
    // Has to come after jpeg_read_header, which picks a default output space, and before
    // jpeg_start_decompress, which fixes it. This libjpeg-turbo space gives 4 bytes a pel with
    // alpha 255.
    cinfo.out_color_space = JCS_EXT_RGBA;
    jpeg_start_decompress(&cinfo);
    out->width = cinfo.output_width;
    out->height = cinfo.output_height;
    out->sixteenBit = false;
    out->rgba.assign(size_t(out->width) * out->height * 4, 0);
    while (cinfo.output_scanline < cinfo.output_height) {
        JSAMPROW row = &out->rgba[size_t(cinfo.output_scanline) * out->width * 4];
        jpeg_read_scanlines(&cinfo, &row, 1);
    }
    jpeg_finish_decompress(&cinfo);
    jpeg_destroy_decompress(&cinfo);
    return true;
}

bool DecodeJpeg(const std::filesystem::path &path, Rgba *out) {
    const std::string bytes = pxltest::ReadFile(path);
    if (bytes.empty()) return false;
    return DecodeJpeg({reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size()}, out);
}

std::string EncodeJpeg(uint32_t width, uint32_t height, int components,
                       const std::vector<uint8_t> &samples, int quality) {
    jpeg_compress_struct cinfo{};
    Error err;
    cinfo.err = jpeg_std_error(&err.pub);
    err.pub.error_exit = Fail;
    unsigned char *mem = nullptr;
    unsigned long size = 0;
    if (setjmp(err.jump)) {
        jpeg_destroy_compress(&cinfo);
        std::free(mem);
        return {};
    }
    jpeg_create_compress(&cinfo);
    jpeg_mem_dest(&cinfo, &mem, &size);
    cinfo.image_width = width;
    cinfo.image_height = height;
    cinfo.input_components = components;
    cinfo.in_color_space = components == 1 ? JCS_GRAYSCALE : components == 4 ? JCS_CMYK : JCS_RGB;
    // Derives its settings from in_color_space, so that must be set by now.
    jpeg_set_defaults(&cinfo);
    jpeg_set_quality(&cinfo, quality, TRUE);
    jpeg_start_compress(&cinfo, TRUE);
    while (cinfo.next_scanline < height) {
        JSAMPROW row = const_cast<uint8_t *>(&samples[size_t(cinfo.next_scanline) * width * components]);
        jpeg_write_scanlines(&cinfo, &row, 1);
    }
    jpeg_finish_compress(&cinfo);
    // The copy comes first because mem is a malloc buffer that destroying the compressor leaves to
    // the caller.
    std::string out(reinterpret_cast<const char *>(mem), size);
    jpeg_destroy_compress(&cinfo);
    std::free(mem);
    return out;
}

}  // namespace bmptest
