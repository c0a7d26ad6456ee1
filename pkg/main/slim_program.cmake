# tarnvik_slim_program(<objcopy> <file>): what the shipped program keeps of its debug data.
#
# A worker fault's stack text (libbacktrace, through Boost.Stacktrace) names each frame's
# function, inlined calls included, and its file:line; it reads .debug_info, .debug_abbrev,
# .debug_line, .debug_str, .debug_line_str and .debug_rnglists, and reads them compressed.
# Variable locations (.debug_loclists, a sixth of the debug data) and macros no run reads.
# Compressed, the debug data is a third of its size; stripped, the stack text would lose
# every file:line. Used by bundle_folder.cmake and by the test that checks the stack text.
function(tarnvik_slim_program objcopy file)
  execute_process(COMMAND ${objcopy}
    --remove-section=.debug_loclists --remove-section=.debug_loc --remove-section=.debug_macro
    --compress-debug-sections=zlib ${file} COMMAND_ERROR_IS_FATAL ANY)
endfunction()
