# The package as a host meets it, run with cmake -P:
#   1. configure, build and install the project (Release, no tests) into a fresh prefix;
#   2. check the installed layout and, for the shared library, its dynamic symbol table:
#      only the exported classes and the marker function may be there;
#   3. throw the project's build tree away, so nothing can come from it;
#   4. configure examples/host with CMAKE_PREFIX_PATH set to the prefix (find_package), build
#      it, run it on the two example documents, and check its exit status and its last line.
# Variables (-D): SOURCE_DIR, WORK_DIR, STATIC (ON/OFF), GENERATOR, MAKE_PROGRAM, C_COMPILER,
# CXX_COMPILER, JOBS (KEPMO_JOBS in the environment, when set, takes its place), NM.
cmake_minimum_required(VERSION 3.16)

foreach(var SOURCE_DIR WORK_DIR STATIC GENERATOR CXX_COMPILER JOBS)
  if(NOT DEFINED ${var} OR "${${var}}" STREQUAL "")
    message(FATAL_ERROR "InstallAndLink.cmake needs -D${var}=...")
  endif()
endforeach()

# KEPMO_JOBS in the environment (scripts/test sets it) caps the builds' parallel jobs.
if(NOT "$ENV{KEPMO_JOBS}" STREQUAL "")
  set(JOBS $ENV{KEPMO_JOBS})
endif()

# A DESTDIR from the caller's environment would move the installed files away from the prefix.
unset(ENV{DESTDIR})

set(build ${WORK_DIR}/project-build)
set(prefix ${WORK_DIR}/prefix)
set(host ${WORK_DIR}/host-build)
file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR})

set(common_args -G "${GENERATOR}" -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_COMPILER=${CXX_COMPILER})
if(MAKE_PROGRAM)
  list(APPEND common_args -DCMAKE_MAKE_PROGRAM=${MAKE_PROGRAM})
endif()
if(C_COMPILER)
  list(APPEND common_args -DCMAKE_C_COMPILER=${C_COMPILER})
endif()

# Runs one step with its output in WORK_DIR/<name>.log; a failure shows the log's end.
function(run_step name)
  execute_process(COMMAND ${ARGN}
                  RESULT_VARIABLE rc
                  OUTPUT_VARIABLE out
                  ERROR_VARIABLE out)
  file(WRITE ${WORK_DIR}/${name}.log "${out}")
  if(NOT rc STREQUAL "0")
    string(LENGTH "${out}" length)
    if(length GREATER 6000)
      math(EXPR start "${length} - 6000")
      string(SUBSTRING "${out}" ${start} -1 out)
    endif()
    message(FATAL_ERROR "${name} failed (${rc}):\n${out}")
  endif()
  set(step_output "${out}" PARENT_SCOPE)
endfunction()

# ---- 1. Install ---------------------------------------------------------------------------
if(STATIC)
  set(tools OFF)
else()
  set(tools ON)
endif()
run_step(configure ${CMAKE_COMMAND} -S ${SOURCE_DIR} -B ${build} ${common_args}
         -DCMAKE_INSTALL_PREFIX=${prefix} -DKEPMO_STATIC=${STATIC} -DKEPMO_BUILD_TOOLS=${tools}
         -DKEPMO_BUILD_TESTS=OFF -DKEPMO_BUILD_EXAMPLES=OFF -DKEPMO_BUILD_BENCH=OFF
         -DKEPMO_BUILD_FUZZ=OFF -DKEPMO_SANITIZE=OFF -DKEPMO_INSTALL=ON)
run_step(build ${CMAKE_COMMAND} --build ${build} --config Release --parallel ${JOBS})
run_step(install ${CMAKE_COMMAND} --install ${build} --config Release)

# ---- 2. What was installed ----------------------------------------------------------------
foreach(header PublicInterfaces/KEPMOColladaParser.h PublicInterfaces/KEPMOColladaParserSkin.h
               PublicInterfaces/KEPMOColladaWriter.h PublicInterfaces/KEPMOColladaExport.h
               PublicInterfaces/KEPMOColladaParserEventHandler.h
               PublicInterfaces/KEPMOColladaParserCorrectiveShape.h
               PublicInterfaces/KEPMOColladaFailurePoints.h
               HostInterfaces/KEPSystemTypes.h HostInterfaces/KEPMotionFramework.h
               HostInterfaces/KEPPolyMesh.h HostInterfaces/KEPMaths.h HostInterfaces/KEPXMLLayer.h
               HostInterfaces/KEPTextScan.h HostInterfaces/KEPFileSystem.h)
  if(NOT EXISTS ${prefix}/include/kepmo/${header})
    message(FATAL_ERROR "not installed: include/kepmo/${header}")
  endif()
endforeach()

file(GLOB config_files ${prefix}/lib*/cmake/KEPMOCollada/KEPMOColladaConfig.cmake)
list(LENGTH config_files config_count)
if(NOT config_count EQUAL 1)
  message(FATAL_ERROR "expected one KEPMOColladaConfig.cmake under ${prefix}/lib*/cmake, found: ${config_files}")
endif()
get_filename_component(package_dir ${config_files} DIRECTORY)
foreach(file KEPMOColladaConfigVersion.cmake KEPMOColladaTargets.cmake)
  if(NOT EXISTS ${package_dir}/${file})
    message(FATAL_ERROR "not installed: ${package_dir}/${file}")
  endif()
endforeach()
get_filename_component(libdir ${package_dir}/../.. ABSOLUTE)

if(STATIC)
  set(suffix .a)
  file(GLOB shared_objects ${libdir}/libkepmo_*.so*)
  if(shared_objects)
    message(FATAL_ERROR "a static build installed shared libraries: ${shared_objects}")
  endif()
else()
  set(suffix .so)
endif()
set(module ${libdir}/libkepmo_collada${suffix})
foreach(library ${module} ${libdir}/libkepmo_host${suffix})
  if(NOT EXISTS ${library})
    message(FATAL_ERROR "not installed: ${library}")
  endif()
endforeach()

# The dynamic symbol table of the module: every defined symbol must belong to an exported
# class (members, vtables, type information) or be the marker function.
if(NOT STATIC)
  if(NOT NM)
    message(FATAL_ERROR "no nm to read the symbol table with")
  endif()
  run_step(symbols ${NM} -D -C --defined-only ${module})
  string(REPLACE "\n" ";" lines "${step_output}")
  set(exported_classes "KEPMOColladaParser|KEPMOColladaParserSkin|KEPMOColladaParserEventHandler|KEPMOColladaWriter")
  set(unexpected "")
  set(seen "")
  foreach(line IN LISTS lines)
    if(line STREQUAL "")
      continue()
    endif()
    if(NOT line MATCHES "^[0-9a-fA-F]* *[A-Za-z] (.+)$")
      string(APPEND unexpected "\n  ${line}")
      continue()
    endif()
    set(name "${CMAKE_MATCH_1}")
    if(name STREQUAL "KEPMOColladaModuleMarker"
       OR name MATCHES "^(${exported_classes})::"
       OR name MATCHES "^KEPMATypedPtrList<[A-Za-z_]+>::"
       OR name MATCHES "^(vtable|typeinfo|typeinfo name) for (${exported_classes})$")
      string(APPEND seen "\n${name}")
    else()
      string(APPEND unexpected "\n  ${line}")
    endif()
  endforeach()
  if(NOT unexpected STREQUAL "")
    message(FATAL_ERROR "libkepmo_collada exports symbols outside its exported classes:${unexpected}")
  endif()
  foreach(required "KEPMOColladaModuleMarker" "KEPMOColladaParser::Parse(" "KEPMOColladaParser::RemoveInstance("
                   "KEPMOColladaParserSkin::GetMeshes(" "KEPMOColladaWriter::Write(" "vtable for KEPMOColladaParser")
    string(FIND "${seen}" "\n${required}" at)
    if(at EQUAL -1)
      message(FATAL_ERROR "libkepmo_collada does not export ${required}")
    endif()
  endforeach()
endif()

# ---- 3. Nothing from the build tree -------------------------------------------------------
file(REMOVE_RECURSE ${build})

if(tools)
  # The installed tool finds the installed libraries on its own.
  run_step(tool ${prefix}/bin/kepmo-collada --version)
  if(NOT step_output MATCHES "^kepmo-collada ")
    message(FATAL_ERROR "the installed tool printed: ${step_output}")
  endif()
endif()

# ---- 4. A host against the installed package ----------------------------------------------
run_step(host-configure ${CMAKE_COMMAND} -S ${SOURCE_DIR}/examples/host -B ${host} ${common_args}
         -DCMAKE_PREFIX_PATH=${prefix} -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF)
file(STRINGS ${host}/CMakeCache.txt found_dir REGEX "^KEPMOCollada_DIR:")
if(NOT found_dir STREQUAL "KEPMOCollada_DIR:PATH=${package_dir}")
  message(FATAL_ERROR "find_package(KEPMOCollada) took ${found_dir}, not ${package_dir}")
endif()
run_step(host-build ${CMAKE_COMMAND} --build ${host} --config Release --parallel ${JOBS})

find_program(host_program kepmo-example-host PATHS ${host} ${host}/Release NO_DEFAULT_PATH)
if(NOT host_program)
  message(FATAL_ERROR "kepmo-example-host was not built in ${host}")
endif()
run_step(host-run ${host_program} ${SOURCE_DIR}/examples/character.dae ${SOURCE_DIR}/examples/character_sway.dae
         ${WORK_DIR}/written.dae)
if(NOT step_output MATCHES "skinned skeleton of character: 1 skin")
  message(FATAL_ERROR "kepmo-example-host made no skinned skeleton:\n${step_output}")
endif()
if(NOT step_output MATCHES "\nreleased everything: nothing left behind\n")
  message(FATAL_ERROR "kepmo-example-host did not end with a clean release:\n${step_output}")
endif()
message(STATUS "installed into ${prefix}; kepmo-example-host built against it and ran:\n${step_output}")
