/* qoi.h's implementation, compiled once for the pictures and the codec contender. */
#define QOI_IMPLEMENTATION
#include <qoi.h>
