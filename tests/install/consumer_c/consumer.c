/* Built against an installed tree with pkg-config: registers the installed BMP handler library
 * in the profile USER_INI names, loads a small BMP from memory and prints what it found.
 * usage: consumer HANDLER_DIR */
#include <pxl/pxlmain.h>
#include <pxl/pxlutil.h>

#include <stdio.h>
#include <string.h>

int main(int argc, char **argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: consumer HANDLER_DIR\n");
        return 2;
    }
    char lib[CCHMAXPATH];
    if (snprintf(lib, sizeof lib, "%s/pxlbmp.dll", argv[1]) >= (int)sizeof lib) return 2;
    APIRET rc = PxlInstallLib(lib, NULL);
    if (rc) {
        fprintf(stderr, "install: 0x%04X %s\n", (unsigned)rc, PxlErrorText(rc));
        return 1;
    }
    USHORT handlers = 0;
    rc = PxlQueryRegHandlerInfo(PXL_QUERY_HANDLERS, 0, &handlers, NULL, 0);
    if (rc) return 1;

    /* A 2x2 24-bit BMP: 54-byte header, rows of 6 bytes padded to 8. */
    unsigned char bmp[54 + 16] = {'B', 'M'};
    bmp[2] = sizeof bmp;
    bmp[10] = 54;
    bmp[14] = 40;
    bmp[18] = 2;
    bmp[22] = 2;
    bmp[26] = 1;
    bmp[28] = 24;
    memset(bmp + 54, 0x80, 16);
    HGSI stream = 0;
    rc = GsiOpenMemory(bmp, sizeof bmp, GSI_MEM_READONLY, "tiny.bmp", &stream);
    if (rc) return 1;
    HBITMAP bitmap = 0;
    USHORT id = 0;
    rc = PxlLoadImage(stream, NULL, &bitmap, &id, NULL);
    GsiClose(stream);
    if (rc) {
        fprintf(stderr, "load: 0x%04X %s\n", (unsigned)rc, PxlErrorText(rc));
        return 1;
    }
    BITMAPINFOHEADER2 h;
    memset(&h, 0, sizeof h);
    h.cbFix = sizeof h;
    GpiQueryBitmapInfoHeader(bitmap, &h);
    GpiDeleteBitmap(bitmap);
    printf("handlers %u loaded %ux%u %u-bit by %u\n", (unsigned)handlers, (unsigned)h.cx,
           (unsigned)h.cy, (unsigned)h.cBitCount, (unsigned)id);
    return 0;
}
