/* Intentionally empty. The cross compiler's own freestanding stddef.h first includes the next
   stddef.h on the search path (on a hosted target, the C library's); this stops that search here,
   so that only the compiler's own definitions (size_t, offsetof, NULL) are seen. */
