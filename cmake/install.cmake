# `cmake --install`: one self-contained tree. bin/ holds the commands, with
# norvane-local and nrx-rust-compile beside norvane, where it looks first;
# lib/norvane/ the rest, which norvane finds relative to its own place.
set(NORVANE_INSTALL_ROOT lib/norvane)
install(TARGETS norvane norvane-local nrx-rust-compile RUNTIME DESTINATION bin)
install(TARGETS nrx-backend RUNTIME DESTINATION ${NORVANE_INSTALL_ROOT})
install(FILES compilers/ts/helper.mjs compilers/ts/package.json
  DESTINATION ${NORVANE_INSTALL_ROOT}/ts)
install(DIRECTORY compilers/ts/lib DESTINATION ${NORVANE_INSTALL_ROOT}/ts)
install(DIRECTORY compilers/python/nrx_engine DESTINATION ${NORVANE_INSTALL_ROOT}/python
  FILES_MATCHING PATTERN "*.py")
# Compiled now and listed with the rest, so that python3 need not compile the
# package at every start; norvane has python3 write nothing into the prefix.
install(CODE "
  set(python_dir \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${NORVANE_INSTALL_ROOT}/python\")
  execute_process(COMMAND python3 -m compileall -q \"\${python_dir}\" RESULT_VARIABLE failed)
  if(failed)
    message(WARNING \"python3 could not compile the Python compiler package\")
  endif()
  file(GLOB_RECURSE compiled \"\${python_dir}/*.pyc\")
  list(APPEND CMAKE_INSTALL_MANIFEST_FILES \${compiled})
")
# Read-only: each user's cargo home is a copy of it.
install(FILES cargo-home/config.toml DESTINATION ${NORVANE_INSTALL_ROOT}/cargo-home
  PERMISSIONS OWNER_READ GROUP_READ WORLD_READ)
# The helper's parser as the lock file pins it: the source tree's when
# `npm ci` ran there, else installed by npm into the build tree now.
install(CODE "
  set(modules \"${PROJECT_SOURCE_DIR}/compilers/ts\")
  if(NOT EXISTS \"\${modules}/node_modules/@babel/parser/package.json\")
    set(modules \"${PROJECT_BINARY_DIR}/ts-modules\")
    file(COPY \"${PROJECT_SOURCE_DIR}/compilers/ts/package.json\"
      \"${PROJECT_SOURCE_DIR}/compilers/ts/package-lock.json\" DESTINATION \"\${modules}\")
    execute_process(COMMAND npm ci --omit=dev --no-audit --no-fund
      WORKING_DIRECTORY \"\${modules}\" RESULT_VARIABLE failed)
    if(failed)
      message(FATAL_ERROR \"npm ci failed for the TypeScript compiler helper's parser\")
    endif()
  endif()
  file(INSTALL \"\${modules}/node_modules\"
    DESTINATION \"\${CMAKE_INSTALL_PREFIX}/${NORVANE_INSTALL_ROOT}/ts\" USE_SOURCE_PERMISSIONS)
")
# Last, so that it sees everything above: the prefix's own list of what the
# install made, which uninstalling removes line by line with `rm -df`: the
# files, the list itself, then every directory of lib/norvane, each before
# the one that holds it. The prefix's bin/ and lib/ are left: they hold more
# than this install.
install(CODE "
  set(root \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${NORVANE_INSTALL_ROOT}\")
  set(manifest \"\${root}/install_manifest.txt\")
  list(APPEND CMAKE_INSTALL_MANIFEST_FILES \"\${manifest}\")
  file(GLOB_RECURSE entries LIST_DIRECTORIES true \"\${root}/*\")
  set(directories \"\${root}\")
  foreach(entry IN LISTS entries)
    if(IS_DIRECTORY \"\${entry}\" AND NOT IS_SYMLINK \"\${entry}\")
      list(APPEND directories \"\${entry}\")
    endif()
  endforeach()
  # Descending, a directory comes after everything under it.
  list(SORT directories)
  list(REVERSE directories)
  set(lines \${CMAKE_INSTALL_MANIFEST_FILES} \${directories})
  list(REMOVE_DUPLICATES lines)
  list(JOIN lines \"\\n\" text)
  file(WRITE \"\${manifest}\" \"\${text}\\n\")
")
