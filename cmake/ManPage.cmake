# The manual page of mkpatch, made from the help texts the built tool prints, so that it
# says what the tool at hand does:
#
#   cmake -DMKPATCH=<tool> -DOUTPUT=<mkpatch.1> [-DSECTIONS=<file.roff>] -P ManPage.cmake
#
# NAME comes from the first line of `mkpatch --help` after the usage, SYNOPSIS from each
# command's usage line (filled, so that it wraps to the terminal, continued lines
# indented), DESCRIPTION is the rest of `mkpatch --help` and COMMANDS each command's
# `--help`, as printed. The commands are those the main help lists under "Commands:".
# SECTIONS, roff written by hand, follows them: what no help text says (EXIT STATUS,
# ENVIRONMENT, EXAMPLES, SEE ALSO).

function(run_tool out)
  execute_process(COMMAND ${MKPATCH} ${ARGN} OUTPUT_VARIABLE text RESULT_VARIABLE code)
  if(NOT code EQUAL 0)
    message(FATAL_ERROR "ManPage: `mkpatch ${ARGN}` exited with ${code}")
  endif()
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

# Text for roff, shown as printed: no escape, request or hyphen of roff's own.
function(roff_text out text)
  string(REPLACE "\\" "\\e" text "${text}")
  string(REPLACE "-" "\\-" text "${text}")
  # A line that starts with . or ' would be a request.
  string(REGEX REPLACE "(^|\n)([.'])" "\\1\\\\&\\2" text "${text}")
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

if(NOT MKPATCH OR NOT OUTPUT)
  message(FATAL_ERROR "ManPage: usage: cmake -DMKPATCH=<tool> -DOUTPUT=<file> -P ManPage.cmake")
endif()

run_tool(main --help)
run_tool(version --version)
string(STRIP "${version}" version)

# "Commands:" then one "  NAME   what it does" line each, up to the first empty line.
string(REGEX MATCH "\nCommands:\n(  [a-z][^\n]*\n)+" command_block "${main}")
string(REGEX MATCHALL "\n  [a-z]+ " commands "${command_block}")
list(TRANSFORM commands STRIP)
if(NOT commands)
  message(FATAL_ERROR "ManPage: `mkpatch --help` lists no commands")
endif()

# The summary: the first paragraph after the usage, without its full stop.
string(REGEX MATCH "^[^\n]*\n\n([^\n]+)\n" _ "${main}")
set(summary "${CMAKE_MATCH_1}")
string(REGEX REPLACE "\\.$" "" summary "${summary}")
string(SUBSTRING "${summary}" 0 1 first)
string(TOLOWER "${first}" first)
string(SUBSTRING "${summary}" 1 -1 rest)
roff_text(summary "${first}${rest}")

set(synopsis "")
set(sections "")
foreach(command IN LISTS commands)
  run_tool(help ${command} --help)
  # The usage line, and those it runs on to, up to the first empty line.
  string(REGEX MATCH "^Usage: ([^\n]+(\n[^\n]+)*)" _ "${help}")
  string(REGEX REPLACE "\n *" " " usage "${CMAKE_MATCH_1}")
  roff_text(usage "${usage}")
  # An option and its argument ("[--level fast|best]") stay on one line: unbreakable
  # spaces inside brackets.
  set(previous "")
  while(NOT usage STREQUAL previous)
    set(previous "${usage}")
    string(REGEX REPLACE "(\\[([^] \\]|\\\\[- ])*) " "\\1\\\\ " usage "${usage}")
  endwhile()
  # One paragraph per command, its continuation lines under the command's arguments.
  string(APPEND synopsis ".PP\n.in +8n\n.ti -8n\n${usage}\n.in -8n\n")
  roff_text(help "${help}")
  string(APPEND sections ".SS ${command}\n.nf\n${help}.fi\n")
endforeach()

# The usage line is the synopsis already.
string(REGEX REPLACE "^Usage:[^\n]*\n\n" "" main_text "${main}")
roff_text(main_text "${main_text}")
roff_text(version_text "${version}")
set(hand_sections "")
if(SECTIONS)
  file(READ "${SECTIONS}" hand_sections)
endif()
file(WRITE "${OUTPUT}.tmp"
  ".\\\" Generated from the help texts of ${version}; do not edit.\n"
  ".TH MKPATCH 1 \"\" \"${version_text}\" \"User Commands\"\n"
  ".SH NAME\nmkpatch \\- ${summary}\n"
  ".SH SYNOPSIS\n.ad l\n.nh\n${synopsis}.hy\n.ad\n"
  ".SH DESCRIPTION\n.nf\n${main_text}.fi\n"
  ".SH COMMANDS\n${sections}"
  "${hand_sections}")
file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")
