# How everything is linked. A program records only the shared libraries it
# uses (--as-needed): the app library carries GTK and WebKit for the desktop
# window, and every program without a window then starts without loading
# them. mold links when it is installed (scripts/setup installs it); set
# VORN_LINKER to choose another (bfd, gold, lld) or none.
include(CheckLinkerFlag)

add_link_options(LINKER:--as-needed)

set(VORN_LINKER "" CACHE STRING "The linker to use (-fuse-ld=...): mold when empty and found")
if(NOT VORN_LINKER)
  check_linker_flag(CXX "-fuse-ld=mold" VORN_HAVE_MOLD)
  if(VORN_HAVE_MOLD)
    set(VORN_LINKER mold)
  endif()
endif()
if(VORN_LINKER AND NOT VORN_LINKER STREQUAL "none")
  add_link_options(-fuse-ld=${VORN_LINKER})
endif()
