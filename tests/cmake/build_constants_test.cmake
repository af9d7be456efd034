# Runs the build-constant checks of configure (MODULE, in script mode) with one
# value changed at a time, and expects each bad value refused with its message
# and each good one accepted.
cmake_minimum_required(VERSION 3.25)
include("${CMAKE_CURRENT_LIST_DIR}/scratch_folder.cmake")

make_scratch_folder(run "${SCRATCH_DIR}" build-constants)
set(scratch "${run}/files")
file(MAKE_DIRECTORY "${scratch}")
# A PEM file of one certificate, as far as configure reads it.
set(good_bundle "${scratch}/roots.pem")
file(WRITE "${good_bundle}" "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n")

set(defaults
  VORNELL_VERSION=0.1.3
  VORNELL_UPDATE_BASE_URL=https://updates.example.test/drops/vornell/
  VORNELL_UPDATE_PUBLIC_KEY=1c2611c6e09bae5ca0d91a02ba23814a16bc03c4ab6d4e12406667c0659705c0
  VORNELL_CA_BUNDLE=${good_bundle}
  VORNELL_DASHBOARD_PORT=47620)

# Runs the check with variable set to value; result and error text (white
# space runs folded to one blank, since CMake wraps long messages).
function(run_check variable value result_var text_var)
  set(args)
  foreach(pair IN LISTS defaults)
    if(NOT pair MATCHES "^${variable}=")
      list(APPEND args "-D${pair}")
    endif()
  endforeach()
  execute_process(COMMAND ${CMAKE_COMMAND} ${args} "-D${variable}=${value}" -P ${MODULE}
    RESULT_VARIABLE result ERROR_VARIABLE text OUTPUT_VARIABLE text)
  string(REGEX REPLACE "[ \t\r\n]+" " " text "${text}")
  set(${result_var} "${result}" PARENT_SCOPE)
  set(${text_var} "${text}" PARENT_SCOPE)
endfunction()

function(expect_refused variable value expected)
  run_check(${variable} "${value}" result text)
  if(result EQUAL 0)
    message(SEND_ERROR "${variable}=\"${value}\" was accepted")
  endif()
  string(FIND "${text}" "${expected}" at)
  if(at EQUAL -1)
    message(SEND_ERROR "${variable}=\"${value}\": expected \"${expected}\" in: ${text}")
  endif()
endfunction()

function(expect_accepted variable value)
  run_check(${variable} "${value}" result text)
  if(NOT result EQUAL 0)
    message(SEND_ERROR "${variable}=\"${value}\" was refused: ${text}")
  endif()
endfunction()

set(key_message "VORNELL_UPDATE_PUBLIC_KEY must be 64 hexadecimal digits")
set(good_key 1c2611c6e09bae5ca0d91a02ba23814a16bc03c4ab6d4e12406667c0659705c0)
string(SUBSTRING "${good_key}" 0 63 short_key)
foreach(bad "" "${short_key}" "${good_key}0" "${short_key}g" " ${short_key}" "0x${short_key}" " ${good_key}")
  expect_refused(VORNELL_UPDATE_PUBLIC_KEY "${bad}" "${key_message}")
endforeach()
string(TOUPPER "${good_key}" capital_key)
expect_accepted(VORNELL_UPDATE_PUBLIC_KEY "${capital_key}")

set(version_message "VORNELL_VERSION must be a canonical version")
foreach(bad "" "1.2" "1.2.3.4" "v0.1.3" "0.1.3-rc1" "0.1.3+build" " 0.1.3" "0.1.3." ".1.3" "1..3" "+1.2.3"
            "1.2.4294967296" "1.2.99999999999")
  expect_refused(VORNELL_VERSION "${bad}" "${version_message}")
endforeach()
foreach(good "0.0.0" "0.1.3" "10.20.30" "01.002.3" "4294967295.0.0")
  expect_accepted(VORNELL_VERSION "${good}")
endforeach()

set(url_message "VORNELL_UPDATE_BASE_URL must be an https:// URL ending in a slash")
foreach(bad "" "http://updates.example.test/drops/vornell/" "https://updates.example.test/drops/vornell"
            "https:///drops/vornell/" "HTTPS://updates.example.test/" "updates.example.test/drops/vornell/"
            "https://updates.example.test/drops vornell/" "https://updates.example.test/\\\"x/")
  expect_refused(VORNELL_UPDATE_BASE_URL "${bad}" "${url_message}")
endforeach()
foreach(good "https://updates.example.test/drops/vornell/" "https://127.0.0.1:8443/drops/vornell/"
             "https://updates.example.test/")
  expect_accepted(VORNELL_UPDATE_BASE_URL "${good}")
endforeach()

set(bundle_message "VORNELL_CA_BUNDLE must be a PEM file holding the certificates")
file(WRITE "${scratch}/empty.pem" "")
file(WRITE "${scratch}/key.pem" "-----BEGIN PRIVATE KEY-----\nMC4C\n-----END PRIVATE KEY-----\n")
foreach(bad "" "${scratch}/missing.pem" "${scratch}" "${scratch}/empty.pem" "${scratch}/key.pem")
  expect_refused(VORNELL_CA_BUNDLE "${bad}" "${bundle_message}")
endforeach()
expect_accepted(VORNELL_CA_BUNDLE "${good_bundle}")

set(port_message "VORNELL_DASHBOARD_PORT must be a port number from 1 to 65535")
foreach(bad "" "0" "99999" "65536" "047620" "-1" "+80" " 80" "0x50" "port" "4294967376")
  expect_refused(VORNELL_DASHBOARD_PORT "${bad}" "${port_message}")
endforeach()
foreach(good "1" "80" "47620" "65535")
  expect_accepted(VORNELL_DASHBOARD_PORT "${good}")
endforeach()

# The project's own configure runs the same checks before it looks for any
# package: one bad value stops it with the message.
if(DEFINED SOURCE_DIR)
  set(configure_scratch "${run}/configure")
  file(REMOVE_RECURSE "${scratch}")
  foreach(case "VORNELL_UPDATE_PUBLIC_KEY=not-hex|${key_message}"
               "VORNELL_CA_BUNDLE=${scratch}/missing.pem|${bundle_message}"
               "VORNELL_DASHBOARD_PORT=99999|${port_message}")
    string(REPLACE "|" ";" case "${case}")
    list(GET case 0 setting)
    list(GET case 1 expected)
    file(REMOVE_RECURSE "${configure_scratch}")
    execute_process(COMMAND ${CMAKE_COMMAND} -S "${SOURCE_DIR}" -B "${configure_scratch}" "-D${setting}"
      RESULT_VARIABLE result ERROR_VARIABLE text OUTPUT_VARIABLE text)
    file(REMOVE_RECURSE "${configure_scratch}")
    string(REGEX REPLACE "[ \t\r\n]+" " " text "${text}")
    string(FIND "${text}" "${expected}" at)
    if(result EQUAL 0 OR at EQUAL -1)
      message(SEND_ERROR "configure with ${setting}: ${text}")
    endif()
  endforeach()
endif()
file(REMOVE_RECURSE "${run}")
