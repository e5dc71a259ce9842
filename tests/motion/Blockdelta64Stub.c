/* Stand-ins for libBlockdelta64.so that the binding must accept or reject,
 * compiled by the binding tests with -D switches:
 *   STUB_BACKEND    what MotionSSD_GetBestBackend answers (default 1)
 *   STUB_SELFTEST   what MotionSSD_SelfTest answers (default 1)
 *   STUB_OMIT_AVX2_STRIDED  leave out one of the six bound exports
 *   STUB_MARK       what the row kernels return; the strided ones return
 *                   STUB_MARK + 1, so a test sees which copy answered. */
#include <stdint.h>

#ifndef STUB_BACKEND
#define STUB_BACKEND 1
#endif
#ifndef STUB_SELFTEST
#define STUB_SELFTEST 1
#endif
#ifndef STUB_MARK
#define STUB_MARK 1000
#endif

int32_t MotionSSD_GetBestBackend(void) { return STUB_BACKEND; }
int32_t MotionSSD_SelfTest(void) { return STUB_SELFTEST; }

uint32_t MotionSSD_SSE2(const uint8_t* a, const uint8_t* b, int32_t count) {
  (void)a, (void)b, (void)count;
  return STUB_MARK;
}
uint32_t MotionSSD_AVX2(const uint8_t* a, const uint8_t* b, int32_t count) {
  (void)a, (void)b, (void)count;
  return STUB_MARK;
}
uint32_t MotionSSD_SSE2_Strided(const uint8_t* a, int32_t sa, const uint8_t* b, int32_t sb, int32_t w, int32_t r) {
  (void)a, (void)sa, (void)b, (void)sb, (void)w, (void)r;
  return STUB_MARK + 1;
}
#ifndef STUB_OMIT_AVX2_STRIDED
uint32_t MotionSSD_AVX2_Strided(const uint8_t* a, int32_t sa, const uint8_t* b, int32_t sb, int32_t w, int32_t r) {
  (void)a, (void)sa, (void)b, (void)sb, (void)w, (void)r;
  return STUB_MARK + 1;
}
#endif
