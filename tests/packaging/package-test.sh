#!/usr/bin/env bash
# Builds the Debian package from this build tree, as `make package` does, and
# checks what a machine would get from it: the file list and modes, the
# control fields, the unit under systemd-analyze with the installed paths,
# lintian's errors, and what the maintainer scripts do on install, removal
# and purge (in a private mount namespace, on scratch directories only).
# Exits 77 (skipped) where a tool it needs is missing.
set -euo pipefail
build=$1 version=$2 withApp=$3

for tool in cpack dpkg-deb dpkg-shlibdeps lintian systemd-analyze unshare; do
  if ! command -v "$tool" >/dev/null; then
    echo "skipped: $tool is not installed"
    exit 77
  fi
done

work=$(mktemp -d /tmp/tessaron-package-XXXXXX)
trap 'rm -rf "$work"' EXIT
failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

if ! cpack --config "$build/CPackConfig.cmake" -G DEB -B "$work/out" >"$work/cpack.log" 2>&1; then
  cat "$work/cpack.log"
  exit 1
fi
deb="$work/out/tessaron_${version}_$(dpkg --print-architecture).deb"
if [[ ! -f $deb ]]; then
  ls -l "$work/out"
  echo "FAIL: no $deb"
  exit 1
fi

# Every file with its mode and owner, and nothing else: no test program or
# build file may slip in.
expected=(
  "-rwxr-xr-x root/root ./usr/sbin/tessarond"
  "-rw-r--r-- root/root ./lib/systemd/system/tessarond.service"
  "-rw-r--r-- root/root ./lib/systemd/system/tessarond.path"
  "-rw-r--r-- root/root ./usr/share/doc/tessaron/appsettings.json.example"
  "-rw-r--r-- root/root ./usr/share/doc/tessaron/changelog.gz"
  "-rw-r--r-- root/root ./usr/share/doc/tessaron/copyright"
)
if [[ $withApp == ON ]]; then
  expected+=(
    "-rwxr-xr-x root/root ./usr/bin/TessaronApp"
    "-rw-r--r-- root/root ./usr/share/applications/tessaron.desktop"
    "-rw-r--r-- root/root ./etc/xdg/autostart/tessaron.desktop"
    "-rw-r--r-- root/root ./usr/share/icons/hicolor/scalable/apps/tessaron.svg"
    "-rw-r--r-- root/root ./usr/share/icons/hicolor/256x256/apps/tessaron.png"
  )
fi
actual=$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ {print $1, $2, $6}' | sort)
wanted=$(printf '%s\n' "${expected[@]}" | sort)
[[ $actual == "$wanted" ]] || fail "files differ:"$'\n'"$(diff <(echo "$wanted") <(echo "$actual"))"
dpkg-deb -c "$deb" | awk '{print $1, $2, $6}' | grep -qx 'drwx------ root/root ./var/lib/tessaron/' ||
  fail "no data directory /var/lib/tessaron of mode 0700"

field() { dpkg-deb -f "$deb" "$1"; }
[[ $(field Package) == tessaron ]] || fail "Package: $(field Package)"
[[ $(field Version) == "$version" ]] || fail "Version: $(field Version)"
[[ $(field Recommends) == "openresolv | resolvconf | systemd-resolved" ]] || fail "Recommends: $(field Recommends)"
depends=$(field Depends)
needed=(wireguard-go iproute2 init-system-helpers libc6 libcurl4 libssl3 libsystemd0 libicu72)
[[ $withApp == ON ]] && needed+=(libqt6widgets6 libqt6svg6 libqt6dbus6 libqrencode4)
for package in "${needed[@]}"; do
  grep -Eq "(^|, )$package( |,|$)" <<<"$depends" || fail "Depends lacks $package: $depends"
done

dpkg-deb -e "$deb" "$work/control"
[[ $(cat "$work/control/conffiles" 2>/dev/null) == /etc/xdg/autostart/tessaron.desktop || $withApp != ON ]] ||
  fail "conffiles: $(cat "$work/control/conffiles" 2>/dev/null)"
for script in postinst prerm postrm; do
  [[ -x $work/control/$script ]] || fail "no executable $script"
done

# The unit in the installed tree, beside the system's own targets and slices
# that it is ordered against.
dpkg-deb -x "$deb" "$work/root"
cp -a /lib/systemd/system/*.target /lib/systemd/system/*.slice "$work/root/lib/systemd/system/"
for unit in tessarond.service tessarond.path; do
  if ! systemd-analyze verify --root="$work/root" "/lib/systemd/system/$unit" >"$work/verify.log" 2>&1; then
    fail "systemd-analyze verify $unit:"$'\n'"$(cat "$work/verify.log")"
  fi
done

# Before it is configured the service is not started at all, rather than
# started, failing and restarted for ever: it is conditioned on the daemon's
# settings file, and the path unit starts it once the file is there.
# unitValue FILE KEY: the value of each KEY= line of a unit file.
unitValue() { sed -n "s/^$2=//p" "$work/root/lib/systemd/system/$1"; }
settings=/var/lib/tessaron/appsettings.json
[[ $(unitValue tessarond.service ConditionPathExists) == "$settings" ]] ||
  fail "the service is not conditioned on $settings: $(unitValue tessarond.service ConditionPathExists)"
[[ $(unitValue tessarond.path PathExists) == "$settings" ]] ||
  fail "the path unit does not wait for $settings: $(unitValue tessarond.path PathExists)"
[[ $(unitValue tessarond.path Unit) == tessarond.service ]] ||
  fail "the path unit does not start tessarond.service: $(unitValue tessarond.path Unit)"

# Errors only: lintian's warnings are advice (a program without a manual page).
lintian --no-tag-display-limit "$deb" >"$work/lintian.log" 2>&1 || true
if grep -q '^E:' "$work/lintian.log"; then
  fail "lintian errors:"$'\n'"$(grep '^E:' "$work/lintian.log")"
fi

# The maintainer scripts, run as dpkg runs them, against scratch copies of
# everything they touch: /var/lib (the data directory and the helper's
# enable state), the systemd unit directories, and /run (so that a systemd
# running here is never asked to start or stop anything).
if [[ $(id -u) -eq 0 ]]; then
  export work
  unshare --mount --propagation private bash -euo pipefail -c '
    for dir in /var/lib /etc/systemd/system /run /lib/systemd/system; do
      mount -t tmpfs tmpfs "$dir"
    done
    # The settings file the unit is conditioned on is the one the daemon
    # reads: without it, the daemon says which file it looked for.
    missing=$("$work/root/usr/sbin/tessarond" 2>&1 || true)
    [[ $missing == "/var/lib/tessaron/appsettings.json not found."* ]] ||
      { echo "FAIL: the daemon without settings says: $missing"; exit 1; }
    cp "$work/root/lib/systemd/system/tessarond.service" "$work/root/lib/systemd/system/tessarond.path" \
      /lib/systemd/system/
    wants=/etc/systemd/system/multi-user.target.wants/tessarond.service
    pathWants=/etc/systemd/system/paths.target.wants/tessarond.path
    # As dpkg runs them: the helper that enables the unit insists on it.
    run() {
      DPKG_MAINTSCRIPT_PACKAGE=tessaron DPKG_MAINTSCRIPT_NAME=$1 DPKG_ROOT= "$work/control/$@"
    }
    run postinst configure
    [[ $(stat -c %a /var/lib/tessaron) == 700 ]] || { echo "FAIL: install: no data directory of mode 0700"; exit 1; }
    [[ -L $wants ]] || { echo "FAIL: install: the unit is not enabled"; exit 1; }
    [[ -L $pathWants ]] || { echo "FAIL: install: the path unit is not enabled"; exit 1; }
    echo settings >/var/lib/tessaron/appsettings.json
    run postinst configure 1.0.0
    [[ -L $wants ]] || { echo "FAIL: upgrade: the unit is no longer enabled"; exit 1; }
    [[ -L $pathWants ]] || { echo "FAIL: upgrade: the path unit is no longer enabled"; exit 1; }
    # A removal with a DNS tunnel up: its marker and its resolvconf entry,
    # as the daemon leaves them, over the LAN entry of a DHCP client, on
    # scratch resolver files. The systemd branch runs, its commands reaching
    # no systemd (/run is scratch).
    resolvconf=$(command -v resolvconf || true)
    if [[ -n $resolvconf ]]; then
      printf "# Generated by resolvconf\n" >"$work/resolv.conf"
      printf "resolv_conf=/etc/resolv.conf\nstate_dir=/run/resolvconf\n" >"$work/resolvconf.conf"
      mount --bind "$work/resolv.conf" /etc/resolv.conf
      mount --bind "$work/resolvconf.conf" /etc/resolvconf.conf
      printf "nameserver 192.0.2.53\nsearch lan.example\n" | "$resolvconf" -a eth0.dhclient
      before=$(cat /etc/resolv.conf)
      mkdir -p /var/lib/tessaron/run /run/systemd/system
      printf "{\"profile\":\"work\",\"iface\":\"utun7\",\"pid\":4242,\"dns\":{\"servers\":[\"10.77.0.1\"],\"searchDomains\":[\"corp.example\"]}}" \
        >/var/lib/tessaron/run/work.json
      printf "nameserver 10.77.0.1\nsearch corp.example\n" | "$resolvconf" -a utun7 -m 0 -x
      grep -qx "nameserver 10.77.0.1" /etc/resolv.conf || { echo "FAIL: the tunnel entry did not take"; exit 1; }
    fi
    run prerm remove
    if [[ -n $resolvconf ]]; then
      [[ $(cat /etc/resolv.conf) == "$before" ]] ||
        { echo "FAIL: remove left the tunnel DNS:"; cat /etc/resolv.conf; exit 1; }
      rm -r /run/systemd/system /var/lib/tessaron/run
    fi
    run postrm remove
    [[ -f /var/lib/tessaron/appsettings.json ]] || { echo "FAIL: remove took the data directory"; exit 1; }
    run postrm purge
    [[ ! -e /var/lib/tessaron ]] || { echo "FAIL: purge left the data directory"; exit 1; }
    [[ ! -L $wants ]] || { echo "FAIL: purge left the unit enabled"; exit 1; }
    [[ ! -L $pathWants ]] || { echo "FAIL: purge left the path unit enabled"; exit 1; }

    # Again with systemd running, its tools recording what they are asked:
    # the path unit is started with the service and stopped before it, so
    # that it does not start the service again on the way out.
    mkdir -p /run/systemd/system "$work/bin"
    for tool in systemctl deb-systemd-invoke; do
      printf "#!/bin/sh\necho \"%s \$*\" >>\"%s\"\n" "$tool" "$work/calls" >"$work/bin/$tool"
      chmod +x "$work/bin/$tool"
    done
    export PATH=$work/bin:$PATH
    calls() { cat "$work/calls" 2>/dev/null; rm -f "$work/calls"; }
    run postinst configure
    started=$(calls)
    grep -Eq "^deb-systemd-invoke start .*tessarond\.path" <<<"$started" ||
      { echo "FAIL: install does not start the path unit:"; echo "$started"; exit 1; }
    run postinst configure 1.0.0
    upgraded=$(calls)
    grep -Eq "^deb-systemd-invoke (re)?start .*tessarond\.path" <<<"$upgraded" ||
      { echo "FAIL: an upgrade does not start the path unit:"; echo "$upgraded"; exit 1; }
    run prerm remove
    stopped=$(calls)
    [[ $(grep -m1 "^deb-systemd-invoke stop" <<<"$stopped") == "deb-systemd-invoke stop tessarond.path" ]] ||
      { echo "FAIL: removal does not stop the path unit first:"; echo "$stopped"; exit 1; }
    run postrm remove
    run postrm purge
  ' || fail "maintainer scripts"
fi

if ((failures)); then
  echo "$failures checks failed"
  exit 1
fi
echo "package $deb: contents, control fields, unit, lintian and maintainer scripts checked"
