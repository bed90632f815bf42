# cmake -DIN=console.html -DOUT=console_page.inc -P console_embed.cmake
#
# Turns the console page into one C++ raw string literal for web_console.cpp. The build stops
# when the page could end the literal early or is larger than the console's budget (100 KiB
# for the page with its style and scripts).
file(READ "${IN}" page)
string(LENGTH "${page}" size)
if(size GREATER 102400)
  message(FATAL_ERROR "${IN}: ${size} bytes, more than the console's 100 KiB")
endif()
string(FIND "${page}" ")PZPAGE\"" clash)
if(NOT clash EQUAL -1)
  message(FATAL_ERROR "${IN} holds the literal's end mark )PZPAGE\"")
endif()
set(text "// Made from web/console.html at build time; edit that file instead.\nR\"PZPAGE(${page})PZPAGE\"\n")
# Written only when it changed, so that an unchanged page rebuilds nothing.
if(EXISTS "${OUT}")
  file(READ "${OUT}" old)
else()
  set(old "")
endif()
if(NOT old STREQUAL text)
  file(WRITE "${OUT}" "${text}")
endif()
