# Stages the page with content-hashed asset names and compiles it, with the shell's own
# scripts and icon, into one GResource source file.
#   -DUI_DIR=<ui/> -DSHELL_DIR=<app/shell/> -DSTAGE_DIR=<scratch> -DOUTPUT=<file.c>
#   -DGLIB_COMPILE_RESOURCES=<program>
cmake_minimum_required(VERSION 3.25)

file(REMOVE_RECURSE ${STAGE_DIR})
file(MAKE_DIRECTORY ${STAGE_DIR}/page/assets ${STAGE_DIR}/shell)

if(NOT EXISTS ${UI_DIR}/index.html)
  message(FATAL_ERROR "The page is missing: ${UI_DIR}/index.html")
endif()
file(READ ${UI_DIR}/index.html index_html)

# The two assets the page names get a name that changes whenever their content does.
foreach(asset app.css app.js)
  if(EXISTS ${UI_DIR}/${asset})
    file(SHA256 ${UI_DIR}/${asset} digest)
    string(SUBSTRING ${digest} 0 16 digest)
    string(REGEX REPLACE "^(.*)\\.([a-z]+)$" "\\1.${digest}.\\2" hashed ${asset})
    configure_file(${UI_DIR}/${asset} ${STAGE_DIR}/page/assets/${hashed} COPYONLY)
    string(REPLACE "\"/assets/${asset}\"" "\"/assets/${hashed}\"" index_html "${index_html}")
  endif()
endforeach()
file(WRITE ${STAGE_DIR}/page/index.html "${index_html}")

# The page script's modules are served beside it, under /assets/modules/, by the names they
# import each other with.
file(GLOB modules RELATIVE ${UI_DIR}/modules ${UI_DIR}/modules/*.js)
foreach(module ${modules})
  configure_file(${UI_DIR}/modules/${module} ${STAGE_DIR}/page/assets/modules/${module} COPYONLY)
endforeach()

# Any further file of ui/ is served under its own name.
file(GLOB_RECURSE others RELATIVE ${UI_DIR} ${UI_DIR}/*)
list(REMOVE_ITEM others index.html app.css app.js)
list(FILTER others EXCLUDE REGEX "^modules/")
foreach(other ${others})
  configure_file(${UI_DIR}/${other} ${STAGE_DIR}/page/${other} COPYONLY)
endforeach()

foreach(own bridge.js link_opener.js)
  configure_file(${SHELL_DIR}/${own} ${STAGE_DIR}/shell/${own} COPYONLY)
endforeach()
configure_file(${SHELL_DIR}/icon/xelvo-media-server.png ${STAGE_DIR}/shell/icon.png COPYONLY)

file(GLOB_RECURSE staged RELATIVE ${STAGE_DIR} ${STAGE_DIR}/*)
list(SORT staged)
set(xml "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<gresources>\n")
string(APPEND xml "  <gresource prefix=\"/io/xelvo/MediaServer\">\n")
foreach(file ${staged})
  string(APPEND xml "    <file>${file}</file>\n")
endforeach()
string(APPEND xml "  </gresource>\n</gresources>\n")
file(WRITE ${STAGE_DIR}/resources.gresource.xml "${xml}")

execute_process(
  COMMAND ${GLIB_COMPILE_RESOURCES} --sourcedir=${STAGE_DIR} --generate-source
          --target=${OUTPUT} ${STAGE_DIR}/resources.gresource.xml
  RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "glib-compile-resources failed: ${result}")
endif()
