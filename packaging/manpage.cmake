# Writes the manual page orv-keeper.8: the hand-written template with its OPTIONS section made
# from the daemon's --help-json (every ordinary option, its description and default).
#   cmake -DKEEPER=path/to/orv-keeper -DIN=orv-keeper.8.in -DOUT=orv-keeper.8 -P manpage.cmake
# The defaults are the ones the daemon declares, whatever its configuration files or environment set.

# Text for roff: backslashes escaped, hyphens as minus signs where options are named.
function(roff_text out text)
  string(REPLACE "\\" "\\e" text "${text}")
  string(REPLACE "-" "\\-" text "${text}")
  # Long URIs and paths may break after a slash, a colon, a closing bracket or an ampersand.
  string(REGEX REPLACE "([/:]|\\]|&)" "\\1\\\\:" text "${text}")
  # A line that starts with a dot or an apostrophe would be read as a request.
  if(text MATCHES "^[.']")
    set(text "\\&${text}")
  endif()
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

execute_process(COMMAND ${KEEPER} --help-json
                OUTPUT_VARIABLE json RESULT_VARIABLE status ERROR_VARIABLE err)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${KEEPER} --help-json failed (${status}): ${err}")
endif()
string(JSON version GET "${json}" version)
string(JSON count LENGTH "${json}" options)
if(count EQUAL 0)
  message(FATAL_ERROR "${KEEPER} --help-json lists no options")
endif()
set(options "")
math(EXPR last "${count} - 1")
foreach(i RANGE ${last})
  string(JSON name GET "${json}" options ${i} name)
  string(JSON description GET "${json}" options ${i} description)
  string(JSON default GET "${json}" options ${i} default)
  roff_text(name "${name}")
  roff_text(description "${description}")
  if(default STREQUAL "true" OR default STREQUAL "false")
    string(APPEND options ".TP\n.B \\-\\-${name}\n${description}\n")
  else()
    string(APPEND options ".TP\n.BI \\-\\-${name} =value\n${description}\n")
  endif()
  if(NOT default STREQUAL "")
    roff_text(default "${default}")
    string(APPEND options ".br\nDefault: ${default}\n")
  endif()
endforeach()
string(REGEX REPLACE "\n$" "" options "${options}")

file(READ ${IN} page)
string(REPLACE "@VERSION@" "${version}" page "${page}")
string(REPLACE "@OPTIONS@" "${options}" page "${page}")
file(WRITE ${OUT}.tmp "${page}")
file(RENAME ${OUT}.tmp ${OUT})
