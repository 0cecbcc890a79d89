# Writes OUT: the executable IN without debug information or symbols, as shipped. The debug
# information goes to DEBUG_DIR/.build-id/<first two hex digits>/<the rest>.debug, the layout
# gdb, eu-stack and addr2line-style symbolizers search (debug-file-directory), so a crash report
# of the shipped binary resolves by its build id.
# Usage: cmake -DOBJCOPY=<objcopy> -DIN=<exe> -DOUT=<stripped> -DDEBUG_DIR=<dir> -P split_debug_info.cmake
set(note "${OUT}.build-id")
execute_process(COMMAND "${OBJCOPY}" -O binary --only-section=.note.gnu.build-id "${IN}" "${note}"
                RESULT_VARIABLE rc)
if(NOT rc EQUAL 0 OR NOT EXISTS "${note}")
  message(FATAL_ERROR "${IN}: no build id to name its debug information by")
endif()
# The note: name size, descriptor size and type (4 bytes each), "GNU\0", then the id.
file(READ "${note}" hex HEX)
file(REMOVE "${note}")
string(LENGTH "${hex}" hex_length)
if(hex_length LESS 36)
  message(FATAL_ERROR "${IN}: build id note too short")
endif()
string(SUBSTRING "${hex}" 32 -1 id)
string(SUBSTRING "${id}" 0 2 id_dir)
string(SUBSTRING "${id}" 2 -1 id_file)
set(debug_file "${DEBUG_DIR}/.build-id/${id_dir}/${id_file}.debug")
file(MAKE_DIRECTORY "${DEBUG_DIR}/.build-id/${id_dir}")
execute_process(COMMAND "${OBJCOPY}" --only-keep-debug "${IN}" "${debug_file}" RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${IN}: could not copy its debug information")
endif()
execute_process(COMMAND "${OBJCOPY}" --strip-all "${IN}" "${OUT}.tmp" RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${IN}: could not strip it")
endif()
file(RENAME "${OUT}.tmp" "${OUT}")
