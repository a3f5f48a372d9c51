/* Layout facts of the public types, as a list that both a C and a C++ translation unit expand:
 * the test compares what the two languages make of the same headers. */
#ifndef PXL_TEST_LAYOUT_FACTS_H
#define PXL_TEST_LAYOUT_FACTS_H

#include <stddef.h>

#ifdef __cplusplus
/* C11 offers alignof only as a macro from stdalign.h, so each language gets its built-in keyword.
   The shared name also keeps the recorded text equal in both, because PXL_LAYOUT_FACT_ENTRY stores
   the spelling before expansion. */
#define PXL_ALIGNOF(t) alignof(t)
#else
#define PXL_ALIGNOF(t) _Alignof(t)
#endif

/* PXL_TYPE_FACTS(X, FDATE) becomes X(sizeof(FDATE)) X(PXL_ALIGNOF(FDATE)). X travels as a bare
   macro name and is expanded only once its parenthesised argument follows it. */
#define PXL_TYPE_FACTS(X, t) X(sizeof(t)) X(PXL_ALIGNOF(t))

/* Nothing separates the X(...) calls, so X has to bring its own comma. The types are not declared
   here: a file must include the pxl headers before it expands the list. Field offsets are listed
   besides the sizes because two swapped fields of equal size would leave sizeof and the alignment
   unchanged. A field added to a public type needs its own offsetof entry here, which then reaches
   the C and the C++ array together. */
#define PXL_LAYOUT_FACTS(X)                                                                      \
    PXL_TYPE_FACTS(X, ULONG) PXL_TYPE_FACTS(X, LONG) PXL_TYPE_FACTS(X, USHORT)                   \
    PXL_TYPE_FACTS(X, SHORT) PXL_TYPE_FACTS(X, BYTE) PXL_TYPE_FACTS(X, BOOL)                     \
    PXL_TYPE_FACTS(X, APIRET) PXL_TYPE_FACTS(X, PXLPARAM) PXL_TYPE_FACTS(X, HMODULE)             \
    PXL_TYPE_FACTS(X, HGSI) PXL_TYPE_FACTS(X, HBITMAP) PXL_TYPE_FACTS(X, PFN)                    \
    PXL_TYPE_FACTS(X, HMF)                                                                       \
    /* os2dos.h */                                                                               \
    PXL_TYPE_FACTS(X, FDATE) PXL_TYPE_FACTS(X, FTIME) PXL_TYPE_FACTS(X, FILESTATUS3)             \
    X(offsetof(FILESTATUS3, ftimeLastWrite)) X(offsetof(FILESTATUS3, cbFile))                    \
    X(offsetof(FILESTATUS3, cbFileAlloc)) X(offsetof(FILESTATUS3, attrFile))                     \
    PXL_TYPE_FACTS(X, FILEFINDBUF3)                                                              \
    X(offsetof(FILEFINDBUF3, fdateCreation)) X(offsetof(FILEFINDBUF3, cbFile))                   \
    X(offsetof(FILEFINDBUF3, attrFile)) X(offsetof(FILEFINDBUF3, cchName))                       \
    X(offsetof(FILEFINDBUF3, achName))                                                           \
    /* os2gpi.h */                                                                               \
    PXL_TYPE_FACTS(X, SIZEL) PXL_TYPE_FACTS(X, RGB2) PXL_TYPE_FACTS(X, BITMAPINFOHEADER2)        \
    X(offsetof(BITMAPINFOHEADER2, cPlanes)) X(offsetof(BITMAPINFOHEADER2, cBitCount))            \
    X(offsetof(BITMAPINFOHEADER2, ulCompression)) X(offsetof(BITMAPINFOHEADER2, cclrUsed))       \
    X(offsetof(BITMAPINFOHEADER2, usUnits)) X(offsetof(BITMAPINFOHEADER2, ulIdentifier))         \
    PXL_TYPE_FACTS(X, BITMAPINFO2) X(offsetof(BITMAPINFO2, argbColor))                           \
    PXL_TYPE_FACTS(X, DEVOPENSTRUC) X(offsetof(DEVOPENSTRUC, pszDriverName))                     \
    X(offsetof(DEVOPENSTRUC, pszNetworkParams))                                                  \
    /* pxlmain.h */                                                                              \
    PXL_TYPE_FACTS(X, HandlerInfo) X(offsetof(HandlerInfo, handlerId))                           \
    X(offsetof(HandlerInfo, signatureLength)) X(offsetof(HandlerInfo, name))                     \
    X(offsetof(HandlerInfo, flavors)) X(offsetof(HandlerInfo, extensions))                       \
    PXL_TYPE_FACTS(X, HandlerLibInfo) X(offsetof(HandlerLibInfo, firstHandlerId))                \
    X(offsetof(HandlerLibInfo, libraryPath)) X(offsetof(HandlerLibInfo, marker))                 \
    X(offsetof(HandlerLibInfo, reserved3)) X(sizeof(PXL_MARKER))                                 \
    /* pxlifh.h */                                                                               \
    PXL_TYPE_FACTS(X, LoadImageBlock) X(offsetof(LoadImageBlock, stream))                        \
    X(offsetof(LoadImageBlock, pHandlerId)) X(offsetof(LoadImageBlock, pLoadParam2))             \
    X(offsetof(LoadImageBlock, pLoadParam1)) X(offsetof(LoadImageBlock, pBitmap))                \
    X(offsetof(LoadImageBlock, reserved2))                                                       \
    PXL_TYPE_FACTS(X, SaveImageBlock) X(offsetof(SaveImageBlock, bitmap))                        \
    X(offsetof(SaveImageBlock, handlerId)) X(offsetof(SaveImageBlock, saveParam1))               \
    X(offsetof(SaveImageBlock, saveParam2)) X(offsetof(SaveImageBlock, reserved2))

/* A plain aggregate, so the same brace initializers work in both languages and the C++ test can
   read the array built by the C compiler directly. */
typedef struct PxlLayoutFact {
    /* Points at a string literal, which lives as long as the program; nobody frees it. */
    const char *expression;
    size_t value;
} PxlLayoutFact;

/* The # operator takes the argument as written, while the second use is macro-expanded.
   X(PXL_ALIGNOF(ULONG)) therefore stores the text "PXL_ALIGNOF(ULONG)" in both languages, beside a
   value from _Alignof in C and alignof in C++. The test pairs entries by that text, so expanding
   it first would make the names differ. The closing comma separates entries and is allowed after
   the last one. */
#define PXL_LAYOUT_FACT_ENTRY(expr) {#expr, (size_t)(expr)},

#ifdef __cplusplus
extern "C" {
#endif
/* The facts as the C compiler sees them; *count receives the number of entries. */
const PxlLayoutFact *PxlLayoutFactsOfC(size_t *count);
#ifdef __cplusplus
}
#endif

#endif
