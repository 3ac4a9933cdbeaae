#!/usr/bin/env bash
# The in-place dispatch's figures: emulated instructions and wall time of `quorvel boot --emulate`
# on flash images of 3 and 30 PEIMs, and of `quorvel run` of the ServiceProbe module. Run by hand
# on a build (not a test):
#
#   bash bench/DispatchBench.sh [BUILD_DIR (build/default)] [RUNS (15)]
#
# The images: bench_flash_images' dispatch.bin (a 256 KiB PEI volume with the FID and PCD record
# files) with N copies of emu/ChainProbe.efi packaged as TE PEIMs, each depending on the PPI the
# one before installs (the first on TRUE), inserted with fv insert (rebased), then QuorvelPei.
# For each image and boot mode it prints the median wall time of RUNS whole commands (process
# start included), the instructions each probe's entry and QuorvelPei's entry executed (the
# report's per-module counts), QuorvelPei's with its callbacks (the recovery notification) and
# every module's in all.
set -euo pipefail

Build=${1:-build/default}
Runs=${2:-15}
Q=$Build/tools/quorvel
Work=$(mktemp -d)
trap 'rm -rf "$Work"' EXIT

"$Build/bench/bench_flash_images" "$Work" dispatch.bin >/dev/null

# The median of RUNS wall times of a command, in milliseconds.
Median() {
  local Times=()
  for ((I = 0; I < Runs; I++)); do
    local Start End
    Start=$(date +%s%N)
    "$@" >/dev/null 2>&1 || true
    End=$(date +%s%N)
    Times+=($(((End - Start) / 1000)))
  done
  printf '%s\n' "${Times[@]}" | sort -n | awk '{ T[NR] = $1 } END { printf "%.1f", T[int((NR + 1) / 2)] / 1000 }'
}

for N in 3 30; do
  Image=$Work/dispatch.bin
  Depex=TRUE
  for ((I = 1; I <= N; I++)); do
    Guid=$(printf 'C4A10000-0000-4000-8000-%012X' "$I")
    "$Q" ffs pack "$Build/emu/ChainProbe.efi" --guid "$Guid" --name "Chain$I" --depex "$Depex" \
      --te --out "$Work/chain$I.ffs" >/dev/null
    "$Q" fv insert "$Image" "$Work/chain$I.ffs" --out "$Work/img$I.fv" >/dev/null
    Image=$Work/img$I.fv
    Depex=$Guid
  done
  "$Q" fv insert "$Image" "$Build/image/QuorvelPei.ffs" --out "$Work/flash$N.fv" >/dev/null
  for Mode in normal recovery; do
    Args=(boot --emulate --image "$Work/flash$N.fv")
    if [[ $Mode == recovery ]]; then
      Args+=(--recovery)
    fi
    # "  NAME {GUID}: STATUS, K instructions, ..." per dispatched module.
    "$Q" "${Args[@]}" | awk -v N="$N" -v Mode="$Mode" '
      /^Dispatched in place/ { In = 1; next }
      In && !/^  / { In = 0 }
      In && / instructions,/ {
        match($0, /[0-9]+ instructions/); K = substr($0, RSTART, RLENGTH) + 0
        if ($1 == "QuorvelPei") Qp = K; else { Probes += K; Count++; Each = K }
      }
      # "  K instructions (M by the modules in all, callbacks included), ..." of QuorvelPei.
      / instructions \(/ {
        match($0, /[0-9]+ instructions/); Own = substr($0, RSTART, RLENGTH) + 0
        match($0, /\([0-9]+ by/); All = substr($0, RSTART + 1, RLENGTH - 4) + 0
      }
      END {
        printf "%2d probes and QuorvelPei, %s boot: %d dispatched x %d instructions; QuorvelPei: " \
          "entry %d, with its callbacks %d; %d in all\n", N, Mode, Count, Each, Qp, Own, All
      }'
    echo "    wall time, median of $Runs: $(Median "$Q" "${Args[@]}") ms"
  done
done

Probe=$Build/emu/ServiceProbe.efi
"$Q" run "$Probe" | awk '/ instructions, / { sub(/^ +/, ""); print "run ServiceProbe.efi: " $0 }'
echo "    wall time, median of $Runs: $(Median "$Q" run "$Probe") ms"
