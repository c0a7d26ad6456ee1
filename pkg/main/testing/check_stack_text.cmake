# cmake -DOBJCOPY=... -DPROBE=... -DCOPY=... [-DRUN=<emulator>] -P check_stack_text.cmake
#
# Cuts a copy of PROBE's debug data down as the shipped program's is, runs it (through RUN
# in a cross build) and fails unless its worker fault's stack text names the throwing
# function and main with their file:line.
cmake_minimum_required(VERSION 3.25)
include(${CMAKE_CURRENT_LIST_DIR}/../slim_program.cmake)
foreach(var OBJCOPY PROBE COPY)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "check_stack_text.cmake: ${var} is not set")
  endif()
endforeach()
file(COPY_FILE ${PROBE} ${COPY})
tarnvik_slim_program(${OBJCOPY} ${COPY})
execute_process(COMMAND readelf -S --wide ${COPY} OUTPUT_VARIABLE sections COMMAND_ERROR_IS_FATAL ANY)
if(sections MATCHES "\\.debug_loclists")
  message(FATAL_ERROR "the variable locations are still in ${COPY}")
endif()
execute_process(COMMAND ${RUN} ${COPY} OUTPUT_VARIABLE text RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${COPY} ended with ${status}:\n${text}")
endif()
foreach(frame "tarnvik::plugin::ThrowIndexFault\\(unsigned (int|long), unsigned (int|long)\\) at [^\n]*/pkg/plugin/worker_fault\\.cc:[0-9]+"
              "main at [^\n]*/pkg/main/testing/fault_probe\\.cc:[0-9]+")
  if(NOT text MATCHES "${frame}")
    message(FATAL_ERROR "no frame matching '${frame}' in the stack text:\n${text}")
  endif()
endforeach()
message(STATUS "stack text after the cut:\n${text}")
