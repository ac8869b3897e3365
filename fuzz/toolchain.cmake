# Flags for the libFuzzer build (TARVO_BUILD_FUZZERS), included from the top
# CMakeLists so the libraries the fuzzers link are instrumented too.
#
# The fuzzers need clang: libFuzzer is part of its runtime. Debian 12 has
# clang 14 and 16. libstdc++ 12 offers std::expected only when
# __cpp_concepts >= 202002; clang 16 implements what <expected> uses
# (conditionally trivial constructors and destructors) yet still reports 201907, while
# clang 14 lacks that feature and fails on <expected> whatever it reports.
# So the build uses clang 16 and, with libstdc++ (not on macOS), states the
# concepts level it supports.
# Apple's clang has no libFuzzer (its id is AppleClang): on macOS the fuzzers
# need LLVM's own clang, as Homebrew's llvm has it, with its libc++.
if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang" OR CMAKE_CXX_COMPILER_VERSION VERSION_LESS 16)
  message(FATAL_ERROR "TARVO_BUILD_FUZZERS needs LLVM's clang 16 or later "
                      "(CXX=clang++-16; on macOS $(brew --prefix llvm)/bin/clang++)")
endif()
if(NOT APPLE)
  add_compile_options($<$<COMPILE_LANGUAGE:CXX>:-U__cpp_concepts>
                      $<$<COMPILE_LANGUAGE:CXX>:-D__cpp_concepts=202002L>)
endif()
add_compile_options(
    $<$<COMPILE_LANGUAGE:C,CXX>:-fsanitize=fuzzer-no-link,address,undefined>
    $<$<COMPILE_LANGUAGE:C,CXX>:-fno-sanitize-recover=all>
    -fno-omit-frame-pointer
    # Warnings are the g++ build's business; clang's own must not stop fuzzing.
    -Wno-error)
add_link_options(-fsanitize=address,undefined -fno-sanitize-recover=all)
