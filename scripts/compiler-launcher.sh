# Sourced by the build scripts: sets `launcher` to the CMake arguments that
# put ccache in front of the compilers when the machine has it, so checkouts
# and build folders share compiled objects. Needs `here` (the checkout).
launcher=()
if command -v ccache >/dev/null; then
  export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$here}"
  # With debug info ccache hashes the build folder by default, so no two
  # folders (build/, build-tsan/, a clean clone) would ever share an object.
  export CCACHE_NOHASHDIR="${CCACHE_NOHASHDIR:-1}"
  launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
