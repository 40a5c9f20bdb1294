#!/usr/bin/env bash
# Installs the desktop entry for this user, pointing at PROGRAM, and makes it the handler of
# "tessora-sync:" links; the scalable icon goes into the user's hicolor theme.
#   scripts/lib/desktop-entry.sh PROGRAM
# Writes $XDG_DATA_HOME/applications/tessora-sync.desktop (default ~/.local/share), runs
# `xdg-mime default tessora-sync.desktop x-scheme-handler/tessora-sync` and update-desktop-database when present.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
program=${1:?usage: desktop-entry.sh PROGRAM}
[[ "$program" == /* ]] || program="$PWD/$program"
# Characters the desktop entry's Exec key would need escaped are refused rather than half-escaped.
if [[ "$program" =~ [\"\`\$\\%[:cntrl:]] ]]; then
  echo "desktop-entry: cannot write an Exec line for the path $program" >&2
  exit 1
fi
data=${XDG_DATA_HOME:-$HOME/.local/share}
apps="$data/applications"
icons="$data/icons/hicolor/scalable/apps"
mkdir -p "$apps" "$icons"
entry="$apps/tessora-sync.desktop"
while IFS= read -r line; do
  if [[ "$line" == Exec=* && "$program" =~ ^[A-Za-z0-9/._+-]+$ ]]; then
    printf 'Exec=%s %%u\n' "$program"
  elif [[ "$line" == Exec=* ]]; then
    # Quoted for the paths that need it; xdg-open's own fallback parser cannot read quotes, GIO can.
    printf 'Exec="%s" %%u\n' "$program"
  else
    printf '%s\n' "$line"
  fi
done <"$root/desktop/packaging/tessora-sync.desktop" >"$entry.tmp"
mv "$entry.tmp" "$entry"
cp "$root/desktop/packaging/icons/tessora-sync.svg" "$icons/tessora-sync.svg"
xdg-mime default tessora-sync.desktop x-scheme-handler/tessora-sync
if command -v update-desktop-database >/dev/null 2>&1; then
  update-desktop-database -q "$apps" || true
fi
echo "desktop entry: $entry (tessora-sync: links open $program)"
