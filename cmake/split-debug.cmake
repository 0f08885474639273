# Installs the Linux program the way Debian ships programs: stripped, with
# its debugging information in a file of its own named after the program's
# build ID, /usr/lib/debug/.build-id/<first two digits>/<the rest>.debug,
# where debuggers look for it; the program also names that file in its
# .gnu_debuglink section.
#
# Runs at install time (cmake --install, CPack), included by the install
# code that CMakeLists.txt generates, with these set:
#   split_program    the linked program, debugging information and all
#   split_name       the name the program is installed under
#   split_bindir     the folder it goes to, below the install prefix
#   split_folder     a scratch folder in the build folder
#   split_component  "program": the stripped program;
#                    "debug": the debugging information
#   split_objcopy, split_strip, split_readelf: the binutils to use
# Either component makes the same two files from the program, in the same
# way, so either can be installed alone.

foreach(variable split_program split_name split_bindir split_folder split_component
                 split_objcopy split_strip split_readelf)
  if(NOT ${variable})
    message(FATAL_ERROR "split-debug.cmake: ${variable} is not set")
  endif()
endforeach()

function(split_run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE status ERROR_VARIABLE errors)
  if(NOT status EQUAL 0)
    string(REPLACE ";" " " command "${ARGN}")
    message(FATAL_ERROR "${command} failed (${status}): ${errors}")
  endif()
endfunction()

execute_process(COMMAND ${split_readelf} --notes ${split_program}
  OUTPUT_VARIABLE notes RESULT_VARIABLE status)
if(NOT status EQUAL 0 OR NOT notes MATCHES "Build ID: ([0-9a-f]+)")
  message(FATAL_ERROR "${split_program} has no build ID (linked without --build-id?)")
endif()
set(build_id ${CMAKE_MATCH_1})
string(SUBSTRING ${build_id} 0 2 build_id_folder)
string(SUBSTRING ${build_id} 2 -1 build_id_rest)

file(REMOVE_RECURSE ${split_folder})
file(MAKE_DIRECTORY ${split_folder})
set(debug_file ${split_folder}/${build_id_rest}.debug)
set(stripped ${split_folder}/${split_name})
# As Debian's dh_strip does for a program: the debugging sections kept
# apart, compressed; then everything but what runs removed, the .comment
# and .note sections too; then the link to the debugging file.
split_run(${split_objcopy} --only-keep-debug --compress-debug-sections
          ${split_program} ${debug_file})
split_run(${split_strip} --remove-section=.comment --remove-section=.note
          -o ${stripped} ${split_program})
split_run(${split_objcopy} --add-gnu-debuglink=${debug_file} ${stripped})

if(split_component STREQUAL "program")
  file(INSTALL DESTINATION "${CMAKE_INSTALL_PREFIX}/${split_bindir}"
       TYPE PROGRAM FILES ${stripped})
elseif(split_component STREQUAL "debug")
  file(INSTALL DESTINATION "${CMAKE_INSTALL_PREFIX}/lib/debug/.build-id/${build_id_folder}"
       TYPE FILE FILES ${debug_file})
else()
  message(FATAL_ERROR "split-debug.cmake: unknown component ${split_component}")
endif()
