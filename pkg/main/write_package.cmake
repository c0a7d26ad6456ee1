# cmake -DDIST=... -DID=... -DSTAGE=... -DZIP=... -P write_package.cmake
#
# Copies the dist folder DIST to STAGE/ID (leaving out the development mode's address file,
# which would send every Grafana to a developer's address), zips STAGE/ID as ZIP, keeping the
# files' permissions, and writes the archive's SHA-256 to ZIP.sha256 in sha256sum's format.
foreach(var DIST ID STAGE ZIP)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "write_package.cmake: ${var} is not set")
  endif()
endforeach()
file(REMOVE_RECURSE ${STAGE})
file(MAKE_DIRECTORY ${STAGE})
file(COPY ${DIST}/ DESTINATION ${STAGE}/${ID} PATTERN standalone.txt EXCLUDE)
file(REMOVE ${ZIP} ${ZIP}.sha256)
execute_process(COMMAND ${CMAKE_COMMAND} -E tar cf ${ZIP} --format=zip ${ID}
                WORKING_DIRECTORY ${STAGE} COMMAND_ERROR_IS_FATAL ANY)
file(SHA256 ${ZIP} sum)
get_filename_component(name ${ZIP} NAME)
file(WRITE ${ZIP}.sha256 "${sum}  ${name}\n")
