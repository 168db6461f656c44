# Sourced by the build scripts. With a compiler cache on the machine, sets
# `launcher` to the CMake arguments that use it, such that rebuilds of other
# checkouts of the same tree (a fresh clone, another worktree) are cache hits:
# paths are taken relative to the checkout, the build directory is left out
# of the hash and mapped to "." in the debug information, and precompiled
# headers do not stop caching.
launcher=()
if command -v ccache >/dev/null 2>&1; then
  export CCACHE_BASEDIR="$(pwd)"
  export CCACHE_NOHASHDIR=1
  export CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache "-DCMAKE_CXX_FLAGS=-fdebug-prefix-map=$(pwd)=.")
fi
