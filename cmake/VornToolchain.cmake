# How everything is linked. A program records only the shared libraries it
# uses (--as-needed): the app library carries GTK and WebKit for the desktop
# window, and every program without a window then starts without loading
# them. lld links when it is installed (scripts/setup installs it; a large
# suite links in a fifth of GNU ld's time); set VORN_LINKER to choose
# another (bfd, gold) or none. Not mold 1.10: it takes every member of the
# static libraries into a program, a test program ten times its size.
include(CheckLinkerFlag)

add_link_options(LINKER:--as-needed)

set(VORN_LINKER "" CACHE STRING "The linker to use (-fuse-ld=...): lld when empty and found")
if(NOT VORN_LINKER)
  check_linker_flag(CXX "-fuse-ld=lld" VORN_HAVE_LLD)
  if(VORN_HAVE_LLD)
    set(VORN_LINKER lld)
  endif()
endif()
if(VORN_LINKER AND NOT VORN_LINKER STREQUAL "none")
  add_link_options(-fuse-ld=${VORN_LINKER})
endif()
