// pxl view: the image drawn in the terminal with libchafa, as sixels, kitty graphics or
// symbols, whichever the terminal supports; without a terminal, uncoloured symbols 80 columns
// wide.
#include "tool.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdio>

#ifdef PXL_HAVE_CHAFA
#include <chafa.h>
#endif

extern char **environ;

namespace pxl::tool {

#ifdef PXL_HAVE_CHAFA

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

struct Terminal {
    int cols = 80;
    int rows = 0;    // 0: no height limit
    int cellW = 0;   // pels of one cell, 0 when the terminal does not say
    int cellH = 0;
};

Terminal Measure(bool tty) {
    Terminal t;
    winsize ws{};
    if (tty && ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) {
        t.cols = ws.ws_col;
        t.rows = ws.ws_row;
        if (ws.ws_xpixel && ws.ws_ypixel && ws.ws_row) {
            t.cellW = ws.ws_xpixel / ws.ws_col;
            t.cellH = ws.ws_ypixel / ws.ws_row;
        }
    }
    return t;
}

}  // namespace

int RunView(const ViewArgs &args) {
    Pixels px;
    try {
        LoadOptions opts;
        opts.index = static_cast<USHORT>(args.frame);
        const Image img = pxl::load(args.file, opts);
        px = img.bitmap.pixels();
    } catch (const Error &e) {
        PrintError("view: " + args.file, e.code());
        return kExitFailure;
    }
    if (px.width == 0 || px.height == 0 || px.width > 0x7FFFFFF || px.height > 0x7FFFFFF) {
        PrintError("view: " + args.file, IFH_ERR_TOO_LARGE);
        return kExitFailure;
    }

    const bool tty = IsTerminal(STDOUT_FILENO);
    const bool colour = Style(STDOUT_FILENO).on();
    Terminal term = Measure(tty);
    if (args.width) term.cols = static_cast<int>(args.width);

    TermRef info(tty ? chafa_term_db_detect(chafa_term_db_get_default(), environ)
                     : chafa_term_db_get_fallback_info(chafa_term_db_get_default()));
    ChafaPixelMode mode = CHAFA_PIXEL_MODE_SYMBOLS;
    if (colour && info.p) {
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
    chafa_canvas_config_set_canvas_mode(config.p, colour ? CHAFA_CANVAS_MODE_TRUECOLOR
                                                         : CHAFA_CANVAS_MODE_FGBG);
    const int cellW = term.cellW ? term.cellW : 10;
    const int cellH = term.cellH ? term.cellH : 20;
    chafa_canvas_config_set_cell_geometry(config.p, cellW, cellH);
    // Width in columns; height in rows, one row left for the prompt on a terminal.
    gint w = term.cols;
    gint h = term.rows > 1 ? term.rows - 1 : term.cols * 4;
    chafa_calc_canvas_geometry(static_cast<gint>(px.width), static_cast<gint>(px.height), &w, &h,
                               static_cast<gfloat>(cellW) / static_cast<gfloat>(cellH), FALSE, FALSE);
    chafa_canvas_config_set_geometry(config.p, std::max(1, w), std::max(1, h));

    CanvasRef canvas(config.p);
    if (!canvas.p) {
        PrintError("view: " + args.file, "the terminal canvas cannot be made");
        return kExitFailure;
    }
    chafa_canvas_draw_all_pixels(canvas.p, CHAFA_PIXEL_BGRA8_UNASSOCIATED, px.bgra.data(),
                                 static_cast<gint>(px.width), static_cast<gint>(px.height),
                                 static_cast<gint>(px.width * 4));
    GString *text = chafa_canvas_print(canvas.p, info.p);
    if (!text) {
        PrintError("view: " + args.file, "nothing to draw");
        return kExitFailure;
    }
    std::fwrite(text->str, 1, text->len, stdout);
    std::fputc('\n', stdout);
    g_string_free(text, TRUE);
    return std::fflush(stdout) == 0 ? kExitOk : kExitFailure;
}

#else

int RunView(const ViewArgs &args) {
    PrintError("view: " + args.file, "this pxl was built without libchafa");
    return kExitFailure;
}

#endif

}  // namespace pxl::tool
