// The two block routines the compiler may call on its own for structure copies and clears. Written
// as plain loops; the image is built with the loop-to-call transformation off, so these loops are
// not turned back into calls to themselves.
#include <stddef.h>

extern "C" void* memcpy(void* destination, const void* source, size_t count) {
    unsigned char* to = static_cast<unsigned char*>(destination);
    const unsigned char* from = static_cast<const unsigned char*>(source);
    for (size_t i = 0; i < count; i++) {
        to[i] = from[i];
    }
    return destination;
}

extern "C" void* memset(void* destination, int value, size_t count) {
    unsigned char* to = static_cast<unsigned char*>(destination);
    for (size_t i = 0; i < count; i++) {
        to[i] = static_cast<unsigned char>(value);
    }
    return destination;
}
