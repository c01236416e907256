# Whether the programs may be built without the studio's manifest keys.
#
# Programs without keys accept whatever manifest the distribution host (or anyone
# answering its plain-HTTP requests) serves: it can start an installer, replace
# the programs and delete or overwrite files in the game folder. So a build
# without VELMORAN_MANIFEST_KEYS stops here, unless VELMORAN_ALLOW_UNSIGNED says
# it is meant (local development, the tests, the fuzz build: ./run build passes
# it). Such programs say so in --version; the environment variable
# VELMORAN_MANIFEST_KEYS still gives them keys at run time.
option(VELMORAN_ALLOW_UNSIGNED "Allow programs without manifest keys (local development and tests only)" OFF)

string(STRIP "${VELMORAN_MANIFEST_KEYS}" _velmoran_keys)
if(_velmoran_keys STREQUAL "")
  if(NOT VELMORAN_ALLOW_UNSIGNED)
    message(FATAL_ERROR
      "No manifest keys: programs built without VELMORAN_MANIFEST_KEYS would accept any manifest, "
      "unsigned, from whoever answers their requests.\n"
      "Make a key once, on the build machine (keep the key file off the distribution server):\n"
      "  ./run build     (a development build: it makes build/bin/velmoran-publish)\n"
      "  build/bin/velmoran-publish --keygen ~/velmoran-keys/studio.key\n"
      "then build with the public key it prints:\n"
      "  ./run build -DVELMORAN_MANIFEST_KEYS=<the 64 hex digits>\n"
      "For local development and tests only: -DVELMORAN_ALLOW_UNSIGNED=ON (./run build passes it).")
  endif()
  message(STATUS "Unsigned build: the programs accept unsigned manifests (VELMORAN_ALLOW_UNSIGNED=ON, "
                 "no VELMORAN_MANIFEST_KEYS); for local development and tests only")
  set(VELMORAN_UNSIGNED_BUILD ON)
else()
  # A mistyped key would make programs that refuse every manifest, their own
  # updates included: each item must be a key (64 hex digits).
  string(REGEX REPLACE "[,; \t\r\n]+" ";" _velmoran_key_items "${_velmoran_keys}")
  foreach(_velmoran_key IN LISTS _velmoran_key_items)
    if(NOT _velmoran_key STREQUAL "" AND NOT _velmoran_key MATCHES "^[0-9A-Fa-f]+$")
      message(FATAL_ERROR "VELMORAN_MANIFEST_KEYS holds \"${_velmoran_key}\", which is not a public key "
                          "(64 hex digits, the line velmoran-publish --keygen prints)")
    endif()
    string(LENGTH "${_velmoran_key}" _velmoran_key_length)
    if(NOT _velmoran_key STREQUAL "" AND NOT _velmoran_key_length EQUAL 64)
      message(FATAL_ERROR "VELMORAN_MANIFEST_KEYS holds \"${_velmoran_key}\", which is not a public key "
                          "(64 hex digits, the line velmoran-publish --keygen prints)")
    endif()
  endforeach()
  unset(_velmoran_key_items)
  unset(_velmoran_key_length)
  set(VELMORAN_UNSIGNED_BUILD OFF)
endif()
unset(_velmoran_keys)
