# Writes the header that compiles the usage screen's text into the program:
#
#   cmake -DINPUT=bootline/usage_screen.txt -DOUTPUT=<header> -P usage_screen_header.cmake
#
# INPUT holds the screen's lines, each ended by LF, in the bytes the screen
# shows (code page 437). OUTPUT gets them as bootline::kUsageScreenText, one
# std::string_view a line with its length given, so that any byte may stand in
# a line; a byte that is not printable ASCII, or that a string literal would
# read otherwise, is written as an octal escape.
if(NOT DEFINED INPUT OR NOT DEFINED OUTPUT)
  message(FATAL_ERROR "usage: cmake -DINPUT=<text> -DOUTPUT=<header> -P ${CMAKE_CURRENT_LIST_FILE}")
endif()

file(READ "${INPUT}" hex HEX)
string(LENGTH "${hex}" hex_digits)
if(hex_digits EQUAL 0)
  message(FATAL_ERROR "${INPUT} is empty")
endif()

set(entries "")
set(count 0)
set(literal "")
set(length 0)
math(EXPR last "${hex_digits} - 2")
foreach(at RANGE 0 ${last} 2)
  string(SUBSTRING "${hex}" ${at} 2 byte)
  math(EXPR value "0x${byte}")
  if(value EQUAL 10)  # LF: the line ends
    string(APPEND entries "    std::string_view(\"${literal}\", ${length}),\n")
    math(EXPR count "${count} + 1")
    set(literal "")
    set(length 0)
    continue()
  endif()
  if(value EQUAL 13)
    # The screen ends a line at a CR too: a file with CR LF line ends (or a
    # stray CR) would show other lines than the file seems to hold.
    math(EXPR line_number "${count} + 1")
    message(FATAL_ERROR "${INPUT}: a CR in line ${line_number}; lines end in LF alone")
  endif()
  math(EXPR length "${length} + 1")
  # Printable ASCII but for the quote and the backslash stands as itself.
  if(value GREATER_EQUAL 32 AND value LESS_EQUAL 126 AND NOT value EQUAL 34 AND NOT value EQUAL 92)
    string(ASCII ${value} character)
    string(APPEND literal "${character}")
  else()
    math(EXPR high "${value} / 64")
    math(EXPR middle "(${value} / 8) % 8")
    math(EXPR low "${value} % 8")
    string(APPEND literal "\\${high}${middle}${low}")
  endif()
endforeach()
if(NOT literal STREQUAL "" OR NOT length EQUAL 0)
  message(FATAL_ERROR "${INPUT}: the last line has no LF at its end")
endif()

set(template [=[
// Made at build time by cmake/usage_screen_header.cmake from
// bootline/usage_screen.txt: change the text there, not here.
#pragma once

#include <array>
#include <string_view>

namespace bootline {

inline constexpr std::array<std::string_view, @count@> kUsageScreenText{
@entries@};

}  // namespace bootline
]=])
string(CONFIGURE "${template}" header @ONLY)
file(WRITE "${OUTPUT}" "${header}")
