/* libBlockdelta64.so: sums of squared differences of unsigned byte rows and
 * blocks with SSE2 or AVX2, a processor probe and a self-test.
 *
 * Every sum wraps modulo 2^32 and is the same from every export for the same
 * input. The SSE2 and AVX2 exports do not check the processor: call them only
 * when MotionSSD_GetBestBackend reports that back-end (or a better one).
 * Every export is pure and re-entrant. */
#ifndef BLOCKDELTA64_H
#define BLOCKDELTA64_H

#include <stdint.h>

#ifndef BLOCKDELTA64_API
#define BLOCKDELTA64_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* 2 AVX2, 1 SSE2, 0 neither (AVX2 also needs the OS to save YMM state). */
BLOCKDELTA64_API int32_t MotionSSD_GetBestBackend(void);

/* Sum of (a[i] - b[i])^2 over count bytes; 0 for a null pointer or count < 1. */
BLOCKDELTA64_API uint32_t MotionSSD_Scalar(const uint8_t* a, const uint8_t* b, int32_t count);
BLOCKDELTA64_API uint32_t MotionSSD_SSE2(const uint8_t* a, const uint8_t* b, int32_t count);
BLOCKDELTA64_API uint32_t MotionSSD_AVX2(const uint8_t* a, const uint8_t* b, int32_t count);

/* Sum over `rows` rows of (row sum over `width` bytes) div width; each row
 * starts strideA / strideB bytes after the previous one (negative strides walk
 * upward). 0 for a null pointer, width <= 0 or rows <= 0. */
BLOCKDELTA64_API uint32_t MotionSSD_SSE2_Strided(const uint8_t* a, int32_t strideA, const uint8_t* b, int32_t strideB,
                                int32_t width, int32_t rows);
BLOCKDELTA64_API uint32_t MotionSSD_AVX2_Strided(const uint8_t* a, int32_t strideA, const uint8_t* b, int32_t strideB,
                                int32_t width, int32_t rows);

/* 1 when every kernel that the processor supports agrees with the plain loop. */
BLOCKDELTA64_API int32_t MotionSSD_SelfTest(void);

#ifdef __cplusplus
}
#endif

#endif
