/* A wrapper around the real ONNX Runtime library that pretends to have the
 * DirectML provider, so that the GPU-only paths of the model runner and the
 * detector run on real CPU sessions. Built by the tests into a scratch
 * program folder as libonnxruntime.so.1. Controlled by the environment:
 *   CRN_SHIM_REAL_ORT             path of the real runtime library (required)
 *   CRN_SHIM_NO_MEM_ARENA         the function table lacks DisableCpuMemArena
 *   CRN_SHIM_DML_APPEND_ERROR     the DirectML export fails with this text
 *   CRN_SHIM_DML_CREATE_ERROR     creating a session on DirectML options fails with this text
 *   CRN_SHIM_CPU_CREATE_ERROR     creating a session on other options fails with this text
 *   CRN_SHIM_DML_RUN_ERROR        runs on "DirectML" sessions fail with this text ...
 *   CRN_SHIM_DML_RUN_FAIL_AFTER   ... once this many of them have succeeded (default 0)
 * Sessions made from options that got the DirectML provider are remembered
 * as DirectML sessions; they run on the CPU like any other. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#define SLOTS 101
#define TRACKED 64

typedef void* Status;
typedef Status (*CreateStatusFn)(int, const char*);
typedef Status (*CreateSessionFn)(const void*, const char*, const void*, void**);
typedef Status (*RunFn)(void*, const void*, const char* const*, const void* const*, size_t, const char* const*, size_t,
                        void**);
typedef void (*ReleaseFn)(void*);

typedef struct ApiBase {
  const void* (*GetApi)(uint32_t);
  const char* (*GetVersionString)(void);
} ApiBase;

static const ApiBase* real_base;
static void* table[SLOTS];
static const void* real_table;
static void* dml_options[TRACKED];
static void* dml_sessions[TRACKED];
static long dml_runs;

static void remember(void** set, void* p) {
  int i;
  for (i = 0; i < TRACKED; ++i) {
    if (!set[i]) {
      set[i] = p;
      return;
    }
  }
}

static int forget(void** set, const void* p) {
  int i;
  for (i = 0; i < TRACKED; ++i) {
    if (p && set[i] == p) {
      set[i] = NULL;
      return 1;
    }
  }
  return 0;
}

static int contains(void** set, const void* p) {
  int i;
  for (i = 0; i < TRACKED; ++i) {
    if (p && set[i] == p) return 1;
  }
  return 0;
}

static Status error_status(const char* text) { return ((CreateStatusFn)((void* const*)real_table)[0])(1, text); }

static Status shim_create_session(const void* env, const char* path, const void* options, void** out) {
  int dml = contains(dml_options, options);
  const char* failure = getenv(dml ? "CRN_SHIM_DML_CREATE_ERROR" : "CRN_SHIM_CPU_CREATE_ERROR");
  Status status;
  if (failure) {
    *out = NULL;
    return error_status(failure);
  }
  status = ((CreateSessionFn)((void* const*)real_table)[7])(env, path, options, out);
  if (!status && dml) remember(dml_sessions, *out);
  return status;
}

static Status shim_run(void* session, const void* runOptions, const char* const* inputNames,
                       const void* const* inputs, size_t inputCount, const char* const* outputNames,
                       size_t outputCount, void** outputs) {
  if (contains(dml_sessions, session)) {
    const char* failure = getenv("CRN_SHIM_DML_RUN_ERROR");
    const char* after = getenv("CRN_SHIM_DML_RUN_FAIL_AFTER");
    if (failure && dml_runs >= (after ? atol(after) : 0)) return error_status(failure);
    ++dml_runs;
  }
  return ((RunFn)((void* const*)real_table)[9])(session, runOptions, inputNames, inputs, inputCount, outputNames,
                                                outputCount, outputs);
}

static void shim_release_session(void* session) {
  forget(dml_sessions, session);
  ((ReleaseFn)((void* const*)real_table)[95])(session);
}

static void shim_release_options(void* options) {
  forget(dml_options, options);
  ((ReleaseFn)((void* const*)real_table)[100])(options);
}

static const void* shim_get_api(uint32_t version) {
  const void* real = real_base->GetApi(version);
  if (!real) return NULL;
  real_table = real;
  memcpy(table, real, sizeof(table));
  table[7] = (void*)shim_create_session;
  table[9] = (void*)shim_run;
  table[95] = (void*)shim_release_session;
  table[100] = (void*)shim_release_options;
  if (getenv("CRN_SHIM_NO_MEM_ARENA")) table[19] = NULL;
  return table;
}

static const char* shim_version(void) { return real_base->GetVersionString(); }

static ApiBase shim_base = {shim_get_api, shim_version};

const ApiBase* OrtGetApiBase(void) {
  if (!real_base) {
    const char* path = getenv("CRN_SHIM_REAL_ORT");
    void* handle = path ? dlopen(path, RTLD_NOW | RTLD_LOCAL) : NULL;
    const ApiBase* (*entry)(void) = handle ? (const ApiBase* (*)(void))dlsym(handle, "OrtGetApiBase") : NULL;
    if (!entry) {
      fprintf(stderr, "ort shim: cannot load the real runtime from %s\n", path ? path : "(unset)");
      return NULL;
    }
    real_base = entry();
  }
  return real_base ? &shim_base : NULL;
}

Status OrtSessionOptionsAppendExecutionProvider_DML(void* options, int deviceId) {
  const char* failure = getenv("CRN_SHIM_DML_APPEND_ERROR");
  (void)deviceId;
  if (failure) return error_status(failure);
  remember(dml_options, options);
  return NULL;
}
