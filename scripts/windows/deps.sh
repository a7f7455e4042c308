#!/usr/bin/env bash
# Cross-builds the Windows dependencies of Marrowfen Connect from Debian's own
# source packages, as static libraries in one prefix:
#   OpenSSL        (TLS for libcurl, SHA-256)
#   libcurl        (with that OpenSSL and MinGW's zlib; http and https only)
#   ICU            (the common library, its data built in)
#   GoogleTest     (GoogleTest and GMock, from /usr/src/googletest)
#   cpp-httplib    (its single header, for the test servers)
#   nlohmann-json  (headers, from the host's package)
#   Qt 6           (Core, Gui, Widgets, Test and the windows and offscreen
#                   platform plugins, static; the same version as the host's
#                   qt6-base-dev-tools, whose moc, rcc and uic it uses)
#
# Cache: ${MARROWFEN_WINDOWS_DEPS_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/marrowfen-connect/windows-deps}
# holds one prefix per cross compiler; inside it each component records the
# version it was built from (.stamps/), so a later run rebuilds only what
# changed and a second run builds nothing. The last line printed on stdout is
# the prefix, for -DMARROWFEN_WINDOWS_DEPS=...; everything else goes to stderr.
#
# An archive of the cache: `deps.sh --pack FILE` builds what is missing, then
# packs the prefix into FILE (tar + zstd); with MARROWFEN_WINDOWS_DEPS_ARCHIVE=FILE
# a prefix that has never been completed here starts from that archive, and
# only what its stamps do not cover (another recipe, newer sources) is built.
# The archive must come from the same cross compiler version (the prefix's name).
#
# Source packages come through apt-get with a private sources directory made
# from the deb entries of this machine's own apt configuration (as deb-src);
# the machine's apt configuration is never changed.
set -euo pipefail
usage() { echo "usage: $0 [--pack FILE]" >&2; exit 2; }
PACK=""
case "${1:-}" in
  --pack) [[ $# -eq 2 && -n "$2" ]] || usage; PACK=$(realpath -m -- "$2") ;;
  "") [[ $# -eq 0 ]] || usage ;;
  *) usage ;;
esac
ARCHIVE=${MARROWFEN_WINDOWS_DEPS_ARCHIVE:-}
[[ -z "$ARCHIVE" ]] || ARCHIVE=$(realpath -m -- "$ARCHIVE")
cd "$(dirname "$0")/../.."
ROOT=$PWD
JOBS=${JOBS:-$(nproc)}
TRIPLET=x86_64-w64-mingw32
# Raised whenever a recipe below changes in a way that changes its result.
RECIPE=2

log() { echo "windows-deps: $*" >&2; }

# --- Tools -------------------------------------------------------------------
need=(g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix libz-mingw-w64-dev
      dpkg-dev googletest nlohmann-json3-dev cmake ninja-build make perl python3
      ca-certificates debian-archive-keyring curl qt6-base-dev-tools zstd)
missing=()
for p in "${need[@]}"; do
  [[ "$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)" == "install ok installed" ]] || missing+=("$p")
done
if ((${#missing[@]})); then
  log "installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq >&2
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >&2
fi

CACHE=${MARROWFEN_WINDOWS_DEPS_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/marrowfen-connect/windows-deps}
V_GCC=$($TRIPLET-g++-posix -dumpfullversion)
PREFIX=$CACHE/mingw-gcc-${V_GCC//[^A-Za-z0-9.+_-]/_}
mkdir -p "$PREFIX/.stamps"
exec 9>"$PREFIX/.lock"
flock 9  # one build of the prefix at a time

WORK=$(mktemp -d "$CACHE/work.XXXXXX")
trap 'rm -rf "$WORK"' EXIT

# --- Starting from an archive -------------------------------------------------
# Only into a prefix that no run has completed (no VERSIONS file yet): a
# prefix built here is kept. VERSIONS is copied last, so an interrupted copy is
# simply done again by the next run.
if [[ -n "$ARCHIVE" && ! -f "$PREFIX/VERSIONS" ]]; then
  [[ -f "$ARCHIVE" ]] || { log "no archive at $ARCHIVE"; exit 1; }
  log "unpacking $ARCHIVE"
  mkdir "$WORK/unpack"
  tar -C "$WORK/unpack" --no-same-owner --zstd -xf "$ARCHIVE"
  packed=$(basename "$PREFIX")
  if [[ "$(ls -A "$WORK/unpack")" != "$packed" || ! -f "$WORK/unpack/$packed/VERSIONS" ]]; then
    log "the archive holds $(ls -A "$WORK/unpack" | tr '\n' ' ')instead of $packed (another compiler?); building instead"
  else
    rm -rf "$PREFIX/.stamps"
    (cd "$WORK/unpack/$packed" && find . -mindepth 1 -maxdepth 1 ! -name VERSIONS ! -name .lock \
       -exec cp -a --remove-destination -t "$PREFIX" {} +)
    cp -a "$WORK/unpack/$packed/VERSIONS" "$PREFIX/VERSIONS"
    log "unpacked into $PREFIX"
  fi
  rm -rf "$WORK/unpack"
fi
mkdir -p "$PREFIX/.stamps"

# --- Private apt sources (deb-src twins of the machine's deb entries) ---------
APTDIR=$WORK/apt
mkdir -p "$APTDIR/sources" "$APTDIR/lists/partial" "$APTDIR/cache/archives/partial"
shopt -s nullglob
n=0
for f in /etc/apt/sources.list.d/*.sources; do
  sed -E 's/^Types:.*/Types: deb-src/' "$f" > "$APTDIR/sources/$((n++)).sources"
done
for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
  [[ -f "$f" ]] || continue
  grep -E '^[[:space:]]*deb[[:space:]]' "$f" | sed -E 's/^[[:space:]]*deb[[:space:]]/deb-src /' \
    > "$APTDIR/sources/$((n++)).list" || true
done
shopt -u nullglob
APT=(-o Dir::Etc::SourceList=/dev/null -o Dir::Etc::SourceParts="$APTDIR/sources"
     -o Dir::State::Lists="$APTDIR/lists" -o Dir::Cache="$APTDIR/cache" -o Debug::NoLocking=1)
LISTS_READY=""
update_lists() {
  [[ -n "$LISTS_READY" ]] && return
  apt-get "${APT[@]}" update -qq >&2
  LISTS_READY=1
}

# The newest source version of $1 that the mirror actually serves (a mirror may
# list a security update whose sources it does not carry).
source_version() {
  local v uri
  for v in $(apt-cache "${APT[@]}" showsrc "$1" 2>/dev/null | awk '/^Version:/ {print $2}' | sort -Vr -u); do
    uri=$(apt-get "${APT[@]}" source --print-uris -qq "$1=$v" 2>/dev/null |
          awk -F"'" '/\.dsc'"'"'/ {print $2; exit}')
    if [[ -n "$uri" ]] && curl -sfI --max-time 30 "$uri" >/dev/null; then
      echo "$v"; return
    fi
  done
}

# Unpacks the source package $1 at version $2 into $WORK and prints its directory.
fetch_source() {
  update_lists
  (cd "$WORK" && apt-get "${APT[@]}" source -qq --download-only "$1=$2" >&2 &&
   dpkg-source --no-check -x "$1_${2#*:}.dsc" "$WORK/src-$1" >/dev/null)
  echo "$WORK/src-$1"
}

# The versions a component was built from: its stamp. When the stamp already
# matches, the component is skipped.
stamp_ok() { [[ -f "$PREFIX/.stamps/$1" && "$(cat "$PREFIX/.stamps/$1")" == "$2" ]]; }
stamp_set() { echo "$2" > "$PREFIX/.stamps/$1"; }

run_logged() {  # name command...: runs quietly, shows the log's end on failure
  local name=$1; shift
  if ! "$@" >>"$WORK/$name.log" 2>&1; then
    tail -n 40 "$WORK/$name.log" >&2
    log "$name failed"
    exit 1
  fi
}

# Which source versions to use. Looked up only when some component needs it:
# with everything built for the versions last seen, no network is needed.
declare -A VERSION
resolve() {
  if [[ -z "${VERSION[$1]:-}" ]]; then
    update_lists
    VERSION[$1]=$(source_version "$1")
    [[ -n "${VERSION[$1]}" ]] || { log "no source of $1 on the mirror"; exit 1; }
  fi
  echo "${VERSION[$1]}"
}

start=$SECONDS
step() { log "$1 ($((SECONDS - start)) s)"; }
V_ZLIB=$(dpkg-query -W -f='${Version}' libz-mingw-w64-dev)
V_GTEST=$(dpkg-query -W -f='${Version}' googletest)
V_JSON=$(dpkg-query -W -f='${Version}' nlohmann-json3-dev)
V_QTHOST=$(dpkg-query -W -f='${Version}' qt6-base-dev-tools)

# A run that finds every stamp of the last recorded versions in place skips the
# source lists altogether (offline runs work once the cache is filled).
if [[ -f "$PREFIX/.stamps/sources" ]]; then
  while read -r name version; do VERSION[$name]=$version; done < "$PREFIX/.stamps/sources"
fi
refresh_versions() {
  # At most once a day the mirror is asked for newer sources.
  if [[ ! -f "$PREFIX/.stamps/sources" ]] || [[ -n "$(find "$PREFIX/.stamps/sources" -mmin +1440)" ]]; then
    if update_lists 2>/dev/null; then
      for name in openssl curl icu cpp-httplib; do
        v=$(source_version "$name"); [[ -n "$v" ]] && VERSION[$name]=$v
      done
      for name in openssl curl icu cpp-httplib; do echo "$name ${VERSION[$name]:-}"; done > "$PREFIX/.stamps/sources"
    elif [[ ! -f "$PREFIX/.stamps/sources" ]]; then
      log "cannot read Debian's source lists"; exit 1
    else
      log "source lists unavailable; keeping the versions last seen"
    fi
  fi
}
refresh_versions

# --- OpenSSL ----------------------------------------------------------------
S_OPENSSL="r$RECIPE openssl $(resolve openssl)"
if ! stamp_ok openssl "$S_OPENSSL"; then
  step "openssl $(resolve openssl)"
  src=$(fetch_source openssl "$(resolve openssl)")
  # No configuration file is ever loaded (a Windows user could plant one at
  # the built-in OPENSSLDIR), and OPENSSLDIR lies where only administrators
  # can write.
  run_logged openssl bash -c "cd '$src' && ./Configure mingw64 --cross-compile-prefix=$TRIPLET- \
      --prefix='$PREFIX' --libdir=lib --openssldir='C:/Windows/System32/marrowfen-connect-ssl' \
      no-shared no-tests no-module no-autoload-config && make -j$JOBS build_libs && make install_dev"
  stamp_set openssl "$S_OPENSSL"
  rm -f "$PREFIX/.stamps/curl"
fi

# --- curl -------------------------------------------------------------------
S_CURL="r$RECIPE curl $(resolve curl) openssl $(resolve openssl) zlib $V_ZLIB"
if ! stamp_ok curl "$S_CURL"; then
  step "curl $(resolve curl)"
  src=$(fetch_source curl "$(resolve curl)")
  run_logged curl bash -c "cd '$src' && { [[ -x configure ]] || autoreconf -fi; } &&
    CC=$TRIPLET-gcc-posix LIBS='-lws2_32 -lcrypt32 -lgdi32 -lbcrypt -luser32 -ladvapi32' \
    ./configure --host=$TRIPLET --prefix='$PREFIX' --with-openssl='$PREFIX' \
      --with-zlib=/usr/$TRIPLET --disable-shared --enable-static \
      --disable-ldap --disable-ldaps --disable-dict --disable-file --disable-ftp \
      --disable-gopher --disable-imap --disable-mqtt --disable-pop3 --disable-rtsp \
      --disable-smb --disable-smtp --disable-telnet --disable-tftp --disable-manual \
      --disable-openssl-auto-load-config \
      --without-libpsl --without-libidn2 --without-brotli --without-zstd \
      --without-nghttp2 --without-libssh2 --without-librtmp --without-ca-bundle \
      --without-ca-path && make -j$JOBS -C lib install && make -C include install"
  stamp_set curl "$S_CURL"
fi

# --- ICU: a native build of the same source for its tools, then the cross build
# The data: Debian's source carries ICU's prebuilt common data; the converter
# tables and their aliases (all the program opens: case mapping is built into
# the common library) become the data library, under the entry point the common
# library looks for.
S_ICU="r$RECIPE icu $(resolve icu) data converters"
if ! stamp_ok icu "$S_ICU"; then
  step "icu $(resolve icu) (native tools)"
  src=$(fetch_source icu "$(resolve icu)")
  icu_src=$src/source
  [[ -x "$icu_src/configure" ]] || icu_src=$(dirname "$(find "$src" -name runConfigureICU | head -n1)")
  mkdir -p "$WORK/icu-native" "$WORK/icu-cross"
  run_logged icu bash -c "cd '$WORK/icu-native' && '$icu_src/runConfigureICU' Linux \
      --disable-tests --disable-samples --disable-extras && make -j$JOBS"
  step "icu $(resolve icu) (windows)"
  run_logged icu bash -c "cd '$WORK/icu-cross' && CC=$TRIPLET-gcc-posix CXX=$TRIPLET-g++-posix \
      '$icu_src/configure' --host=$TRIPLET --with-cross-build='$WORK/icu-native' --prefix='$PREFIX' \
      --enable-static --disable-shared --disable-tests --disable-samples --disable-extras \
      --disable-tools --disable-layoutex --with-data-packaging=static && make -j$JOBS && make install"
  step "icu $(resolve icu) (data: the converters)"
  dat=$(ls "$icu_src"/data/in/icudt*l.dat | head -n 1)
  entry=$(basename "$dat" l.dat)
  mkdir -p "$WORK/icu-data"
  run_logged icu bash -c "cd '$WORK/icu-data' && export LD_LIBRARY_PATH='$WORK/icu-native/lib' &&
      '$WORK/icu-native/bin/icupkg' -l '$dat' -o items.txt &&
      grep -v -E '(^|/)[^/]+\.cnv\$|(^|/)cnvalias\.icu\$' items.txt > remove.txt &&
      '$WORK/icu-native/bin/icupkg' -r remove.txt '$dat' '${entry}l.dat' &&
      '$WORK/icu-native/bin/genccode' -e '$entry' -a gcc-mingw64 -d . '${entry}l.dat' &&
      $TRIPLET-gcc-posix -c '${entry}l_dat.S' -o '${entry}l_dat.o' &&
      rm -f '$PREFIX/lib/libsicudt.a' && $TRIPLET-ar rcs '$PREFIX/lib/libsicudt.a' '${entry}l_dat.o'"
  stamp_set icu "$S_ICU"
fi

# --- GoogleTest / GMock -------------------------------------------------------
S_GTEST="r$RECIPE googletest $V_GTEST"
if ! stamp_ok googletest "$S_GTEST"; then
  step "googletest $V_GTEST"
  run_logged googletest cmake -S /usr/src/googletest -B "$WORK/gtest" -G Ninja \
    -DCMAKE_TOOLCHAIN_FILE="$ROOT/cmake/mingw-w64-x86_64.cmake" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$PREFIX" -DBUILD_SHARED_LIBS=OFF
  run_logged googletest cmake --build "$WORK/gtest" -j "$JOBS"
  run_logged googletest cmake --install "$WORK/gtest"
  stamp_set googletest "$S_GTEST"
fi

# --- cpp-httplib: upstream's single header (Debian's package is a compiled
# library for Linux) ------------------------------------------------------------
S_HTTPLIB="r$RECIPE cpp-httplib $(resolve cpp-httplib)"
if ! stamp_ok cpp-httplib "$S_HTTPLIB"; then
  step "cpp-httplib $(resolve cpp-httplib)"
  src=$(fetch_source cpp-httplib "$(resolve cpp-httplib)")
  install -D -m 644 "$src/httplib.h" "$PREFIX/include/httplib.h"
  stamp_set cpp-httplib "$S_HTTPLIB"
fi

# --- nlohmann-json: header-only, the host's own headers --------------------------
S_JSON="r$RECIPE nlohmann-json $V_JSON"
if ! stamp_ok nlohmann-json "$S_JSON"; then
  step "nlohmann-json $V_JSON"
  rm -rf "$PREFIX/include/nlohmann"
  cp -r /usr/include/nlohmann "$PREFIX/include/nlohmann"
  stamp_set nlohmann-json "$S_JSON"
fi

# --- Qt 6: the source of the host tools' own version (moc, rcc and uic come
# from qt6-base-dev-tools, and must match the libraries exactly) -----------------
# Static, for one self-contained .exe. Only what the desktop and its tests use;
# Qt's own copies of libpng, freetype, harfbuzz and PCRE2, MinGW's zlib, and
# no ICU (Qt uses the system's own functions on Windows). Debian's repacked
# source lacks wintab.h, which tablet support in the windows plugin needs.
QT_RECIPE=1
S_QT="r$RECIPE q$QT_RECIPE qt6-base $V_QTHOST zlib $V_ZLIB gcc $V_GCC"
if ! stamp_ok qt6-base "$S_QT"; then
  step "qt6-base $V_QTHOST"
  src=$(fetch_source qt6-base "$V_QTHOST")
  rm -rf "$PREFIX/qt6"
  run_logged qt6-base cmake -G Ninja -S "$src" -B "$WORK/qt6-build" \
    -DCMAKE_TOOLCHAIN_FILE="$ROOT/cmake/mingw-w64-x86_64.cmake" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$PREFIX/qt6" \
    -DQT_HOST_PATH=/usr -DQT_HOST_PATH_CMAKE_DIR=/usr/lib/x86_64-linux-gnu/cmake \
    -DBUILD_SHARED_LIBS=OFF -DQT_BUILD_EXAMPLES=OFF -DQT_BUILD_TESTS=OFF \
    -DFEATURE_sql=OFF -DFEATURE_network=OFF -DFEATURE_dbus=OFF -DFEATURE_printsupport=OFF \
    -DFEATURE_concurrent=OFF -DFEATURE_xml=OFF -DINPUT_opengl=no -DFEATURE_opengl=OFF \
    -DFEATURE_tabletevent=OFF -DFEATURE_icu=OFF -DFEATURE_system_zlib=ON \
    -DFEATURE_system_png=OFF -DFEATURE_system_jpeg=OFF -DFEATURE_system_freetype=OFF \
    -DFEATURE_system_harfbuzz=OFF -DFEATURE_system_pcre2=OFF
  run_logged qt6-base cmake --build "$WORK/qt6-build" -j "$JOBS"
  run_logged qt6-base cmake --install "$WORK/qt6-build"
  stamp_set qt6-base "$S_QT"
fi

cat "$PREFIX"/.stamps/{openssl,curl,icu,googletest,cpp-httplib,nlohmann-json,qt6-base} > "$PREFIX/VERSIONS"
echo "mingw-w64 g++ $V_GCC, zlib $V_ZLIB" >> "$PREFIX/VERSIONS"
step "ready: $PREFIX"

# --- Packing the prefix into one archive -----------------------------------------
if [[ -n "$PACK" ]]; then
  step "packing into $PACK"
  tmp=$PACK.partial.$$
  trap 'rm -rf "$WORK"; rm -f "$tmp"' EXIT
  # VERSIONS last in the archive as well.
  tar -C "$CACHE" --owner=0 --group=0 --numeric-owner -I 'zstd -T0 -12' -cf "$tmp" \
    -T <(cd "$CACHE" && find "$(basename "$PREFIX")" -mindepth 1 -maxdepth 1 ! -name VERSIONS ! -name .lock |
         LC_ALL=C sort; echo "$(basename "$PREFIX")/VERSIONS")
  mv -f "$tmp" "$PACK"
  step "packed: $PACK, $(du -h "$PACK" | cut -f1)"
fi
echo "$PREFIX"
