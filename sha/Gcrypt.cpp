/*
 * Runs libgcrypt's start-up once per process and keeps the outcome in a static flag.
 */
#include "sha/Gcrypt.h"

#include <gcrypt.h>

#include <mutex>
#include <stdexcept>

namespace sha {

void EnsureGcrypt() {
  static std::once_flag once;
  static bool ready = false;
  std::call_once(once, [] {
    // Returning normally uses up the once flag, so later calls throw too.
    if (!gcry_check_version(GCRYPT_VERSION)) return;
    gcry_control(GCRYCTL_DISABLE_SECMEM, 0);
    gcry_control(GCRYCTL_INITIALIZATION_FINISHED, 0);
    ready = true;
  });
  if (!ready) throw std::runtime_error(std::string("libgcrypt is older than ") + GCRYPT_VERSION);
}

}  // namespace sha
