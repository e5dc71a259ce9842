#pragma once
// The base of the storage's own libzip sources (ArchiveFileSources,
// ParallelDeflater): libzip calls one function with a command; each source
// answers the commands it handles.
#include <zip.h>

namespace crn::zipsource {

// What every libzip source callback of the storage shares: its error record,
// the error and free commands, and the refusal of commands it does not know.
class SourceBase {
 public:
  virtual ~SourceBase() { zip_error_fini(&FError); }

  static zip_int64_t Callback(void* AState, void* AData, zip_uint64_t ALength, zip_source_cmd_t ACommand) {
    auto* self = static_cast<SourceBase*>(AState);
    switch (ACommand) {
      case ZIP_SOURCE_ERROR:
        return zip_error_to_data(&self->FError, AData, ALength);
      case ZIP_SOURCE_SUPPORTS:
        return self->FSupports;
      case ZIP_SOURCE_FREE:
        delete self;
        return 0;
      default:
        return self->Command(AData, ALength, ACommand);
    }
  }

 protected:
  explicit SourceBase(zip_int64_t ASupports) : FSupports(ASupports) { zip_error_init(&FError); }
  // Answers the commands it handles; Fail(ZIP_ER_OPNOTSUPP, 0) for others.
  virtual zip_int64_t Command(void* AData, zip_uint64_t ALength, zip_source_cmd_t ACommand) = 0;
  zip_int64_t Fail(int AZipError, int ASystemError) {
    zip_error_set(&FError, AZipError, ASystemError);
    return -1;
  }

  zip_error_t FError;

 private:
  zip_int64_t FSupports;
};

// Hands AState to libzip, which frees it with the source.
inline zip_source_t* MakeSource(SourceBase* AState, zip_error_t* AError) {
  zip_source_t* source = zip_source_function_create(&SourceBase::Callback, AState, AError);
  if (!source) delete AState;
  return source;
}

}  // namespace crn::zipsource
