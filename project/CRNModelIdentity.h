#pragma once
// Which detector model a recognition result was made with, by the model
// file's bytes (its size and sampled-block hash), not by its path: the same
// model at another path is the same model, a model replaced in place is
// another. Read once per state of the file (path, device, inode, size and
// modification time) and kept, so that asking again for an unchanged model
// costs one stat.
#include <filesystem>
#include <string>

#include "project/CRNFileIdentity.h"

// "<size>:<sample hash>" of the model file as it is now; empty when it is
// missing, unreadable or changing while read. Thread-safe.
std::string CurrentModelIdentity(const std::filesystem::path& AModel);

// The text a known identity stands as in a recognition signature.
std::string ModelIdentityText(const TCRNFileIdentity& AIdentity);

// How many model identities were read from disk rather than known already
// (for tests that check the reads are not repeated).
long ModelIdentityDiskReads();
