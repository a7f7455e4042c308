# shellcheck shell=bash
# What the legs of the test command share. Sourced, not run.
#
# leg_skip LEG REASON: LEG, or a part of it, cannot run here (not root, a
# package that cannot be installed, no network namespaces). Run by hand it says
# "LEG: SKIPPED: REASON" and returns 0; under CI=true (.ci/run sets it) nothing
# may pass for not having run, so it says why it fails and returns 1.
#   [[ $(id -u) -eq 0 ]] || { leg_skip package "needs root"; exit; }
#   leg_skip release "benchmarks: needs root" || status=1
leg_skip() {
  if [[ ${CI:-} == true ]]; then
    echo "$1: FAILED: cannot run: $2 (under CI=true what cannot run fails)" >&2
    return 1
  fi
  echo "$1: SKIPPED: $2"
}

# leg_install PACKAGE...: installs those of the Debian packages that are missing
# (root); prints what it installs. Fails when apt-get does.
leg_install() {
  local missing=() package
  for package in "$@"; do
    [[ $(dpkg-query -W -f='${Status}' "$package" 2> /dev/null || true) == "install ok installed" ]] ||
      missing+=("$package")
  done
  ((${#missing[@]})) || return 0
  echo "installing ${missing[*]}"
  DEBIAN_FRONTEND=noninteractive apt-get update -qq &&
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
}
