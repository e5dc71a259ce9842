/* A stand-in for the ONNX Runtime library, compiled by the binding tests into
 * small shared objects that each lack something the real one has:
 *   FAKE_MAX_VERSION=n   GetApi answers versions up to n only (default 24)
 *   FAKE_NULL_SLOT=i     slot i of the function table is null
 *   FAKE_NO_ENTRY        OrtGetApiBase is not exported
 *   FAKE_NULL_BASE       OrtGetApiBase returns null
 *   FAKE_NO_VERSION      the version-string entry is null
 *   FAKE_WITH_DML        exports the DirectML provider entry
 * Statuses are real objects: GetErrorMessage reads them and ReleaseStatus
 * frees and counts them (fake_released_statuses). */
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#ifndef FAKE_MAX_VERSION
#define FAKE_MAX_VERSION 24
#endif
#ifndef FAKE_NULL_SLOT
#define FAKE_NULL_SLOT -1
#endif

#define SLOT_COUNT 128

typedef struct FakeStatus {
  char message[256];
} FakeStatus;

int fake_released_statuses = 0;

static void* fake_create_status(int code, const char* message) {
  FakeStatus* s = (FakeStatus*)calloc(1, sizeof(FakeStatus));
  (void)code;
  strncpy(s->message, message ? message : "", sizeof(s->message) - 1);
  return s;
}

static const char* fake_error_message(const void* status) { return ((const FakeStatus*)status)->message; }

static void fake_release_status(void* status) {
  free(status);
  ++fake_released_statuses;
}

static void* fake_unused(void) { return NULL; }

typedef void (*Slot)(void);
static Slot table[SLOT_COUNT];

static const void* fake_get_api(uint32_t version) {
  int i;
  if (version < 1 || version > FAKE_MAX_VERSION) return NULL;
  for (i = 0; i < SLOT_COUNT; ++i) table[i] = (Slot)fake_unused;
  table[0] = (Slot)fake_create_status;
  table[2] = (Slot)fake_error_message;
  table[93] = (Slot)fake_release_status;
  if (FAKE_NULL_SLOT >= 0) table[FAKE_NULL_SLOT] = NULL;
  return table;
}

static const char* fake_version(void) { return "0.0.fake"; }

typedef struct FakeApiBase {
  const void* (*GetApi)(uint32_t);
  const char* (*GetVersionString)(void);
} FakeApiBase;

#ifdef FAKE_NO_VERSION
static const FakeApiBase base = {fake_get_api, NULL};
#else
static const FakeApiBase base = {fake_get_api, fake_version};
#endif

#ifndef FAKE_NO_ENTRY
const FakeApiBase* OrtGetApiBase(void) {
#ifdef FAKE_NULL_BASE
  return NULL;
#else
  return &base;
#endif
}
#endif

#ifdef FAKE_WITH_DML
/* Device 0 succeeds, device 1 fails with a message, any other with an empty one. */
void* OrtSessionOptionsAppendExecutionProvider_DML(void* options, int device) {
  (void)options;
  if (device == 0) return NULL;
  return fake_create_status(1, device == 1 ? "adapter lost" : "");
}
#endif
