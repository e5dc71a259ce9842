/* Sum-of-squared-differences kernels for byte rows and blocks.
 *
 * The baseline of this file is plain x86-64 (SSE2 is part of it). The AVX2
 * kernels sit in functions compiled for AVX2 only, and the library never runs
 * them itself except in the self-test after the probe allowed it, so it loads
 * and answers on any x86-64 processor.
 *
 * Exactness: |a - b| fits a byte, its square (at most 65025) fits a 32-bit
 * lane, and every lane and the final sum wrap modulo 2^32 like the plain
 * loop, so the order of accumulation never changes a result. The tails are
 * taken with one overlapping window whose already counted bytes are masked to
 * zero, so rows need neither alignment nor padding and nothing outside
 * [row, row + count) is ever read. */
#define BLOCKDELTA64_API __attribute__((visibility("default")))
#include "Blockdelta64.h"

#include <cpuid.h>
#include <emmintrin.h>
#include <immintrin.h>
#include <stddef.h>

/* Loaded at offset k (1..31) from the middle, a 32-byte window keeps its last
 * k bytes; at 16 + k (k 1..15), a 16-byte window keeps its last k bytes. */
static const uint8_t kTailMask[64] __attribute__((aligned(64))) = {
    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,
    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,
    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
};

/* ---- plain loop -------------------------------------------------------- */

static inline uint32_t ScalarTail(const uint8_t* a, const uint8_t* b, int32_t from, int32_t count) {
  uint32_t sum = 0;
  for (int32_t i = from; i < count; ++i) {
    const int32_t d = (int32_t)a[i] - (int32_t)b[i];
    sum += (uint32_t)(d * d);
  }
  return sum;
}

BLOCKDELTA64_API uint32_t MotionSSD_Scalar(const uint8_t* a, const uint8_t* b, int32_t count) {
  if (!a || !b || count < 1) return 0;
  return ScalarTail(a, b, 0, count);
}

/* ---- SSE2 -------------------------------------------------------------- */

/* The squares of 16 byte differences, summed pairwise into four 32-bit lanes. */
static inline __m128i SquaresSse2(__m128i x, __m128i y, __m128i mask) {
  const __m128i zero = _mm_setzero_si128();
  __m128i d = _mm_or_si128(_mm_subs_epu8(x, y), _mm_subs_epu8(y, x));
  d = _mm_and_si128(d, mask);
  const __m128i lo = _mm_unpacklo_epi8(d, zero);
  const __m128i hi = _mm_unpackhi_epi8(d, zero);
  return _mm_add_epi32(_mm_madd_epi16(lo, lo), _mm_madd_epi16(hi, hi));
}

static inline uint32_t HorizontalSumSse2(__m128i v) {
  v = _mm_add_epi32(v, _mm_shuffle_epi32(v, _MM_SHUFFLE(1, 0, 3, 2)));
  v = _mm_add_epi32(v, _mm_shuffle_epi32(v, _MM_SHUFFLE(2, 3, 0, 1)));
  return (uint32_t)_mm_cvtsi128_si32(v);
}

/* Rows from byte `from` on in 16-byte steps, the tail through a masked
 * window; rows shorter than 16 bytes take 8-byte and single-byte steps. Also
 * used for the short remainder of the AVX2 rows. */
static inline uint32_t RowSse2From(const uint8_t* a, const uint8_t* b, int32_t from, int32_t count) {
  const __m128i all = _mm_set1_epi8((char)0xFF);
  __m128i acc = _mm_setzero_si128();
  int32_t i = from;
  for (; i + 16 <= count; i += 16) {
    acc = _mm_add_epi32(acc, SquaresSse2(_mm_loadu_si128((const __m128i*)(a + i)),
                                         _mm_loadu_si128((const __m128i*)(b + i)), all));
  }
  const int32_t rest = count - i;
  if (rest > 0 && count >= 16) {
    const __m128i mask = _mm_loadu_si128((const __m128i*)(kTailMask + 16 + rest));
    acc = _mm_add_epi32(acc, SquaresSse2(_mm_loadu_si128((const __m128i*)(a + count - 16)),
                                         _mm_loadu_si128((const __m128i*)(b + count - 16)), mask));
    return HorizontalSumSse2(acc);
  }
  if (rest >= 8) {
    /* The upper half of each 8-byte load is zero in both, so it adds nothing. */
    acc = _mm_add_epi32(acc, SquaresSse2(_mm_loadl_epi64((const __m128i*)(a + i)),
                                         _mm_loadl_epi64((const __m128i*)(b + i)), all));
    i += 8;
  }
  return HorizontalSumSse2(acc) + ScalarTail(a, b, i, count);
}

BLOCKDELTA64_API uint32_t MotionSSD_SSE2(const uint8_t* a, const uint8_t* b, int32_t count) {
  if (!a || !b || count < 1) return 0;
  return RowSse2From(a, b, 0, count);
}

BLOCKDELTA64_API uint32_t MotionSSD_SSE2_Strided(const uint8_t* a, int32_t strideA, const uint8_t* b,
                                                 int32_t strideB, int32_t width, int32_t rows) {
  if (!a || !b || width <= 0 || rows <= 0) return 0;
  const uint32_t w = (uint32_t)width;
  uint32_t total = 0;
  for (int32_t r = 0; r < rows; ++r) {
    const uint8_t* rowA = a + (ptrdiff_t)r * strideA;
    const uint8_t* rowB = b + (ptrdiff_t)r * strideB;
    total += RowSse2From(rowA, rowB, 0, width) / w;
  }
  return total;
}

/* ---- AVX2 -------------------------------------------------------------- */

__attribute__((target("avx2"))) static inline __m256i SquaresAvx2(__m256i x, __m256i y, __m256i mask) {
  const __m256i zero = _mm256_setzero_si256();
  __m256i d = _mm256_or_si256(_mm256_subs_epu8(x, y), _mm256_subs_epu8(y, x));
  d = _mm256_and_si256(d, mask);
  const __m256i lo = _mm256_unpacklo_epi8(d, zero);
  const __m256i hi = _mm256_unpackhi_epi8(d, zero);
  return _mm256_add_epi32(_mm256_madd_epi16(lo, lo), _mm256_madd_epi16(hi, hi));
}

__attribute__((target("avx2"))) static inline uint32_t RowAvx2(const uint8_t* a, const uint8_t* b,
                                                               int32_t count) {
  if (count < 32) return RowSse2From(a, b, 0, count);
  const __m256i all = _mm256_set1_epi8((char)0xFF);
  __m256i acc = _mm256_setzero_si256();
  int32_t i = 0;
  for (; i + 32 <= count; i += 32) {
    acc = _mm256_add_epi32(acc, SquaresAvx2(_mm256_loadu_si256((const __m256i*)(a + i)),
                                            _mm256_loadu_si256((const __m256i*)(b + i)), all));
  }
  const int32_t rest = count - i;
  if (rest > 0) {
    const __m256i mask = _mm256_loadu_si256((const __m256i*)(kTailMask + rest));
    acc = _mm256_add_epi32(acc, SquaresAvx2(_mm256_loadu_si256((const __m256i*)(a + count - 32)),
                                            _mm256_loadu_si256((const __m256i*)(b + count - 32)), mask));
  }
  const __m128i half = _mm_add_epi32(_mm256_castsi256_si128(acc), _mm256_extracti128_si256(acc, 1));
  return HorizontalSumSse2(half);
}

__attribute__((target("avx2"))) BLOCKDELTA64_API uint32_t MotionSSD_AVX2(const uint8_t* a, const uint8_t* b,
                                                                         int32_t count) {
  if (!a || !b || count < 1) return 0;
  return RowAvx2(a, b, count);
}

__attribute__((target("avx2"))) BLOCKDELTA64_API uint32_t MotionSSD_AVX2_Strided(const uint8_t* a, int32_t strideA,
                                                                                 const uint8_t* b, int32_t strideB,
                                                                                 int32_t width, int32_t rows) {
  if (!a || !b || width <= 0 || rows <= 0) return 0;
  const uint32_t w = (uint32_t)width;
  uint32_t total = 0;
  for (int32_t r = 0; r < rows; ++r) {
    const uint8_t* rowA = a + (ptrdiff_t)r * strideA;
    const uint8_t* rowB = b + (ptrdiff_t)r * strideB;
    total += RowAvx2(rowA, rowB, width) / w;
  }
  return total;
}

/* ---- probe and self-test ----------------------------------------------- */

BLOCKDELTA64_API int32_t MotionSSD_GetBestBackend(void) {
  unsigned eax, ebx, ecx, edx;
  unsigned highest = __get_cpuid_max(0, 0);
  if (highest >= 7) {
    __cpuid(1, eax, ebx, ecx, edx);
    const unsigned osxsave = 1u << 27, avx = 1u << 28;
    if ((ecx & osxsave) && (ecx & avx)) {
      /* XGETBV exists only when OSXSAVE is set, so it is asked only then. */
      unsigned xcr0Low, xcr0High;
      __asm__ volatile("xgetbv" : "=a"(xcr0Low), "=d"(xcr0High) : "c"(0));
      (void)xcr0High;
      if ((xcr0Low & 0x6u) == 0x6u) {
        __cpuid_count(7, 0, eax, ebx, ecx, edx);
        if (ebx & (1u << 5)) return 2;
      }
    }
  }
  highest = __get_cpuid_max(0, 0);
  if (highest < 1) return 0;
  __cpuid(1, eax, ebx, ecx, edx);
  return (edx & (1u << 26)) ? 1 : 0;
}

static void FillPattern(uint8_t* a, uint8_t* b, int32_t n, uint32_t seed) {
  for (int32_t k = 0; k < n; ++k) {
    const uint32_t i = (uint32_t)k;
    a[k] = (uint8_t)((i / 3 + 37 * i + 19 * seed) & 0xFF);
    b[k] = (uint8_t)((i / 5 + 11 * i + 43 * seed) & 0xFF);
  }
}

BLOCKDELTA64_API int32_t MotionSSD_SelfTest(void) {
  static const int32_t kLengths[16] = {0, 1, 2, 7, 8, 9, 15, 16, 17, 31, 32, 33, 63, 640, 1920, 3840};
  static const int32_t kWidths[10] = {1, 7, 16, 17, 31, 32, 33, 63, 120, 240};
  uint8_t bufA[4096], bufB[4096];
  const int32_t backend = MotionSSD_GetBestBackend();

  for (int32_t l = 0; l < 16; ++l) {
    const int32_t n = kLengths[l];
    for (uint32_t seed = 0; seed < 8; ++seed) {
      FillPattern(bufA, bufB, n, seed);
      const uint32_t reference = MotionSSD_Scalar(bufA, bufB, n);
      if (backend >= 1 && MotionSSD_SSE2(bufA, bufB, n) != reference) return 0;
      if (backend >= 2 && MotionSSD_AVX2(bufA, bufB, n) != reference) return 0;
    }
  }

  for (int32_t k = 0; k < 10; ++k) {
    const int32_t w = kWidths[k];
    const int32_t stride = w + 11;
    FillPattern(bufA, bufB, 3 * stride, (uint32_t)k);
    uint32_t expected = 0;
    for (int32_t r = 0; r < 3; ++r) {
      expected += MotionSSD_Scalar(bufA + r * stride, bufB + r * stride, w) / (uint32_t)w;
    }
    if (backend >= 1 && MotionSSD_SSE2_Strided(bufA, stride, bufB, stride, w, 3) != expected) return 0;
    if (backend >= 2 && MotionSSD_AVX2_Strided(bufA, stride, bufB, stride, w, 3) != expected) return 0;
  }
  return 1;
}
