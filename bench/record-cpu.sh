#!/usr/bin/env bash
# The recorder's CPU per 10,000 packets at 1,000 to 200,000 packets/s beside
# a bare recvmmsg receiver (the machine's limit) and the recorder on Tcl's
# own notifier, measured in one run. Usage: bench/record-cpu.sh [build]
set -euo pipefail
build=${1:-build}
"$build"/bench/RecordBench 4 compare
