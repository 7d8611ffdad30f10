# FENWARP_ARCH: Debian's name, which is also the container images', of the architecture that the
# build is for (the host's, or a toolchain file's CMAKE_SYSTEM_PROCESSOR): amd64 or arm64.
set(_fenwarp_arch_x86_64 amd64)
set(_fenwarp_arch_aarch64 arm64)
set(FENWARP_ARCH "${_fenwarp_arch_${CMAKE_SYSTEM_PROCESSOR}}")
if(NOT FENWARP_ARCH)
  message(FATAL_ERROR "no Debian architecture known for the processor ${CMAKE_SYSTEM_PROCESSOR}")
endif()
