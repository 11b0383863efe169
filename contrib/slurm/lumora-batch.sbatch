#!/bin/bash
# Restores a folder of fundus photographs as a Slurm job array: each array task
# takes its share of the images (lumora-cli reads the shard from the array's
# variables), skips those already done, and writes its own manifest
# (OUTPUT/lumora-manifest-K-of-N.csv). Any further options go to `lumora-cli batch`.
#
#   sbatch --array=0-9 lumora-batch.sbatch INPUT_DIR OUTPUT_DIR [--clahe 2] [--p 0.34] ...
#
# Resubmitting the same command after a failure or a time-out finishes the rest.
# LUMORA_CLI names the program when it is not on the PATH.
#SBATCH --job-name=lumora-batch
#SBATCH --cpus-per-task=2
#SBATCH --mem-per-cpu=400M
#SBATCH --output=lumora-batch-%A_%a.log
set -euo pipefail

if [ $# -lt 2 ]; then
    echo "usage: sbatch --array=0-N lumora-batch.sbatch INPUT_DIR OUTPUT_DIR [lumora-cli batch options]" >&2
    exit 2
fi
input="$1"
output="$2"
shift 2

# One image per allocated core: lumora-cli would otherwise count the node's cores.
exec "${LUMORA_CLI:-lumora-cli}" batch "$input" --out "$output" --recursive \
    --jobs "${SLURM_CPUS_PER_TASK:-1}" "$@"
