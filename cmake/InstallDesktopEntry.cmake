# Run by `cmake --install`: the desktop entry for the install root's launcher,
# and the icon it names.
#
# A Wayland desktop finds a window's icon through the entry named after the
# window's app id ("Vornell", the program name); an X11 desktop through
# StartupWMClass. Both must match what the program sets. The two files go
# under <root>/share, and, when the install runs with VORNELL_DESKTOP_FOR_USER=1
# in its environment, also under the user's $XDG_DATA_HOME (~/.local/share),
# where the desktop finds them without further set-up.

# The entry is read from anywhere, so it names the launcher by an absolute
# path; a relative prefix is taken from the folder the install runs in, as the
# install takes it.
get_filename_component(root "${CMAKE_INSTALL_PREFIX}" ABSOLUTE)
# Exec takes the program in double quotes, inside which \ " ` $ are escaped
# with a backslash; the entry's own string escaping then doubles every
# backslash, and a literal % is written %%.
string(REGEX REPLACE "([\\\\\"`$])" "\\\\\\1" exec_path "${root}/vornell")
string(REPLACE "\\" "\\\\" exec_path "${exec_path}")
string(REPLACE "%" "%%" exec_path "${exec_path}")
set(VORNELL_DESKTOP_EXEC "\"${exec_path}\"")
configure_file("${vornell_desktop_template}" "${vornell_desktop_work}/Vornell.desktop" @ONLY)

set(data_homes "$ENV{DESTDIR}${root}/share")
if("$ENV{VORNELL_DESKTOP_FOR_USER}" STREQUAL "1")
  if("$ENV{XDG_DATA_HOME}" MATCHES "^/")
    list(APPEND data_homes "$ENV{XDG_DATA_HOME}")
  else()
    list(APPEND data_homes "$ENV{HOME}/.local/share")
  endif()
endif()
foreach(data_home IN LISTS data_homes)
  file(INSTALL "${vornell_desktop_work}/Vornell.desktop" DESTINATION "${data_home}/applications")
  file(INSTALL "${vornell_desktop_icon}" DESTINATION "${data_home}/icons/hicolor/256x256/apps" RENAME vornell.png)
endforeach()
