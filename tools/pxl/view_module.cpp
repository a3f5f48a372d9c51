// pxl-view.so: a picture drawn in the terminal with libchafa, as sixels, kitty graphics or
// symbols, whichever the terminal supports; without a terminal, uncoloured symbols. Only
// `pxl view` loads this module, so that no other command maps libchafa and GLib.
#include "view_module.h"

#include <pxl/os2def.h>

#include <chafa.h>

#include <algorithm>
#include <cstdio>
#include <new>
#include <string_view>
#include <type_traits>
#include <vector>

extern char **environ;

namespace pxl::tool::view {

namespace {

// Owners of the chafa objects.
struct ConfigRef {
    ChafaCanvasConfig *p = chafa_canvas_config_new();
    ~ConfigRef() { chafa_canvas_config_unref(p); }
};
struct SymbolsRef {
    ChafaSymbolMap *p = chafa_symbol_map_new();
    ~SymbolsRef() { chafa_symbol_map_unref(p); }
};
struct CanvasRef {
    ChafaCanvas *p;
    explicit CanvasRef(ChafaCanvasConfig *c) : p(chafa_canvas_new(c)) {}
    ~CanvasRef() {
        if (p) chafa_canvas_unref(p);
    }
};
struct TermRef {
    ChafaTermInfo *p;
    explicit TermRef(ChafaTermInfo *t) : p(t) {}
    ~TermRef() {
        if (p) chafa_term_info_unref(p);
    }
};
struct TextRef {
    GString *p;
    explicit TextRef(GString *s) : p(s) {}
    ~TextRef() {
        if (p) g_string_free(p, TRUE);
    }
};

constexpr uint32_t kMaxSide = 0x7FFFFFF;  // width * 4 stays within chafa's gint

void SetError(char *error, size_t size, std::string_view text) {
    if (!error || size == 0) return;
    const size_t n = std::min(text.size(), size - 1);
    text.copy(error, n);
    error[n] = '\0';
}

// The request's fault, or empty when it can be drawn.
std::string_view Invalid(const PxlViewRequest *r) {
    if (!r) return "no request";
    if (r->size < sizeof(PxlViewRequest)) return "request from an older pxl";
    if (!r->bgra || !r->out) return "no pels or no output";
    if (r->width == 0 || r->height == 0 || r->width > kMaxSide || r->height > kMaxSide)
        return "picture size out of range";
    const uint64_t row = uint64_t(r->width) * 4;
    if (r->stride < row) return "row stride shorter than a row";
    // stride * (height - 1) + row, in 64 bits: both factors are below 2^32.
    const uint64_t need = uint64_t(r->stride) * (r->height - 1) + row;
    if (need > r->bytes) return "pel buffer shorter than the picture";
    if (r->columns < 1 || r->rows < 0 || r->cellWidth < 0 || r->cellHeight < 0)
        return "terminal size out of range";
    return {};
}

// The pels composited over `background` (0xRRGGBB) and made opaque. Symbols without colour
// tell only foreground from background, and a pel below the canvas's alpha threshold would be
// background whatever its colour: composited, a half-transparent shape keeps its outline and
// the fully transparent parts become the background.
std::vector<uint8_t> OverBackground(const PxlViewRequest &r, uint32_t background) {
    const uint8_t bg[3] = {uint8_t(background), uint8_t(background >> 8), uint8_t(background >> 16)};
    // Both sides are below 2^27 (Invalid): the product stays below 2^56.
    std::vector<uint8_t> out(size_t(r.width) * 4 * r.height);
    for (uint32_t y = 0; y < r.height; ++y) {
        const uint8_t *src = r.bgra + size_t(r.stride) * y;
        uint8_t *dst = out.data() + size_t(r.width) * 4 * y;
        for (uint32_t x = 0; x < r.width; ++x, src += 4, dst += 4) {
            const unsigned a = src[3];
            for (int c = 0; c < 3; ++c) dst[c] = uint8_t((src[c] * a + bg[c] * (255 - a) + 127) / 255);
            dst[3] = 255;
        }
    }
    return out;
}

int Draw(const PxlViewRequest &r, char *error, size_t errorSize) {
    TermRef info(r.tty ? chafa_term_db_detect(chafa_term_db_get_default(), environ)
                       : chafa_term_db_get_fallback_info(chafa_term_db_get_default()));
    ChafaPixelMode mode = CHAFA_PIXEL_MODE_SYMBOLS;
    if (r.colour && info.p) {
        if (chafa_term_info_have_seq(info.p, CHAFA_TERM_SEQ_BEGIN_KITTY_IMMEDIATE_IMAGE_V1))
            mode = CHAFA_PIXEL_MODE_KITTY;
        else if (chafa_term_info_have_seq(info.p, CHAFA_TERM_SEQ_BEGIN_SIXELS))
            mode = CHAFA_PIXEL_MODE_SIXELS;
    }

    ConfigRef config;
    SymbolsRef symbols;
    chafa_symbol_map_add_by_tags(symbols.p, static_cast<ChafaSymbolTags>(
                                                CHAFA_SYMBOL_TAG_BLOCK | CHAFA_SYMBOL_TAG_BORDER |
                                                CHAFA_SYMBOL_TAG_SPACE));
    chafa_canvas_config_set_symbol_map(config.p, symbols.p);
    chafa_canvas_config_set_pixel_mode(config.p, mode);
    chafa_canvas_config_set_canvas_mode(config.p, r.colour ? CHAFA_CANVAS_MODE_TRUECOLOR
                                                           : CHAFA_CANVAS_MODE_FGBG);
    const int cellW = r.cellWidth ? r.cellWidth : 10;
    const int cellH = r.cellHeight ? r.cellHeight : 20;
    chafa_canvas_config_set_cell_geometry(config.p, cellW, cellH);
    // Width in columns; height in rows, one row left for the prompt on a terminal.
    gint w = r.columns;
    gint h = r.rows > 1 ? r.rows - 1 : r.columns * 4;
    chafa_calc_canvas_geometry(static_cast<gint>(r.width), static_cast<gint>(r.height), &w, &h,
                               static_cast<gfloat>(cellW) / static_cast<gfloat>(cellH), FALSE, FALSE);
    chafa_canvas_config_set_geometry(config.p, std::max(1, w), std::max(1, h));

    CanvasRef canvas(config.p);
    if (!canvas.p) {
        SetError(error, errorSize, "the terminal canvas cannot be made");
        return 1;
    }
    std::vector<uint8_t> opaque;
    const void *pels = r.bgra;
    gint stride = static_cast<gint>(r.stride);
    if (!r.colour) {
        opaque = OverBackground(r, chafa_canvas_config_get_bg_color(config.p));
        pels = opaque.data();
        stride = static_cast<gint>(r.width * 4);
    }
    chafa_canvas_draw_all_pixels(canvas.p, CHAFA_PIXEL_BGRA8_UNASSOCIATED, static_cast<const guint8 *>(pels),
                                 static_cast<gint>(r.width), static_cast<gint>(r.height), stride);
    TextRef text(chafa_canvas_print(canvas.p, info.p));
    if (!text.p) {
        SetError(error, errorSize, "nothing to draw");
        return 1;
    }
    if (std::fwrite(text.p->str, 1, text.p->len, r.out) != text.p->len || std::fputc('\n', r.out) == EOF ||
        std::fflush(r.out) != 0) {
        SetError(error, errorSize, "the drawing cannot be written");
        return 1;
    }
    return 0;
}

}  // namespace

}  // namespace pxl::tool::view

extern "C" PXLAPI int PxlViewDraw(const PxlViewRequest *request, char *error, size_t errorSize) {
    static_assert(std::is_same_v<decltype(&PxlViewDraw), PxlViewDrawFn>);
    using namespace pxl::tool::view;
    const std::string_view fault = Invalid(request);
    if (!fault.empty()) {
        SetError(error, errorSize, fault);
        return 1;
    }
    try {
        return Draw(*request, error, errorSize);
    } catch (const std::bad_alloc &) {
        SetError(error, errorSize, "out of memory");
    } catch (...) {
        SetError(error, errorSize, "the drawing failed");
    }
    return 1;
}
