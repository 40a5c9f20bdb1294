#!/usr/bin/env bash
# The .deb: built by CPack from a folder without test hooks (build/package), then read back with dpkg-deb:
# the control fields, the program, the desktop entry with its scheme handler, and every icon (PNG files of
# the size their folder names); then judged by lintian (no error, no warning, no hardening note),
# desktop-file-validate and appstreamcli, and checked for the hardening flags, the separate debug symbols
# and the copyright notices of what the program bundles.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
cd "$root"
build=build/package
fail() {
  echo "FAIL: $*" >&2
  exit 1
}

compgen -G 'desktop/program/*.cpp' >/dev/null || fail "the desktop program (desktop/program/) is not in this tree yet"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTESSORA_TEST_HOOKS=OFF \
  -DCMAKE_SKIP_INSTALL_ALL_DEPENDENCY=ON >/dev/null
cmake --build "$build" -j "${TESSORA_JOBS:-$(nproc)}" --target tessora-sync tessora_icons tessora_package_docs
rm -f "$build"/tessora-sync_*.deb "$build"/tessora-sync-dbgsym_*.ddeb
(cd "$build" && cpack -G DEB >/dev/null)
shopt -s nullglob
debs=("$build"/tessora-sync_0.3.9_*.deb)
((${#debs[@]} == 1)) || fail "expected one tessora-sync_0.3.9_<arch>.deb in $build, found ${debs[*]:-none}"
deb=${debs[0]}

field() { dpkg-deb -f "$deb" "$1"; }
[[ "$(field Package)" == tessora-sync ]] || fail "Package: $(field Package)"
[[ "$(field Version)" == 0.3.9 ]] || fail "Version: $(field Version)"
depends=$(field Depends)
for needed in aria2 fonts-noto-cjk 'libgtk-3-0' 'libwebkit2gtk-4.1-0' 'libc6'; do
  [[ ", $depends," == *", $needed"[\ ,]* ]] || fail "Depends lacks $needed: $depends"
done
[[ ", $(field Recommends)," == *", xdg-utils,"* ]] || fail "Recommends lacks xdg-utils: $(field Recommends)"
dpkg-deb -I "$deb" >/dev/null

contents=$(dpkg-deb -c "$deb" | awk '{print $NF}')
want=(./usr/bin/tessora-sync ./usr/share/applications/tessora-sync.desktop
      ./usr/share/icons/hicolor/scalable/apps/tessora-sync.svg ./usr/share/metainfo/cc.tessora.sync.metainfo.xml
      ./usr/share/doc/tessora-sync/copyright ./usr/share/doc/tessora-sync/changelog.gz
      ./usr/share/man/man1/tessora-sync.1.gz)
for size in 16 24 32 48 64 128 256 512; do
  want+=("./usr/share/icons/hicolor/${size}x${size}/apps/tessora-sync.png")
done
for path in "${want[@]}"; do
  grep -qxF "$path" <<<"$contents" || fail "the package lacks $path"
done

unpacked=$(mktemp -d)
symbols=$(mktemp -d)
trap 'rm -rf "$unpacked" "$symbols"' EXIT
dpkg-deb -x "$deb" "$unpacked"
entry="$unpacked/usr/share/applications/tessora-sync.desktop"
for line in 'Name=Tessora' 'Exec=tessora-sync %u' 'MimeType=x-scheme-handler/tessora-sync;' 'Icon=tessora-sync' \
  'Version=1.4' 'Name[zh_CN]=Tessora'; do
  grep -qxF "$line" "$entry" || fail "the desktop entry lacks '$line'"
done
for key in Keywords 'GenericName[zh_CN]' 'Comment[zh_CN]' 'Keywords[zh_CN]'; do
  grep -qF "$key=" "$entry" || fail "the desktop entry has no $key"
done
[[ -x "$unpacked/usr/bin/tessora-sync" ]] || fail "the program is not executable"
python3 - "$unpacked/usr/share/icons/hicolor" <<'EOF'
import pathlib, struct, sys
for png in sorted(pathlib.Path(sys.argv[1]).glob('*x*/apps/tessora-sync.png')):
    data = png.read_bytes()
    if data[:8] != b'\x89PNG\r\n\x1a\n' or data[12:16] != b'IHDR':
        sys.exit(f'FAIL: {png} is not a PNG')
    width, height = struct.unpack('>II', data[16:24])
    want = int(png.parent.parent.name.split('x')[0])
    if (width, height) != (want, want):
        sys.exit(f'FAIL: {png} is {width}x{height}')
EOF

validated=$(desktop-file-validate "$entry" 2>&1) || fail "desktop-file-validate: $validated"
[[ -z "$validated" ]] || fail "desktop-file-validate: $validated"
metainfo="$unpacked/usr/share/metainfo/cc.tessora.sync.metainfo.xml"
appstream=$(appstreamcli validate --no-net "$metainfo" 2>&1) || fail "appstreamcli: $appstream"

# lintian: no error and no warning; of its notes, none about hardening.
report=$(lintian --info --display-info --tag-display-limit 0 "$deb" 2>&1 | grep -Ev '^N:|root privileges' || true)
[[ -z "$report" ]] || sed 's/^/lintian: /' <<<"$report"
bad=$(grep -E '^[EW]: |^I: .*hardening-' <<<"$report" || true)
[[ -z "$bad" ]] || fail "lintian: $bad"

# The copyright file: machine-readable, with a paragraph (copyright and licence) for every npm package the
# interface depends on directly and for the header libraries compiled in.
copyright="$unpacked/usr/share/doc/tessora-sync/copyright"
head -1 "$copyright" | grep -qxF 'Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/' ||
  fail "the copyright file is not in the machine-readable format"
mapfile -t direct < <(node -e 'for (const d of Object.keys(require("./ui/package.json").dependencies)) console.log(d)')
((${#direct[@]} > 0)) || fail "no dependencies read from ui/package.json"
for dep in "${direct[@]}"; do
  grep -qxF "Files: ui/node_modules/$dep/*" "$copyright" || fail "the copyright file has no paragraph for $dep"
done
for lib in asio fmt spdlog; do
  grep -qxF "Files: usr/include/$lib/*" "$copyright" || fail "the copyright file has no paragraph for $lib"
done
python3 - "$copyright" <<'EOF'
import sys
paragraphs = [p for p in open(sys.argv[1], encoding='utf-8').read().split('\n\n') if p.strip()]
for p in paragraphs[1:]:
    fields = {line.split(':', 1)[0] for line in p.splitlines() if line and not line[0].isspace()}
    if 'Files' in fields and not {'Copyright', 'License'} <= fields:
        sys.exit(f'FAIL: copyright paragraph without Copyright or License: {p.splitlines()[0]}')
EOF

# Hardening: stack protector, fortified functions, read-only relocations bound at start. Stripped, with
# the debug symbols in the dbgsym package under the program's build id.
program="$unpacked/usr/bin/tessora-sync"
readelf -dW "$program" | grep -qE 'BIND_NOW|FLAGS.*NOW' || fail "the program is not linked with -z now"
readelf -lW "$program" | grep -q GNU_RELRO || fail "the program has no RELRO segment"
imports=$(readelf --dyn-syms -W "$program")
grep -q '__stack_chk_fail' <<<"$imports" || fail "the program has no stack protector"
grep -qE '__[a-z0-9_]+_chk(@| |$)' <<<"$imports" || fail "the program calls no fortified function"
if readelf -SW "$program" | grep -q '\.debug_info'; then fail "the program is not stripped"; fi
build_id=$(readelf -n "$program" | awk '/Build ID:/ {print $3}')
[[ -n "$build_id" ]] || fail "the program has no build id"
ddebs=("$build"/tessora-sync-dbgsym_0.3.9_*.ddeb)
((${#ddebs[@]} == 1)) || fail "expected one tessora-sync-dbgsym_0.3.9_<arch>.ddeb in $build, found ${ddebs[*]:-none}"
dpkg-deb -x "${ddebs[0]}" "$symbols"
debug_file="$symbols/usr/lib/debug/.build-id/${build_id:0:2}/${build_id:2}.debug"
[[ -f "$debug_file" ]] || fail "the dbgsym package lacks ${debug_file#"$symbols"}"
readelf -SW "$debug_file" | grep -q '\.debug_info' || fail "${debug_file#"$symbols"} holds no debug information"
echo "-- package $deb passed"
