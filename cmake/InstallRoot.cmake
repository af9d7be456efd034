# `cmake --install <build> --prefix <root>` lays out a versioned install root:
#
#   <root>/vornell                          the version launcher
#   <root>/current.txt                      "app-<version>" and a line feed
#   <root>/app-<version>/vornell-app        this build's program
#   <root>/app-<version>/runtime.txt        the runtime id and a line feed
#   <root>/app-<version>/app/               the stack (VORNELL_STACK_DIR)
#   <root>/<runtime id>/bin/python3         the runtime: a virtual environment of
#                                           VORNELL_RUNTIME_PYTHON with copied
#                                           programs, made once per id
#   <root>/share/applications/Vornell.desktop, share/icons/hicolor/256x256/apps/vornell.png
#                                           the desktop entry and its icon
#
# Installing a second version into the same root adds its app folder and makes
# it current, as an update would; the runtime folder of an id already there is
# left as it is.

set(VORNELL_STACK_DIR "${PROJECT_SOURCE_DIR}/vornell-app/demo-stack" CACHE PATH
  "The Python stack installed as app-<version>/app (holds stack.py and nav_web.py)")
find_program(VORNELL_RUNTIME_PYTHON NAMES python3 PATHS /usr/bin NO_DEFAULT_PATH)
find_program(VORNELL_RUNTIME_PYTHON NAMES python3)
set(VORNELL_RUNTIME_PYTHON "${VORNELL_RUNTIME_PYTHON}" CACHE FILEPATH
  "The interpreter whose virtual environment the install rule lays out as the runtime")

set(VORNELL_RUNTIME_ID "" CACHE STRING
  "Runtime id of the install rule's runtime folder: runtime- and 12 lowercase hex digits; empty: derived from VORNELL_RUNTIME_PYTHON")
if(VORNELL_RUNTIME_ID)
  set(runtime_id "${VORNELL_RUNTIME_ID}")
else()
  # One id per interpreter build, worked out at every configure: the same
  # Python gives the same id, so versions built against it share one runtime
  # folder, and another Python gives another id.
  execute_process(COMMAND "${VORNELL_RUNTIME_PYTHON}" -c "import sys; print(sys.version)"
    OUTPUT_VARIABLE runtime_python_version OUTPUT_STRIP_TRAILING_WHITESPACE
    RESULT_VARIABLE runtime_python_rc)
  if(NOT runtime_python_rc EQUAL 0)
    message(FATAL_ERROR "VORNELL_RUNTIME_PYTHON (${VORNELL_RUNTIME_PYTHON}) does not run: set it to a python3")
  endif()
  string(SHA256 runtime_digest "${runtime_python_version}")
  string(SUBSTRING "${runtime_digest}" 0 12 runtime_digest)
  set(runtime_id "runtime-${runtime_digest}")
endif()
if(NOT runtime_id MATCHES "^runtime-[0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f]$")
  message(FATAL_ERROR "VORNELL_RUNTIME_ID \"${runtime_id}\" is not \"runtime-\" followed by 12 lowercase hex digits")
endif()
if(NOT EXISTS "${VORNELL_STACK_DIR}/stack.py")
  message(FATAL_ERROR "VORNELL_STACK_DIR \"${VORNELL_STACK_DIR}\" holds no stack.py")
endif()

set(app_folder "app-${VORNELL_VERSION}")
set(install_texts "${CMAKE_CURRENT_BINARY_DIR}/install-root")
file(WRITE "${install_texts}/current.txt" "${app_folder}\n")
file(WRITE "${install_texts}/runtime.txt" "${runtime_id}\n")

install(TARGETS vornell RUNTIME DESTINATION .)
install(TARGETS vornell-app RUNTIME DESTINATION "${app_folder}")
install(FILES "${install_texts}/runtime.txt" DESTINATION "${app_folder}")
install(DIRECTORY "${VORNELL_STACK_DIR}/" DESTINATION "${app_folder}/app" USE_SOURCE_PERMISSIONS
  PATTERN "__pycache__" EXCLUDE)
install(CODE "
  set(runtime \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${runtime_id}\")
  if(NOT EXISTS \"\${runtime}/bin/python3\")
    message(STATUS \"Making the runtime: \${runtime}\")
    execute_process(COMMAND \"${VORNELL_RUNTIME_PYTHON}\" -m venv --copies --without-pip \"\${runtime}\"
      RESULT_VARIABLE venv_rc)
    if(NOT venv_rc EQUAL 0)
      message(FATAL_ERROR \"could not make the runtime \${runtime} with ${VORNELL_RUNTIME_PYTHON} -m venv\")
    endif()
  endif()")

# The desktop entry and its icon (see cmake/InstallDesktopEntry.cmake).
install(CODE "
  set(vornell_desktop_template \"${PROJECT_SOURCE_DIR}/vornell-app/Vornell.desktop.in\")
  set(vornell_desktop_icon \"${PROJECT_SOURCE_DIR}/vornell-app/ui/icon.png\")
  set(vornell_desktop_work \"${CMAKE_CURRENT_BINARY_DIR}/install-root\")")
install(SCRIPT "${PROJECT_SOURCE_DIR}/cmake/InstallDesktopEntry.cmake")
# Last, so a root never names a version whose files are not all there.
install(FILES "${install_texts}/current.txt" DESTINATION .)
