#!/usr/bin/env bash
# The .deb: built by CPack from a folder without test hooks (build/package), then read back with dpkg-deb:
# the control fields, the program, the desktop entry with its scheme handler, and every icon (PNG files of
# the size their folder names).
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
cd "$root"
build=build/package
fail() {
  echo "FAIL: $*" >&2
  exit 1
}

compgen -G 'shell/program/*.cpp' >/dev/null || fail "the desktop program (shell/program/) is not in this tree yet"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTESSORA_TEST_HOOKS=OFF \
  -DCMAKE_SKIP_INSTALL_ALL_DEPENDENCY=ON >/dev/null
cmake --build "$build" -j "${TESSORA_JOBS:-$(nproc)}" --target tessora-sync tessora_icons
rm -f "$build"/tessora-sync_*.deb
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
dpkg-deb -I "$deb" >/dev/null

contents=$(dpkg-deb -c "$deb" | awk '{print $NF}')
want=(./usr/bin/tessora-sync ./usr/share/applications/tessora-sync.desktop
      ./usr/share/icons/hicolor/scalable/apps/tessora-sync.svg)
for size in 16 24 32 48 64 128 256 512; do
  want+=("./usr/share/icons/hicolor/${size}x${size}/apps/tessora-sync.png")
done
for path in "${want[@]}"; do
  grep -qxF "$path" <<<"$contents" || fail "the package lacks $path"
done

unpacked=$(mktemp -d)
trap 'rm -rf "$unpacked"' EXIT
dpkg-deb -x "$deb" "$unpacked"
entry="$unpacked/usr/share/applications/tessora-sync.desktop"
for line in 'Name=Tessora' 'Exec=tessora-sync %u' 'MimeType=x-scheme-handler/tessora-sync;' 'Icon=tessora-sync'; do
  grep -qxF "$line" "$entry" || fail "the desktop entry lacks '$line'"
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
echo "-- package $deb passed"
