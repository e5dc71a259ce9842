#pragma once
// Raised when a document is readable as text but is not what it claims to be
// (a result file that is not a JSON object, an archive without its index).
// Shared by every subsystem that reads stored documents.
#include <stdexcept>
#include <string>

class EConvertError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};
