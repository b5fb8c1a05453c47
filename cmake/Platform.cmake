# Debian's packages of the Android platform libraries: headers under
# /usr/include/android, libraries under /usr/lib/<arch>/android.
set(_android_libdir /usr/lib/${CMAKE_LIBRARY_ARCHITECTURE}/android)
find_path(ANDROID_PLATFORM_INCLUDE_DIR android-base/logging.h PATHS /usr/include/android NO_DEFAULT_PATH REQUIRED)
foreach(_lib base cutils log)
  find_library(ANDROID_${_lib}_LIBRARY NAMES ${_lib} PATHS ${_android_libdir} NO_DEFAULT_PATH REQUIRED)
  add_library(android::${_lib} SHARED IMPORTED GLOBAL)
  set_target_properties(android::${_lib} PROPERTIES
    IMPORTED_LOCATION ${ANDROID_${_lib}_LIBRARY}
    INTERFACE_INCLUDE_DIRECTORIES ${ANDROID_PLATFORM_INCLUDE_DIR})
endforeach()
# The platform libraries are found at run time through the rpath.
list(APPEND CMAKE_BUILD_RPATH ${_android_libdir})
list(APPEND CMAKE_INSTALL_RPATH ${_android_libdir})
set(CMAKE_INSTALL_RPATH_USE_LINK_PATH ON)

# The aidl compiler of the interface code: Debian's, or a platform build's own for its
# release (-DAIDL_EXECUTABLE=FILE).
find_program(AIDL_EXECUTABLE aidl REQUIRED
  DOC "The aidl compiler for the interface code (a platform build's own for its release)")
message(STATUS "AIDL compiler: ${AIDL_EXECUTABLE}")
