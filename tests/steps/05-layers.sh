#!/usr/bin/env bash
# Checks the include arrows of the production code (everything but tests, fuzz targets, tests/ and bench/):
#   - layers depend downwards only: base <- platform <- edge-core <- edge-node, desktop <- app (desktop builds
#     on edge-core, as edge-node does; only app/ sees both);
#   - the backends of the framework layer (platform/ui/headless/, platform/ui/gtk/) are included from app/ only
#     (and from their own folder); edge-core never includes platform/ui/ at all;
#   - no production file includes tests/;
#   - no two folders of edge-core include each other (a general piece that both need belongs below both), as
#     whole folders (the first level below edge-core/) nor as the folders that hold the files;
#   - the folders of desktop/ stand on the floors below, each using its own floor and those under it, and no two
#     of them include each other (a folder nested in one, such as server/proxy, is a room of that folder);
#   - every header opens with its comment, then `#pragma once`;
#   - ARCHITECTURE.md, the map of the tree, names the same layers and desktop floors as this check.
# Every offending include is named with its file and line; for a pair of folders, both arrows are.
#
#   tests/steps/05-layers.sh [ROOT]     check the tree at ROOT (default: this checkout)
#   tests/steps/05-layers.sh --self-test
#                                       run the check on small planted trees and confirm that it tells
#                                       each fault, and passes a clean tree
set -euo pipefail

# The layers, lowest first, and the floors of desktop/, lowest first; ARCHITECTURE.md repeats both.
layer_order="base <- platform <- edge-core <- edge-node, desktop <- app"
desktop_floors="records app_config
state grants
server commands updates diagnostics model_runs chat task_queue
edge_api runtimes_api self_test
shell"

# Prints the faults of the tree at $1; exit status 1 when there is any.
check() {
  local root=$1
  (
    cd "$root"
    status=0
    # Sources only (no build or node_modules folders); test code is what includes tests/support and fakes.
    find base platform edge-core edge-node desktop app \
        \( -name build -o -name node_modules -o -name testdata \) -prune -o \
        -type f \( -name '*.cpp' -o -name '*.hpp' -o -name '*.h' -o -name '*.inc' \) \
        ! -name '*_test.cpp' ! -name '*_fuzz.cpp' ! -name '*test_fixture.hpp' -print 2>/dev/null |
      sort | xargs -r grep -HnE '^[[:space:]]*#[[:space:]]*include[[:space:]]*["<]' /dev/null |
      awk -v floors="$desktop_floors" -v order="$layer_order" '
        # Layer of a path: its first folder, with the framework backends apart.
        function layer(p) {
          if (p ~ /^platform\/ui\/(headless|gtk)\//) return "ui-backend"
          if (p ~ /^platform\/ui\//) return "ui"
          split(p, part, "/")
          return part[1]
        }
        # The edge-core folder of a path: the folder that holds it, below edge-core/ (a subsystem nested in
        # another, such as runtime_drivers/codex, is a folder of its own; "(top level)" for the files
        # directly in edge-core/).
        function core_folder(p,   dir) {
          dir = p; sub(/\/[^\/]*$/, "", dir); sub(/^edge-core\/?/, "", dir)
          return dir == "" ? "(top level)" : dir
        }
        # The top-level folder below edge-core/ or desktop/ ("(top level)" for the files directly in it).
        function whole_folder(p,   part) {
          if (split(p, part, "/") < 3) return "(top level)"
          return part[2]
        }
        # Notes the arrow of `file` to `target` between folders a and b of one kind ("core": the edge-core
        # folders that hold the files, "whole": edge-core top-level folders, "desktop"), for the END block.
        function note(kind, a, b,   key) {
          if (a == b) return
          key = kind SUBSEP a SUBSEP b
          if (!(key in arrow)) { arrow[key] = ""; pairs[++npairs] = key }
          arrow[key] = arrow[key] sprintf("    %s:%s -> %s\n", file, line, target)
        }
        function backend(p,   part) {
          split(p, part, "/")
          return part[1] "/" part[2] "/" part[3]
        }
        BEGIN {
          # What each layer may include, besides itself.
          allowed["base"] = ""
          allowed["platform"] = "base"
          allowed["ui"] = "base platform"
          allowed["ui-backend"] = "base platform ui"
          allowed["edge-core"] = "base platform"
          allowed["edge-node"] = "base platform edge-core"
          allowed["desktop"] = "base platform ui edge-core"
          allowed["app"] = "base platform ui ui-backend edge-core edge-node desktop"
          nfloors = split(floors, floor_line, "\n")
          for (i = 1; i <= nfloors; i++) {
            n = split(floor_line[i], room, " ")
            for (j = 1; j <= n; j++) floor[room[j]] = i
          }
          faults = 0
        }
        {
          # file:line:#include "target"
          file = $0; sub(/:.*/, "", file)
          rest = substr($0, length(file) + 2)
          line = rest; sub(/:.*/, "", line)
          target = rest; sub(/^[^"<]*["<]/, "", target); sub(/[">].*/, "", target)
          if (target !~ /\//) next               # a header beside the file, or a system header
          from = layer(file); to = layer(target)
          if (to == "tests") {
            printf "%s:%s: includes %s: production code never includes tests/\n", file, line, target
            faults++; next
          }
          if (!(to in allowed)) next             # a library outside the tree (<boost/...>, <gtest/...>)
          same = from == to && (to != "ui-backend" || backend(file) == backend(target))
          if (!same && index(" " allowed[from] " ", " " to " ") == 0) {
            if (to == "ui-backend")
              why = "a backend of platform/ui is included from app/ only"
            else if (from == "edge-core" && to == "ui")
              why = "edge-core never includes platform/ui/"
            else
              why = "runs up a layer (" order ")"
            printf "%s:%s: includes %s: %s\n", file, line, target, why
            faults++; next
          }
          if (from == "edge-core" && to == "edge-core") {
            note("core", core_folder(file), core_folder(target))
            note("whole", whole_folder(file), whole_folder(target))
          }
          if (from == "desktop" && to == "desktop") {
            a = whole_folder(file); b = whole_folder(target)
            if (a == b) next
            for (k = 1; k <= 2; k++) {
              f = k == 1 ? a : b
              if (f != "(top level)" && !(f in floor) && !(f in floorless)) {
                floorless[f] = 1
                printf "desktop/%s has no floor in the order of desktop/ (%s:%s -> %s)\n", f, file, line, target
                faults++
              }
            }
            if ((a in floor) && (b in floor) && floor[b] > floor[a]) {
              printf "%s:%s: includes %s: runs up the floors of desktop/ (desktop/%s stands on floor %d, desktop/%s on %d)\n",
                     file, line, target, a, floor[a], b, floor[b]
              faults++
            }
            note("desktop", a, b)
          }
        }
        END {
          # The pairs of the folders that hold the files first: a pair of whole folders that is one of those
          # is not told again.
          for (pass = 1; pass <= 2; pass++)
            for (i = 1; i <= npairs; i++) {
              split(pairs[i], ab, SUBSEP)
              kind = ab[1]; a = ab[2]; b = ab[3]
              if ((kind == "whole") != (pass == 2)) continue
              back = kind SUBSEP b SUBSEP a
              if (!(back in arrow) || a > b) continue   # one way only, or named from the other side
              if (kind == "whole" && (("core" SUBSEP a SUBSEP b) in told)) continue
              told[pairs[i]] = 1
              top = kind == "desktop" ? "desktop" : "edge-core"
              printf "%s/%s and %s/%s include each other:\n", top, a, top, b
              printf "  %s/%s -> %s/%s\n%s", top, a, top, b, arrow[pairs[i]]
              printf "  %s/%s -> %s/%s\n%s", top, b, top, a, arrow[back]
              faults++
            }
          exit faults > 0
        }' || status=1
    # Every header: its opening comment, then `#pragma once` before anything else.
    { find base platform edge-core edge-node desktop app tests bench \
        \( -name build -o -name node_modules -o -name testdata \) -prune -o \
        -type f \( -name '*.hpp' -o -name '*.h' \) -print 2>/dev/null || true; } | sort |
      xargs -r awk '
        FNR == 1 { step = 0 }
        step == 2 { next }
        step == 0 && /^\/\// { next }
        step == 0 {
          if ($0 ~ /^#pragma once[[:space:]]*$/) { step = 1; next }
          printf "%s:%d: a header opens with its comment, then #pragma once\n", FILENAME, FNR; bad++; step = 2; next
        }
        step == 1 {
          if (FNR == 2 && $0 ~ /^\/\//) {
            printf "%s: #pragma once stands before the opening comment, which comes first\n", FILENAME; bad++
          }
          step = 2
        }
        END { exit bad > 0 }' || status=1
    # The map names the same layers and floors.
    if [ -f ARCHITECTURE.md ]; then
      local mapped
      mapped=$(sed -n 's/^floor [0-9][0-9]*  *//p' ARCHITECTURE.md)
      if [ "$mapped" != "$desktop_floors" ]; then
        echo "ARCHITECTURE.md: its floors of desktop/ differ from the check's:"
        diff <(echo "$desktop_floors") <(echo "$mapped") | sed 's/^/  /' || true
        status=1
      fi
      if ! grep -qF -- "$layer_order" ARCHITECTURE.md; then
        echo "ARCHITECTURE.md: does not name the layers as the check does ($layer_order)"
        status=1
      fi
    fi
    exit $status
  )
}

# One planted tree per fault the check must tell, and one clean tree. Each case: a name, the text that the
# check must print (empty: it must pass), then the files as "path:include target" (or a bare path for a file
# that includes nothing, or a target of the form =name for the planted texts below).
self_test() {
  local cases=(
    "clean||base/a.hpp base/s.cpp:<boost/asio.hpp> edge-core/p/d/a.cpp:edge-core/b/x.hpp edge-core/b/x.cpp:edge-core/q/s.hpp edge-core/p/d/b.cpp:edge-core/p/s.hpp desktop/shell/s.cpp:desktop/server/h.hpp desktop/server/h.cpp:desktop/server/proxy/p.hpp desktop/server/proxy/p.cpp:desktop/server/h.hpp desktop/updates/u.cpp:desktop/commands/c.hpp desktop/commands/c.cpp:desktop/state/s.hpp desktop/r.cpp:desktop/state/s.hpp platform/b.hpp:base/a.hpp edge-core/x/c.hpp:platform/b.hpp edge-core/y/d.hpp:edge-core/x/c.hpp edge-node/e.cpp:edge-core/y/d.hpp desktop/f.cpp:edge-core/y/d.hpp app/main.cpp:platform/ui/gtk/w.hpp app/m.cpp:desktop/f.hpp platform/ui/gtk/w.cpp:platform/ui/gtk/w.hpp base/a_test.cpp:edge-node/e.hpp edge-core/x/x_test_fixture.hpp:tests/support/s.hpp"
    "base up to platform|base/a.cpp:1: includes platform/b.hpp: runs up a layer|base/a.cpp:platform/b.hpp"
    "in angle brackets|base/a.cpp:1: includes edge-core/x/c.hpp: runs up a layer|base/a.cpp:<edge-core/x/c.hpp>"
    "platform up to edge-core|platform/b.cpp:1: includes edge-core/x/c.hpp: runs up a layer|platform/b.cpp:edge-core/x/c.hpp"
    "edge-core up to edge-node|edge-core/x/c.cpp:1: includes edge-node/e.hpp: runs up a layer|edge-core/x/c.cpp:edge-node/e.hpp"
    "edge-core into desktop|edge-core/x/c.cpp:1: includes desktop/f.hpp: runs up a layer|edge-core/x/c.cpp:desktop/f.hpp"
    "desktop up to app|desktop/f.cpp:1: includes app/mode.hpp: runs up a layer|desktop/f.cpp:app/mode.hpp"
    "desktop beside edge-node|desktop/f.cpp:1: includes edge-node/e.hpp: runs up a layer|desktop/f.cpp:edge-node/e.hpp"
    "backend from desktop|desktop/f.cpp:1: includes platform/ui/headless/h.hpp: a backend of platform/ui|desktop/f.cpp:platform/ui/headless/h.hpp"
    "backend from another|platform/ui/gtk/w.cpp:1: includes platform/ui/headless/h.hpp: a backend|platform/ui/gtk/w.cpp:platform/ui/headless/h.hpp"
    "edge-core into platform/ui|edge-core/x/c.cpp:1: includes platform/ui/window.hpp: edge-core never includes platform/ui/|edge-core/x/c.cpp:platform/ui/window.hpp"
    "production into tests|platform/b.cpp:1: includes tests/support/s.hpp: production code never|platform/b.cpp:tests/support/s.hpp"
    "two folders|edge-core/x/c.cpp:1 -> edge-core/y/d.hpp|edge-core/x/c.cpp:edge-core/y/d.hpp edge-core/y/d.cpp:edge-core/x/c.hpp"
    "a folder and one inside it|edge-core/p and edge-core/p/d include each other|edge-core/p/d/a.cpp:edge-core/p/s.hpp edge-core/p/s.cpp:edge-core/p/d/a.hpp"
    "two whole folders|edge-core/b and edge-core/p include each other|edge-core/p/d/a.cpp:edge-core/b/x.hpp edge-core/b/x.cpp:edge-core/p/s.hpp"
    "a desktop circle|desktop/commands and desktop/updates include each other|desktop/commands/c.cpp:desktop/updates/u.hpp desktop/updates/u.cpp:desktop/commands/c.hpp"
    "desktop up a floor|desktop/server/h.cpp:1: includes desktop/shell/s.hpp: runs up the floors of desktop/|desktop/server/h.cpp:desktop/shell/s.hpp"
    "desktop room without a floor|desktop/attic has no floor|desktop/attic/a.cpp:desktop/state/s.hpp"
    "pragma before the comment|base/a.hpp: #pragma once stands before the opening comment|base/a.hpp:=comment-after"
    "pragma missing|base/b.hpp:2: a header opens with its comment, then #pragma once|base/b.hpp:=no-pragma"
    "map out of step|ARCHITECTURE.md: its floors of desktop/ differ|ARCHITECTURE.md:=one-floor"
  )
  local tmp status=0 entry name expect files f path target out pair=""
  tmp=$(mktemp -d)
  trap 'rm -rf "$tmp"' RETURN
  for entry in "${cases[@]}"; do
    IFS='|' read -r name expect files <<<"$entry"
    rm -rf "${tmp:?}/tree" && mkdir "$tmp/tree"
    for f in $files; do
      path=${f%%:*}
      mkdir -p "$tmp/tree/$(dirname "$path")"
      if [ "$f" != "$path" ]; then
        target=${f#*:}
        case "$target" in
          # A header whose opening comment follows its #pragma once; one without it; a map of one floor.
          =comment-after) printf '#pragma once\n// What this holds.\n' ;;
          =no-pragma) printf '// What this holds.\nint x;\n' ;;
          =one-floor) printf '%s\nfloor 1  records\n' "$layer_order" ;;
          "<"*) printf '#pragma once\n#include %s\n' "$target" ;;
          *) printf '#pragma once\n#include "%s"\n' "$target" ;;
        esac >"$tmp/tree/$path"   # the include is on line 2
      else
        printf '#pragma once\n' >"$tmp/tree/$path"
      fi
    done
    # Planted includes sit on line 2; the expected texts say line 1 for brevity.
    expect=${expect//:1:/:2:}
    expect=${expect//:1 ->/:2 ->}
    out=""
    if out=$(check "$tmp/tree"); then
      [ -z "$expect" ] || { echo "layers self-test '$name': passed, expected: $expect"; status=1; }
    else
      if [ -z "$expect" ]; then
        echo "layers self-test '$name': failed a clean tree:"; echo "$out"; status=1
      elif ! grep -qF -- "$expect" <<<"$out"; then
        echo "layers self-test '$name': expected '$expect', got:"; echo "$out"; status=1
      fi
    fi
    [ "$name" != "two folders" ] || pair=$out
  done
  # Both arrows of a pair are named.
  if ! grep -qF 'edge-core/y/d.cpp:2 -> edge-core/x/c.hpp' <<<"$pair"; then
    echo "layers self-test: the second arrow of a pair is not named:"; echo "$pair"; status=1
  fi
  return $status
}

if [ "${1:-}" = "--self-test" ]; then
  self_test && echo "layers self-test: ok"
  exit
fi

root=${1:-$(cd "$(dirname "$0")/../.." && pwd)}
# The check checks itself first: a check that cannot tell a planted fault would pass any tree.
self_test
if ! check "$root"; then
  echo "layers: FAILED (include arrows above)"
  exit 1
fi
echo "layers: ok"
