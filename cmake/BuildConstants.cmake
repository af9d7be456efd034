# Checks of the build constants that the program embeds (core/build_config.h.in)
# and that the release signer shares. A bad value would build a program that
# refuses every release, or one that does not compile, so configure stops.
#
# Included by the top-level CMakeLists.txt. Run as a script, it checks the
# values given with -D:
#   cmake -DVORNELL_VERSION=... -DVORNELL_UPDATE_BASE_URL=... -DVORNELL_UPDATE_PUBLIC_KEY=...
#         -DVORNELL_CA_BUNDLE=... -DVORNELL_DASHBOARD_PORT=... -P BuildConstants.cmake
#
# The signer checks a base URL given to it with the same rule, written once
# in C++ (vornell-app/src/core/update_base_url.h); keep the two alike.

# The program's own reading of a version text: three runs of decimal digits
# joined by dots, each at most 4294967295 (leading zeros allowed).
function(vornell_is_canonical_version text result_var)
  set(${result_var} FALSE PARENT_SCOPE)
  if(NOT text MATCHES "^([0-9]+)\\.([0-9]+)\\.([0-9]+)$")
    return()
  endif()
  foreach(part "${CMAKE_MATCH_1}" "${CMAKE_MATCH_2}" "${CMAKE_MATCH_3}")
    string(REGEX REPLACE "^0+([0-9])" "\\1" part "${part}")
    string(LENGTH "${part}" digits)
    if(digits GREATER 10 OR (digits EQUAL 10 AND part STRGREATER "4294967295"))
      return()
    endif()
  endforeach()
  set(${result_var} TRUE PARENT_SCOPE)
endfunction()

function(vornell_check_build_constants)
  string(LENGTH "${VORNELL_UPDATE_PUBLIC_KEY}" key_length)
  if(NOT VORNELL_UPDATE_PUBLIC_KEY MATCHES "^[0-9a-fA-F]+$" OR NOT key_length EQUAL 64)
    message(FATAL_ERROR "VORNELL_UPDATE_PUBLIC_KEY must be 64 hexadecimal digits (the update-signing "
      "Ed25519 public key, as vornell-sign --print-public-key shows it), not \"${VORNELL_UPDATE_PUBLIC_KEY}\"")
  endif()

  vornell_is_canonical_version("${VORNELL_VERSION}" canonical)
  if(NOT canonical)
    message(FATAL_ERROR "VORNELL_VERSION must be a canonical version: three numbers of at most 4294967295 "
      "joined by dots, such as 0.1.3, with no 'v', blanks or suffix; not \"${VORNELL_VERSION}\"")
  endif()

  # The URL also stands in a C++ string literal: no blanks, quotes or backslashes.
  if(NOT VORNELL_UPDATE_BASE_URL MATCHES "^https://[^/]+/(.*/)?$" OR VORNELL_UPDATE_BASE_URL MATCHES "[^!-~]"
     OR VORNELL_UPDATE_BASE_URL MATCHES "[\"\\\\]")
    message(FATAL_ERROR "VORNELL_UPDATE_BASE_URL must be an https:// URL ending in a slash, with a host and "
      "no blanks, quotes or backslashes, such as https://updates.example.com/drops/vornell/; "
      "not \"${VORNELL_UPDATE_BASE_URL}\"")
  endif()

  # The bundle replaces the built-in roots: a file without a certificate
  # builds a program that trusts no host at all.
  set(bundle_has_certificate FALSE)
  if(NOT VORNELL_CA_BUNDLE STREQUAL "" AND EXISTS "${VORNELL_CA_BUNDLE}" AND NOT IS_DIRECTORY "${VORNELL_CA_BUNDLE}")
    file(STRINGS "${VORNELL_CA_BUNDLE}" certificate_lines REGEX "^-----BEGIN CERTIFICATE-----" LIMIT_COUNT 1)
    if(certificate_lines)
      set(bundle_has_certificate TRUE)
    endif()
  endif()
  if(NOT bundle_has_certificate)
    message(FATAL_ERROR "VORNELL_CA_BUNDLE must be a PEM file holding the certificates of the roots the program "
      "trusts (-----BEGIN CERTIFICATE----- blocks), such as /etc/ssl/certs/ca-certificates.crt; "
      "\"${VORNELL_CA_BUNDLE}\" is missing, a folder, or holds no certificate")
  endif()

  # The port stands in C++ as a number literal of 16 bits: a leading zero
  # would read as octal, and a larger number would wrap.
  string(LENGTH "${VORNELL_DASHBOARD_PORT}" port_digits)
  if(NOT VORNELL_DASHBOARD_PORT MATCHES "^[1-9][0-9]*$" OR port_digits GREATER 5
     OR (port_digits EQUAL 5 AND VORNELL_DASHBOARD_PORT STRGREATER "65535"))
    message(FATAL_ERROR "VORNELL_DASHBOARD_PORT must be a port number from 1 to 65535, in decimal digits "
      "without a leading zero; not \"${VORNELL_DASHBOARD_PORT}\"")
  endif()
endfunction()

if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  vornell_check_build_constants()
endif()
