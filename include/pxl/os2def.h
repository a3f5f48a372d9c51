/* Base types of the platform layer.
 *
 * The library was written for a 32-bit desktop system; this header re-creates the fixed-width
 * types and the handle model its interfaces use. Every handle is a 32-bit number taken from a
 * handle table of the service that issued it, never a raw pointer; 0 is never a valid handle.
 * Compiles as C and as C++. */
#ifndef PXL_OS2DEF_H
#define PXL_OS2DEF_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
#define PXL_BEGIN_DECLS extern "C" {
#define PXL_END_DECLS }
#define PXL_STATIC_ASSERT(cond, msg) static_assert(cond, msg)
#else
#define PXL_BEGIN_DECLS
#define PXL_END_DECLS
#define PXL_STATIC_ASSERT(cond, msg) _Static_assert(cond, msg)
#endif

/* Marks a function as part of a library's public interface. Everything else is built with
 * hidden visibility, so only what carries this mark is exported. */
#define PXLAPI __attribute__((visibility("default")))

typedef uint32_t ULONG;
typedef int32_t LONG;
typedef uint16_t USHORT;
typedef int16_t SHORT;
typedef uint8_t BYTE;
typedef uint8_t UCHAR;
typedef char CHAR;
typedef uint32_t BOOL;
typedef uint32_t APIRET;

typedef ULONG *PULONG;
typedef LONG *PLONG;
typedef USHORT *PUSHORT;
typedef BYTE *PBYTE;
typedef void *PVOID;
typedef char *PSZ;
typedef const char *PCSZ;

/* A value that may carry an address: 32 bits on a 32-bit target, 64 bits on a 64-bit one. */
typedef uintptr_t PXLPARAM;

typedef ULONG LHANDLE;
typedef LHANDLE HMODULE;
typedef LHANDLE HFILE;
typedef LHANDLE HDIR;
typedef LHANDLE HINI;
typedef LHANDLE HAB;
typedef LHANDLE HDC;
typedef LHANDLE HPS;
typedef LHANDLE HBITMAP;

/* Address of an entry point as the module loader returns it; cast to the real type to call. */
typedef APIRET (*PFN)(void);

#ifndef TRUE
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif
#define NULLHANDLE ((LHANDLE)0)

#define CCHMAXPATH 260     /* a path with its NUL */
#define CCHMAXPATHCOMP 256 /* one path component with its NUL */

/* Result codes of the platform services (the OS/2 numbers). */
#define NO_ERROR 0
#define ERROR_INVALID_FUNCTION 1
#define ERROR_FILE_NOT_FOUND 2
#define ERROR_PATH_NOT_FOUND 3
#define ERROR_TOO_MANY_OPEN_FILES 4
#define ERROR_ACCESS_DENIED 5
#define ERROR_INVALID_HANDLE 6
#define ERROR_NOT_ENOUGH_MEMORY 8
#define ERROR_NO_MORE_FILES 18
#define ERROR_WRITE_FAULT 29
#define ERROR_READ_FAULT 30
#define ERROR_HANDLE_EOF 38
#define ERROR_FILE_EXISTS 80
#define ERROR_INVALID_PARAMETER 87
#define ERROR_BUFFER_OVERFLOW 111
#define ERROR_DISK_FULL 112
#define ERROR_INVALID_NAME 123
#define ERROR_PROC_NOT_FOUND 127
#define ERROR_NEGATIVE_SEEK 131
#define ERROR_BAD_EXE_FORMAT 193
#define ERROR_FILENAME_EXCED_RANGE 206

#endif
