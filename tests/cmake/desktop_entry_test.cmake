# The install rule's desktop entry, script by script: the launcher's path
# made absolute, quoted and escaped as desktop entries want it, whatever the
# install root is called and however the prefix was given, an entry that the
# desktop's own validator takes, and the user's data folder written only on
# request.
#   cmake -DSOURCE_DIR=... -DSCRATCH_DIR=... -P desktop_entry_test.cmake
cmake_minimum_required(VERSION 3.20)
include("${CMAKE_CURRENT_LIST_DIR}/scratch_folder.cmake")

find_program(desktop_file_validate desktop-file-validate)
find_program(desktop_file_install desktop-file-install)
if(NOT desktop_file_validate OR NOT desktop_file_install)
  message(FATAL_ERROR "desktop-file-validate and desktop-file-install are needed (package desktop-file-utils)")
endif()
make_scratch_folder(scratch "${SCRATCH_DIR}" desktop-entry-test)

function(expect what actual expected)
  if(NOT actual STREQUAL expected)
    message(SEND_ERROR "${what}: got [${actual}], expected [${expected}]")
  endif()
endfunction()

# Each case: the prefix given to the install, run from <scratch>/<case>/cwd;
# the Exec line expected (<scratch> stands for the scratch folder); and
# whether the user's data folder is asked for.
set(cases plain spaces shell quotes relative dotted)
set(plain_prefix [==[<scratch>/plain/root]==])
set(plain_exec [==[Exec="<scratch>/plain/root/vornell"]==])
set(plain_for_user 0)
set(spaces_prefix [==[<scratch>/spaces/my apps/100%]==])
set(spaces_exec [==[Exec="<scratch>/spaces/my apps/100%%/vornell"]==])
set(spaces_for_user 1)
set(shell_prefix [==[<scratch>/shell/$HOME`x`]==])
set(shell_exec [==[Exec="<scratch>/shell/\\$HOME\\`x\\`/vornell"]==])
set(shell_for_user 1)
# (CMake itself takes a backslash in a path for a separator.)
set(quotes_prefix [==[<scratch>/quotes/a"b]==])
set(quotes_exec [==[Exec="<scratch>/quotes/a\\"b/vornell"]==])
set(quotes_for_user 0)
# A relative prefix names a root below the folder the install ran in.
set(relative_prefix [==[my root]==])
set(relative_exec [==[Exec="<scratch>/relative/cwd/my root/vornell"]==])
set(relative_for_user 1)
set(dotted_prefix [==[./a/../root]==])
set(dotted_exec [==[Exec="<scratch>/dotted/cwd/root/vornell"]==])
set(dotted_for_user 0)

foreach(name IN LISTS cases)
  string(REPLACE "<scratch>" "${scratch}" prefix "${${name}_prefix}")
  string(REPLACE "<scratch>" "${scratch}" expected_exec "${${name}_exec}")
  set(for_user "${${name}_for_user}")
  set(cwd "${scratch}/${name}/cwd")
  set(data_home "${scratch}/${name}/data-home")
  file(MAKE_DIRECTORY "${cwd}")
  # Run as the install runs it: a script of its own, in the install's folder.
  execute_process(
    COMMAND ${CMAKE_COMMAND} -E env DESTDIR= VORNELL_DESKTOP_FOR_USER=${for_user} XDG_DATA_HOME=${data_home}
            ${CMAKE_COMMAND} "-DCMAKE_INSTALL_PREFIX=${prefix}"
            "-Dvornell_desktop_template=${SOURCE_DIR}/vornell-app/Vornell.desktop.in"
            "-Dvornell_desktop_icon=${SOURCE_DIR}/vornell-app/ui/icon.png"
            "-Dvornell_desktop_work=${scratch}/${name}/work"
            -P "${SOURCE_DIR}/cmake/InstallDesktopEntry.cmake"
    WORKING_DIRECTORY "${cwd}" RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
  if(NOT result EQUAL 0)
    message(SEND_ERROR "${name}: the install rule failed: ${output}")
    continue()
  endif()

  if(IS_ABSOLUTE "${prefix}")
    set(root "${prefix}")
  else()
    get_filename_component(root "${prefix}" ABSOLUTE BASE_DIR "${cwd}")
  endif()
  set(installed "${root}/share/applications/Vornell.desktop")
  if(NOT EXISTS "${installed}")
    message(SEND_ERROR "${name}: no ${installed}")
    continue()
  endif()
  file(STRINGS "${installed}" exec_lines REGEX "^Exec=")
  expect("${name}: Exec" "${exec_lines}" "${expected_exec}")
  file(STRINGS "${installed}" class_lines REGEX "^StartupWMClass=")
  expect("${name}: StartupWMClass" "${class_lines}" "StartupWMClass=Vornell")
  if(NOT EXISTS "${root}/share/icons/hicolor/256x256/apps/vornell.png")
    message(SEND_ERROR "${name}: no icon under the root")
  endif()

  execute_process(COMMAND "${desktop_file_validate}" "${installed}"
    RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
  if(NOT result EQUAL 0 OR NOT output STREQUAL "")
    message(SEND_ERROR "${name}: desktop-file-validate refuses the entry: ${output}")
  endif()
  execute_process(COMMAND "${desktop_file_install}" --dir "${scratch}/${name}/desktop-file-install" "${installed}"
    RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
  if(NOT result EQUAL 0 OR NOT EXISTS "${scratch}/${name}/desktop-file-install/Vornell.desktop")
    message(SEND_ERROR "${name}: desktop-file-install refuses the entry: ${output}")
  endif()

  set(user_entry "${data_home}/applications/Vornell.desktop")
  set(user_icon "${data_home}/icons/hicolor/256x256/apps/vornell.png")
  if(for_user)
    if(NOT EXISTS "${user_entry}" OR NOT EXISTS "${user_icon}")
      message(SEND_ERROR "${name}: the entry or the icon is missing under XDG_DATA_HOME")
    else()
      file(STRINGS "${user_entry}" user_exec_lines REGEX "^Exec=")
      expect("${name}: Exec under XDG_DATA_HOME" "${user_exec_lines}" "${expected_exec}")
    endif()
  elseif(EXISTS "${data_home}")
    message(SEND_ERROR "${name}: the user's data folder was written without being asked for")
  endif()
endforeach()
file(REMOVE_RECURSE "${scratch}")
