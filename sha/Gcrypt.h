// The one place that starts libgcrypt, which supplies SHA-256 and Ed25519.
//
// EnsureGcrypt() may be called from any thread, any number of times; the first
// call initialises the library (version check, no secure-memory pool: the
// programs only verify and hash, and the publisher's secret key lives in its
// own file anyway), later calls return at once. Raises std::runtime_error when
// the library linked in is older than the headers it was built with.
#pragma once

namespace sha {

void EnsureGcrypt();

}  // namespace sha
