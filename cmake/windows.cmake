# Windows builds: the system libraries the platform layer calls, and the
# runtime DLLs every program needs copied beside the programs, so they run
# from the build folder (under Wine too) and from the zip.
target_link_libraries(halvorn_platform PUBLIC shell32)

if(MINGW)
  # The GCC runtime DLLs of the compiler in use.
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=libstdc++-6.dll
    OUTPUT_VARIABLE _stdcxx OUTPUT_STRIP_TRAILING_WHITESPACE)
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=libgcc_s_seh-1.dll
    OUTPUT_VARIABLE _libgcc OUTPUT_STRIP_TRAILING_WHITESPACE)
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=libwinpthread-1.dll
    OUTPUT_VARIABLE _pthread OUTPUT_STRIP_TRAILING_WHITESPACE)
  set(HALVORN_RUNTIME_DLLS ${_stdcxx} ${_libgcc})
  if(NOT IS_ABSOLUTE "${_pthread}")
    find_file(HALVORN_WINPTHREAD_DLL libwinpthread-1.dll PATHS /usr/${HALVORN_WIN_TRIPLE}/lib
      NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH)
  endif()
  if(IS_ABSOLUTE "${_pthread}")
    list(APPEND HALVORN_RUNTIME_DLLS ${_pthread})
  else()
    list(APPEND HALVORN_RUNTIME_DLLS ${HALVORN_WINPTHREAD_DLL})
  endif()
endif()
# oneTBB is the one library linked as a DLL.
get_target_property(_tbb_dll TBB::tbb IMPORTED_LOCATION_RELEASE)
if(NOT _tbb_dll)
  get_target_property(_tbb_dll TBB::tbb IMPORTED_LOCATION)
endif()
list(APPEND HALVORN_RUNTIME_DLLS ${_tbb_dll})
foreach(dll ${HALVORN_RUNTIME_DLLS})
  if(EXISTS ${dll})
    file(COPY ${dll} DESTINATION ${CMAKE_BINARY_DIR}/bin)
  else()
    message(WARNING "runtime DLL not found: ${dll}")
  endif()
endforeach()

# Every program carries a manifest that makes UTF-8 its code page: the C
# runtime's and the libraries' narrow file functions (fopen in LibRaw and
# Exiv2, stat, opendir) then take halvorn's UTF-8 paths as they are.
set(_manifest_rc ${CMAKE_BINARY_DIR}/halvorn-manifest.rc)
set(_manifest_obj ${CMAKE_BINARY_DIR}/halvorn-manifest.o)
file(WRITE ${_manifest_rc}
  "#include <winuser.h>\n1 RT_MANIFEST \"${CMAKE_SOURCE_DIR}/cmake/halvorn.manifest\"\n")
execute_process(COMMAND ${CMAKE_RC_COMPILER} ${_manifest_rc} -O coff -o ${_manifest_obj}
  RESULT_VARIABLE _rc_result)
if(NOT _rc_result EQUAL 0)
  message(FATAL_ERROR "windres could not compile the manifest")
endif()
string(REPLACE "<OBJECTS>" "<OBJECTS> ${_manifest_obj}" CMAKE_CXX_LINK_EXECUTABLE
  "${CMAKE_CXX_LINK_EXECUTABLE}")
