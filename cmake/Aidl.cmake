# cerulix_aidl_ndk_library(<target> SOURCE_DIR <dir> PACKAGE <path/of/package>
#                          TYPES <type>... [VERSION <n>] [IMPORTS <dir>...]): a shared
# library of the C++ code that aidl's NDK backend generates from
# <dir>/<path/of/package>/<type>.aidl, with the generated headers (aidl/<path/of/package>/...)
# on its public include path. IMPORTS are the source folders of the packages it imports
# (their libraries are linked by the caller).
function(cerulix_aidl_ndk_library target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "SOURCE_DIR;PACKAGE;VERSION" "TYPES;IMPORTS")
  set(gen ${CMAKE_CURRENT_BINARY_DIR}/gen)
  set(aidl_sources)
  foreach(type ${arg_TYPES})
    list(APPEND aidl_sources ${arg_SOURCE_DIR}/${arg_PACKAGE}/${type}.aidl)
  endforeach()
  set(version_flag)
  if(arg_VERSION)
    set(version_flag --version=${arg_VERSION})
  endif()
  set(import_flags)
  foreach(dir ${arg_IMPORTS})
    list(APPEND import_flags -I ${dir})
  endforeach()
  set(generated)
  foreach(type ${arg_TYPES})
    # Interfaces drop their leading I in the Bp/Bn names.
    string(REGEX REPLACE "^I([A-Z])" "\\1" stem ${type})
    set(cpp ${gen}/${arg_PACKAGE}/${type}.cpp)
    set(hdr ${gen}/include/aidl/${arg_PACKAGE})
    add_custom_command(
      OUTPUT ${cpp} ${hdr}/${type}.h ${hdr}/Bp${stem}.h ${hdr}/Bn${stem}.h
      COMMAND ${AIDL_EXECUTABLE} --lang=ndk --structured ${version_flag}
              -I ${arg_SOURCE_DIR} ${import_flags} -o ${gen} -h ${gen}/include
              ${arg_SOURCE_DIR}/${arg_PACKAGE}/${type}.aidl
      DEPENDS ${aidl_sources}
      COMMENT "aidl ${type}.aidl"
      VERBATIM)
    list(APPEND generated ${cpp})
  endforeach()
  add_library(${target} SHARED ${generated})
  target_include_directories(${target} PUBLIC $<BUILD_INTERFACE:${gen}/include>)
  target_link_libraries(${target} PUBLIC binder_ndk)
endfunction()
