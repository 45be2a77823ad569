# Sourced by the build scripts: how they use ccache.
#   base dir, no hash dir  paths relative to the clone, so a clone in another folder hits
#   depend mode            a miss costs no more than compiling: the include list comes from
#                          the compiler's own -MD output instead of a preprocessor run
#                          (which took a tenth of every cold compile)
export CCACHE_BASEDIR="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
export CCACHE_NOHASHDIR=1
export CCACHE_DEPEND="${CCACHE_DEPEND:-1}"
export CCACHE_MAXSIZE="${CCACHE_MAXSIZE:-10G}"
