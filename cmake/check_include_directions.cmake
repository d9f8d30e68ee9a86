# Run by CTest: every quoted include of the source folders follows the
# folders' one-way dependencies. An include is resolved as the compiler
# would find it (next to the including file, then at the kernel's root for
# kernel files, then at the source root); unresolved names (generated
# headers, system headers in quotes) are skipped.
#
# Each rule is "from|to": no file under folder "from" includes one under
# "to". A folder is a path below the source root; the longest matching one
# names a file's folder, so kernel/cpu (the CPU builds' host side) is
# apart from the kernel proper.
cmake_minimum_required(VERSION 3.25)
set(folders util kernel kernel/cpu device bvh subdivision render lumo lumo/boxpack)
set(rules
  # The foundation stands alone.
  "util|kernel" "util|kernel/cpu" "util|device" "util|bvh" "util|subdivision" "util|render"
  "util|lumo" "util|lumo/boxpack"
  # Kernel code is one C dialect for three compilers: nothing outside it.
  "kernel|util" "kernel|kernel/cpu" "kernel|device" "kernel|bvh" "kernel|subdivision"
  "kernel|render" "kernel|lumo" "kernel|lumo/boxpack"
  "kernel/cpu|device" "kernel/cpu|bvh" "kernel/cpu|subdivision" "kernel/cpu|render"
  "kernel/cpu|lumo" "kernel/cpu|lumo/boxpack"
  # The device layer runs kernels; it knows no scene.
  "device|bvh" "device|subdivision" "device|render" "device|lumo" "device|lumo/boxpack"
  # Geometry builds below the scene managers.
  "bvh|device" "bvh|subdivision" "bvh|render" "bvh|lumo" "bvh|lumo/boxpack"
  "subdivision|device" "subdivision|bvh" "subdivision|render" "subdivision|lumo"
  "subdivision|lumo/boxpack"
  # The renderer never reaches into the application.
  "render|lumo" "render|lumo/boxpack"
  # The packer needs no renderer.
  "lumo/boxpack|kernel" "lumo/boxpack|kernel/cpu" "lumo/boxpack|device" "lumo/boxpack|bvh"
  "lumo/boxpack|subdivision" "lumo/boxpack|render")

# Groups of files inside a folder, as name|regex over the path: a file in a
# group is bound by the rules of its group and of its folder. The shader
# graph, its nodes, their folding and the compiler (render/shader/) sit
# below the scene managers and the scene that holds them: a shader file
# sees a Scene only as a declared pointer.
set(groups
  "render/shader|^render/shader/"
  "render/managers|^render/(background|bake|buffers|camera|curves|device_scene|film|integrator|light|mesh|mesh_displace|mesh_manager|mesh_subdivision|object|particles|scene|scene_params|session|svm_shader_manager|tables|tile_manager)\\.(h|cpp)$")
list(APPEND rules "render/shader|render/managers")

# The names that bind a path: its group, if any, and its folder.
function(names_of path out)
  folder_of("${path}" folder)
  set(names ${folder})
  foreach(group ${groups})
    string(FIND "${group}" "|" bar)
    string(SUBSTRING "${group}" 0 ${bar} name)
    math(EXPR bar "${bar} + 1")
    string(SUBSTRING "${group}" ${bar} -1 regex)
    if(path MATCHES "${regex}")
      list(APPEND names ${name})
    endif()
  endforeach()
  set(${out} "${names}" PARENT_SCOPE)
endfunction()

# The folder of a path relative to the source root, or "" outside them all.
function(folder_of path out)
  set(best "")
  foreach(folder ${folders})
    string(LENGTH "${folder}" n)
    string(LENGTH "${best}" m)
    if(path MATCHES "^${folder}/" AND n GREATER m)
      set(best ${folder})
    endif()
  endforeach()
  set(${out} "${best}" PARENT_SCOPE)
endfunction()

set(files "")
foreach(folder ${folders})
  file(GLOB_RECURSE found RELATIVE "${SOURCE_DIR}" "${SOURCE_DIR}/${folder}/*.h"
       "${SOURCE_DIR}/${folder}/*.cpp" "${SOURCE_DIR}/${folder}/*.cl" "${SOURCE_DIR}/${folder}/*.cu")
  list(APPEND files ${found})
endforeach()
list(REMOVE_DUPLICATES files)

set(violations "")
set(arrows 0)
foreach(file ${files})
  folder_of("${file}" from)
  names_of("${file}" from_names)
  get_filename_component(dir "${file}" DIRECTORY)
  file(STRINGS "${SOURCE_DIR}/${file}" lines REGEX "^[ \t]*#[ \t]*include[ \t]*\"[^\"]+\"")
  foreach(line ${lines})
    string(REGEX REPLACE "^[^\"]*\"([^\"]+)\".*$" "\\1" name "${line}")
    set(candidates "${dir}/${name}")
    if(from MATCHES "^kernel")
      list(APPEND candidates "kernel/${name}")
    endif()
    list(APPEND candidates "${name}")
    set(target "")
    foreach(candidate ${candidates})
      if(EXISTS "${SOURCE_DIR}/${candidate}")
        get_filename_component(target "${SOURCE_DIR}/${candidate}" ABSOLUTE)
        file(RELATIVE_PATH target "${SOURCE_DIR}" "${target}")
        break()
      endif()
    endforeach()
    if(target STREQUAL "")
      continue()
    endif()
    math(EXPR arrows "${arrows} + 1")
    names_of("${target}" to_names)
    foreach(from_name ${from_names})
      foreach(to_name ${to_names})
        if("${from_name}|${to_name}" IN_LIST rules)
          string(APPEND violations
                 "  ${file}: #include \"${name}\" (${from_name}/ must not include ${to_name}/)\n")
        endif()
      endforeach()
    endforeach()
  endforeach()
endforeach()

list(LENGTH files count)
if(count EQUAL 0 OR arrows EQUAL 0)
  message(FATAL_ERROR "no source files or includes found under ${SOURCE_DIR}")
endif()
if(violations)
  message(FATAL_ERROR "includes against the folder order:\n${violations}")
endif()
message("${arrows} includes in ${count} files follow the folder order")
