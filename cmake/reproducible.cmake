# The same sources give the same program files, byte for byte, whatever
# folder they are built in and whenever: tests/release/reproducible.sh
# checks it for the linux, win32 and win64 presets.

# No absolute path of the source or build folder reaches the objects: not
# in __FILE__, not in the debugging information. Both folders become ".";
# GCC tries the last map given first, so a build folder inside the source
# folder (the presets' build/<name>) is matched as the build folder. A
# debugger started in the source folder finds the sources as ./src/...
add_compile_options(
  "-ffile-prefix-map=${CMAKE_SOURCE_DIR}=."
  "-ffile-prefix-map=${CMAKE_BINARY_DIR}=.")

if(WIN32)
  # The PE header's time stamp is 0, not the time of the link; the header's
  # checksum, computed over the file, is then fixed too.
  add_link_options(-Wl,--no-insert-timestamp)
else()
  # A build ID made from the linked contents (what the separate debugging
  # file is named after on install), asked for whatever the compiler's
  # default.
  add_link_options(-Wl,--build-id=sha1)
endif()

# Static libraries with every member's time, owner and mode zeroed ('D'),
# whatever the distribution's ar defaults to.
foreach(language C CXX)
  set(CMAKE_${language}_ARCHIVE_CREATE "<CMAKE_AR> qcD <TARGET> <LINK_FLAGS> <OBJECTS>")
  set(CMAKE_${language}_ARCHIVE_APPEND "<CMAKE_AR> qD <TARGET> <LINK_FLAGS> <OBJECTS>")
  set(CMAKE_${language}_ARCHIVE_FINISH "<CMAKE_RANLIB> -D <TARGET>")
endforeach()
