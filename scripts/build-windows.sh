#!/usr/bin/env bash
# Builds halvorn for 64-bit Windows on Debian, with MinGW-w64:
#   1. installs the cross compiler, nasm, Wine and zip from Debian;
#   2. fetches the Debian source packages of every library halvorn links and
#      cross-builds each with only the parts halvorn uses, into a cache folder
#      outside the work tree, keyed by the package versions, so a later run
#      reuses it (HALVORN_WIN_CACHE, default ~/.cache/halvorn-win);
#   3. builds halvorn.exe, halvorn-rawproc.exe, halvorn_rawdec.dll,
#      halvorn-skygen.exe and the test programs into one folder
#      (HALVORN_WIN_BUILD, default build-win/bin), with the few DLLs they need;
#   4. packs the programs, those DLLs and the README as
#      build-win/halvorn-<version>-windows-x86_64.zip.
# Options: --deps-only stops after step 2; --only=a,b builds only those
# libraries (several runs may build different ones at once); --no-tests
# builds only the programs; --deps-ready installs, fetches and builds
# nothing and only answers, by its exit status, whether the cache holds
# every library already (0) or not (1).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

deps_only=0
deps_ready=0
with_tests=ON
only=
for arg in "$@"; do
  case $arg in
    --deps-only) deps_only=1 ;;
    --only=*) only=,${arg#--only=}, deps_only=1 ;;
    --no-tests) with_tests=OFF ;;
    --deps-ready) deps_ready=1 ;;
    *)
      echo "build-windows.sh: unknown option $arg" >&2
      exit 2
      ;;
  esac
done

triple=x86_64-w64-mingw32
cache=${HALVORN_WIN_CACHE:-$HOME/.cache/halvorn-win}
build=${HALVORN_WIN_BUILD:-$root/build-win}
jobs=$(nproc 2>/dev/null || echo 2)
# Bump when a recipe below changes: the cached libraries are then rebuilt.
recipe=1

log() { echo "== build-windows: $*" >&2; }

# Debian source package of each library, in build order.
packages=(zlib libdeflate libjpeg-turbo libspng tiff exiv2 libraw fmtlib onetbb highway googletest)
sources=$cache/src

# Versions of a source package that the archive lists, newest first.
source_versions() {
  apt-cache showsrc --only-source "$1" 2>/dev/null | awk '/^Version:/ {print $2}' | sort -Vru
}

# The cache key: the recipe, the compiler and every library's version.
cache_key() {
  local text="recipe $recipe; $(${triple}-g++-posix -dumpversion)" p
  for p in "${packages[@]}"; do text+="; $p ${version[$p]}"; done
  echo "$text"
}

if ((deps_ready)); then
  # Only sources already in the cache count: nothing is fetched here.
  command -v ${triple}-g++-posix >/dev/null || exit 1
  declare -A version
  for p in "${packages[@]}"; do
    for v in $(source_versions "$p"); do
      if [[ -f $sources/$p-${v//:/_}/.unpacked ]]; then
        version[$p]=$v
        break
      fi
    done
    [[ -n ${version[$p]:-} ]] || exit 1
  done
  key=$(cache_key | sha256sum | cut -c1-16)
  for p in "${packages[@]}"; do [[ -f $cache/prefix-$key/.built-$p ]] || exit 1; done
  exit 0
fi

# --- 1. tools ----------------------------------------------------------------
tools=(g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix nasm wine64 zip dpkg-dev cmake
  ninja-build pkg-config make)
missing=()
for p in "${tools[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'ok installed' || missing+=("$p")
done

# apt-get source needs deb-src entries for the archive this machine already
# uses: the same URIs, suites and components, as source.
add_source_entries() {
  if grep -rqs '^\s*Types:.*deb-src\|^\s*deb-src ' /etc/apt/sources.list /etc/apt/sources.list.d/; then
    return 1
  fi
  local out=/etc/apt/sources.list.d/halvorn-deb-src.sources
  : >"$out.tmp"
  local f
  for f in /etc/apt/sources.list.d/*.sources; do
    [[ -f $f && $f != "$out" ]] || continue
    # Only stanzas of the Debian archive itself.
    grep -q 'debian' "$f" || continue
    sed -e 's/^Types:.*/Types: deb-src/' "$f" >>"$out.tmp"
    echo >>"$out.tmp"
  done
  if [[ -f /etc/apt/sources.list ]]; then
    grep -E '^\s*deb\s' /etc/apt/sources.list | sed -E 's/^\s*deb\s/deb-src /' \
      >/etc/apt/sources.list.d/halvorn-deb-src.list || true
  fi
  if [[ -s "$out.tmp" ]]; then mv "$out.tmp" "$out"; else rm -f "$out.tmp"; fi
  return 0
}

need_update=0
if add_source_entries; then need_update=1; fi
if ((${#missing[@]})); then need_update=1; fi
if ((need_update)); then
  log "apt-get update"
  apt-get update -qq
fi
if ((${#missing[@]})); then
  log "installing ${missing[*]}"
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
wine=$(command -v wine64 || command -v wine || echo /usr/lib/wine/wine64)

# --- 2. libraries --------------------------------------------------------------
# Unpacks the Debian source of $1 (Debian's patches applied) into the cache,
# once, and records the version it got. A listed version already unpacked in
# the cache is kept, so an archive update does not rebuild every library
# (HALVORN_WIN_REFRESH=1 takes the newest instead); otherwise the newest
# listed version is taken when the archive still serves it, else the next
# older one.
declare -A version tree
fetch_source() {
  local p=$1 v
  if [[ ${HALVORN_WIN_REFRESH:-0} != 1 ]]; then
    for v in $(source_versions "$p"); do
      if [[ -f $sources/$p-${v//:/_}/.unpacked ]]; then
        version[$p]=$v tree[$p]=$sources/$p-${v//:/_}
        return 0
      fi
    done
  fi
  for v in $(source_versions "$p"); do
    local dir=$sources/$p-${v//:/_}
    if [[ -f $dir/.unpacked ]]; then
      version[$p]=$v tree[$p]=$dir
      return 0
    fi
    [[ -f $sources/.unavailable-$p-${v//:/_} ]] && continue
    log "apt-get source $p=$v"
    local dl=$sources/download-$p
    rm -rf "$dl" "$dir"
    mkdir -p "$dl"
    if (cd "$dl" && apt-get source -qq --download-only --only-source "$p=$v" >/dev/null 2>&1); then
      # apt has checked the files against the archive's signed lists.
      dpkg-source -x "$dl"/*.dsc "$dir" >/dev/null 2>&1
      touch "$dir/.unpacked"
      rm -rf "$dl"
      version[$p]=$v tree[$p]=$dir
      return 0
    fi
    touch "$sources/.unavailable-$p-${v//:/_}"
  done
  echo "build-windows.sh: the archive serves no source of $p" >&2
  return 1
}

mkdir -p "$sources"
for p in "${packages[@]}"; do fetch_source "$p"; done
key_text=$(cache_key)
key=$(echo "$key_text" | sha256sum | cut -c1-16)
prefix=$cache/prefix-$key
mkdir -p "$prefix"
export HALVORN_WIN_PREFIX=$prefix
echo "$key_text" >"$prefix/KEY"

# Every library is static except oneTBB, which is built as its DLL. The
# compilers run at the caller's priority: start the script under nice on a
# shared machine.
cross_flags="-O2 -Wa,-muse-unaligned-vector-move"
cmake_dep() {
  local src=$1 bld=$2
  shift 2
  cmake -S "$src" -B "$bld" -G Ninja -Wno-dev \
    -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64.cmake" -DHALVORN_WIN_PREFIX="$prefix" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" \
    -DCMAKE_C_FLAGS_RELEASE="$cross_flags -DNDEBUG" -DCMAKE_CXX_FLAGS_RELEASE="$cross_flags -DNDEBUG" \
    -DBUILD_SHARED_LIBS=OFF -DBUILD_TESTING=OFF "$@" >"$bld.log" 2>&1 ||
    { tail -30 "$bld.log" >&2; return 1; }
  cmake --build "$bld" -j "$jobs" >>"$bld.log" 2>&1 || { tail -40 "$bld.log" >&2; return 1; }
  cmake --install "$bld" >>"$bld.log" 2>&1 || { tail -20 "$bld.log" >&2; return 1; }
}

# A pkg-config file for a static library lists what it needs in Libs itself,
# so a plain pkg-config query links it.
flatten_pc() {
  local pc=$1
  [[ -f $pc ]] || return 0
  local private_libs private_req
  private_libs=$(sed -n 's/^Libs.private:\s*//p' "$pc" | tr '\n' ' ')
  private_req=$(sed -n 's/^Requires.private:\s*//p' "$pc" | tr '\n' ' ')
  sed -i -e '/^Libs.private:/d' -e '/^Requires.private:/d' "$pc"
  if [[ -n ${private_libs// /} ]]; then sed -i "s|^Libs:.*|& $private_libs|" "$pc"; fi
  if [[ -n ${private_req// /} ]]; then
    if grep -q '^Requires:' "$pc"; then
      sed -i "s|^Requires:.*|&, $private_req|" "$pc"
    else
      echo "Requires: $private_req" >>"$pc"
    fi
  fi
}

write_pc() {
  local name=$1 libs=$2 cflags=$3 version=$4 requires=${5:-}
  mkdir -p "$prefix/lib/pkgconfig"
  cat >"$prefix/lib/pkgconfig/$name.pc" <<EOF
prefix=$prefix
libdir=\${prefix}/lib
includedir=\${prefix}/include
Name: $name
Description: $name (cross-built for Windows by halvorn's build-windows.sh)
Version: $version
Requires: $requires
Libs: -L\${libdir} $libs
Cflags: -I\${includedir} $cflags
EOF
}

build_zlib() {
  # Debian's zlib source carries no Windows makefile; the library is a
  # handful of C files.
  local src=$1 bld=$2 f
  mkdir -p "$bld"
  for f in adler32 compress crc32 deflate gzclose gzlib gzread gzwrite infback inffast inflate \
    inftrees trees uncompr zutil; do
    ${triple}-gcc-posix $cross_flags -DNDEBUG -c "$src/$f.c" -o "$bld/$f.o"
  done
  rm -f "$bld/libz.a"
  ${triple}-gcc-ar-posix rcs "$bld/libz.a" "$bld"/*.o
  install -D -m644 "$bld/libz.a" "$prefix/lib/libz.a"
  install -D -m644 -t "$prefix/include" "$src/zlib.h" "$src/zconf.h"
  write_pc zlib "-lz" "" "${version[zlib]}"
}

build_libdeflate() {
  # This version builds with its own makefile; only the static library (named
  # the Windows way there).
  local src=$1 bld=$2
  rm -rf "$bld"
  cp -a "$src" "$bld"
  (cd "$bld" && make -s -j "$jobs" CC=${triple}-gcc-posix AR=${triple}-gcc-ar-posix \
    CFLAGS="$cross_flags" libdeflatestatic.lib >/dev/null)
  install -D -m644 "$bld/libdeflatestatic.lib" "$prefix/lib/libdeflate.a"
  install -D -m644 "$src/libdeflate.h" "$prefix/include/libdeflate.h"
  write_pc libdeflate "-ldeflate" "-DLIBDEFLATE_STATIC" "${version[libdeflate]}"
}

build_libjpeg-turbo() {
  cmake_dep "$1" "$2" -DENABLE_SHARED=OFF -DENABLE_STATIC=ON -DWITH_TURBOJPEG=ON \
    -DWITH_JAVA=OFF -DCMAKE_ASM_NASM_COMPILER=nasm -DCMAKE_INSTALL_DOCDIR="$prefix/share/doc/libjpeg-turbo"
}

build_libspng() {
  # One C file; its CMake file cannot build the static library alone.
  local src=$1 bld=$2
  mkdir -p "$bld"
  ${triple}-gcc-posix $cross_flags -DNDEBUG -DSPNG_STATIC -I"$prefix/include" \
    -c "$src/spng/spng.c" -o "$bld/spng.o"
  rm -f "$bld/libspng.a"
  ${triple}-gcc-ar-posix rcs "$bld/libspng.a" "$bld/spng.o"
  install -D -m644 "$bld/libspng.a" "$prefix/lib/libspng.a"
  install -D -m644 "$src/spng/spng.h" "$prefix/include/spng.h"
  # Without SPNG_STATIC the header declares its functions as DLL imports.
  write_pc spng "-lspng" "-DSPNG_STATIC" "${version[libspng]}" zlib
}

build_tiff() {
  cmake_dep "$1" "$2" -Dtiff-tools=OFF -Dtiff-tests=OFF -Dtiff-contrib=OFF -Dtiff-docs=OFF \
    -Dtiff-deprecated=OFF -Dcxx=OFF -Dzlib=ON -Dlibdeflate=ON -Djpeg=ON -Dold-jpeg=ON \
    -Djbig=OFF -Dlerc=OFF -Dlzma=OFF -Dzstd=OFF -Dwebp=OFF -Dpixarlog=ON
  flatten_pc "$prefix/lib/pkgconfig/libtiff-4.pc"
}

build_exiv2() {
  cmake_dep "$1" "$2" -DEXIV2_ENABLE_XMP=OFF -DEXIV2_ENABLE_EXTERNAL_XMP=OFF \
    -DEXIV2_ENABLE_NLS=OFF -DEXIV2_ENABLE_PNG=ON -DEXIV2_ENABLE_BMFF=ON \
    -DEXIV2_ENABLE_WEBREADY=OFF -DEXIV2_ENABLE_CURL=OFF -DEXIV2_ENABLE_SSH=OFF \
    -DEXIV2_ENABLE_VIDEO=OFF -DEXIV2_ENABLE_PRINTUCS2=ON -DEXIV2_ENABLE_LENSDATA=ON \
    -DEXIV2_BUILD_SAMPLES=OFF -DEXIV2_BUILD_EXIV2_COMMAND=OFF -DEXIV2_BUILD_UNIT_TESTS=OFF \
    -DEXIV2_BUILD_FUZZ_TESTS=OFF -DEXIV2_BUILD_DOC=OFF -DEXIV2_ENABLE_WIN_UNICODE=OFF \
    -DEXIV2_TEAM_WARNINGS_AS_ERRORS=OFF -DIconv_IS_BUILT_IN=OFF
  # A static Exiv2 is used without DLL import declarations.
  local pc=$prefix/lib/pkgconfig/exiv2.pc
  write_pc exiv2 "-lexiv2 -lexiv2-xmp -lpsapi -lws2_32 -lshell32" "-Dexiv2lib_STATIC" "${version[exiv2]}" zlib
  [[ -f $prefix/lib/libexiv2-xmp.a ]] || sed -i 's/ -lexiv2-xmp//' "$pc"
}

build_libraw() {
  # The thread-safe library only, with JPEG (lossy DNG) and zlib (deflated
  # DNG) as halvorn's Linux build has them. The object list comes from
  # LibRaw's MinGW makefile, whose own rules build only the single-threaded
  # flavour.
  local src=$1 bld=$2
  mkdir -p "$bld"
  local objects
  make -C "$src" -f Makefile.mingw -pn >"$bld.vars" 2>/dev/null || true
  objects=$(grep '^LIB_OBJECTS' "$bld.vars" | head -1 | tr ' ' '\n' |
    sed -n 's|^object/\(.*\)\.o$|\1|p')
  local name file
  for name in $objects; do
    file=$(find "$src/src" -name "$name.cpp" | head -1)
    [[ -n $file ]] || { echo "build-windows.sh: LibRaw source $name.cpp not found" >&2; return 1; }
    echo "$file"
  done | xargs -P "$jobs" -I{} sh -c \
    'f={}; '"${triple}-g++-posix $cross_flags -DNDEBUG -pthread -w -DUSE_JPEG -DUSE_ZLIB -DLIBRAW_NODLL -I'$src' -I'$prefix/include'"' -c "$f" -o "'"$bld"'/$(basename "$f" .cpp).o"' \
    >"$bld.log" 2>&1 || { tail -30 "$bld.log" >&2; return 1; }
  rm -f "$bld/libraw_r.a"
  ${triple}-gcc-ar-posix rcs "$bld/libraw_r.a" "$bld"/*.o
  install -D -m644 "$bld/libraw_r.a" "$prefix/lib/libraw_r.a"
  mkdir -p "$prefix/include/libraw"
  install -m644 "$src"/libraw/*.h "$prefix/include/libraw/"
  write_pc libraw_r "-lraw_r -lws2_32" "-DLIBRAW_NODLL" "${version[libraw]}" "libjpeg zlib"
}

build_fmtlib() {
  cmake_dep "$1" "$2" -DFMT_DOC=OFF -DFMT_TEST=OFF -DFMT_INSTALL=ON
}

build_onetbb() {
  # The one DLL: the task scheduler keeps per-thread state that a static
  # copy per module would split.
  cmake_dep "$1" "$2" -DBUILD_SHARED_LIBS=ON -DTBB_TEST=OFF -DTBB_EXAMPLES=OFF \
    -DTBB_STRICT=OFF -DTBBMALLOC_BUILD=OFF -DTBBMALLOC_PROXY_BUILD=OFF -DTBB_ENABLE_IPO=OFF
}

build_highway() {
  # halvorn includes only hwy/highway.h; the contrib kernels (sorting, image)
  # are left out, and an empty libhwy-contrib names that choice.
  cmake_dep "$1" "$2" -DHWY_ENABLE_TESTS=OFF -DHWY_ENABLE_EXAMPLES=OFF -DHWY_ENABLE_CONTRIB=OFF \
    -DHWY_ENABLE_INSTALL=ON -DHWY_FORCE_STATIC_LIBS=ON -DHWY_WARNINGS_ARE_ERRORS=OFF
  write_pc libhwy-contrib "" "" "${version[highway]}" libhwy
}

build_googletest() {
  cmake_dep "$1" "$2" -DBUILD_GMOCK=ON -DINSTALL_GTEST=ON -Dgtest_disable_pthreads=OFF
}

started=$SECONDS
mkdir -p "$cache/build-$key"
for p in "${packages[@]}"; do
  [[ -z $only || $only == *,$p,* ]] || continue
  stamp=$prefix/.built-$p
  [[ -f $stamp ]] && continue
  # Another run may be building it right now: wait for it, then look again.
  exec 9>"$cache/build-$key/$p.lock"
  flock 9
  if [[ ! -f $stamp ]]; then
    log "building $p ${version[$p]} for $triple"
    t0=$SECONDS
    "build_$p" "${tree[$p]}" "$cache/build-$key/$p"
    echo "$((SECONDS - t0))" >"$stamp"
    log "$p built in $((SECONDS - t0)) s"
  fi
  exec 9>&-
done
if ((SECONDS - started > 5)); then log "libraries built in $((SECONDS - started)) s"; fi
((deps_only)) && exit 0

# --- 3. halvorn ----------------------------------------------------------------
if command -v ccache >/dev/null; then
  export CMAKE_CXX_COMPILER_LAUNCHER=ccache CMAKE_C_COMPILER_LAUNCHER=ccache
  export CCACHE_BASEDIR=$root CCACHE_NOHASHDIR=1 CCACHE_SLOPPINESS=time_macros
fi
# Test discovery runs each test program under Wine at link time; Wine's own
# notes would bury the build's output.
export WINEDEBUG=${WINEDEBUG:--all}
log "building halvorn in $build"
cmake -S . -B "$build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64.cmake" \
  -DHALVORN_WIN_PREFIX="$prefix" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DHALVORN_WERROR=ON \
  -DHALVORN_BENCH=OFF -DHALVORN_TESTS=$with_tests >/dev/null
cmake --build "$build" -j "$jobs"

# --- 4. the zip ----------------------------------------------------------------
ver=$(sed -n 's/^project(halvorn VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
name=halvorn-$ver-windows-x86_64
stage=$build/zip/$name
rm -rf "$build/zip"
mkdir -p "$stage"
for f in halvorn.exe halvorn-rawproc.exe halvorn_rawdec.dll halvorn-skygen.exe; do
  cp "$build/bin/$f" "$stage/"
done
cp "$build"/bin/*.dll "$stage/"
# Debug information stays in the build folder.
for f in "$stage"/*.exe "$stage"/*.dll; do ${triple}-strip --strip-debug "$f"; done
cp README.md "$stage/"
rm -f "$build/$name.zip"
(cd "$build/zip" && zip -qr9 "$build/$name.zip" "$name")
log "packed $build/$name.zip"
