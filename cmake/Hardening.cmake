# Toolchain hardening for a root daemon that parses network input: stack
# protector and stack-clash probes, control-flow protection where the target
# has it, fortified libc calls on optimised builds, full RELRO with immediate
# binding, a non-executable stack and position-independent executables.
# Each flag is probed, so another compiler or target still builds.
include(CheckCXXCompilerFlag)
include(CheckPIESupported)

foreach(flag -fstack-protector-strong -fstack-clash-protection -fcf-protection)
  string(MAKE_C_IDENTIFIER "TW_HAS${flag}" have)
  check_cxx_compiler_flag(${flag} ${have})
  if(${have})
    add_compile_options(${flag})
  endif()
endforeach()
add_compile_options(-Wformat -Werror=format-security)

# _FORTIFY_SOURCE needs the optimiser and is at odds with the sanitizers'
# own interceptors. -U first, so that a packager's -D_FORTIFY_SOURCE=3 in
# CXXFLAGS does not clash with ours.
if(TW_SANITIZE STREQUAL "" AND NOT TW_FUZZ)
  add_compile_options(
    "$<$<CONFIG:Release,RelWithDebInfo,MinSizeRel>:-U_FORTIFY_SOURCE;-D_FORTIFY_SOURCE=2>")
endif()

add_link_options(LINKER:-z,relro LINKER:-z,now LINKER:-z,noexecstack)

check_pie_supported(OUTPUT_VARIABLE tw_pie_output LANGUAGES C CXX)
if(CMAKE_CXX_LINK_PIE_SUPPORTED)
  set(CMAKE_POSITION_INDEPENDENT_CODE ON)
else()
  message(WARNING "PIE not supported by this toolchain: ${tw_pie_output}")
endif()
