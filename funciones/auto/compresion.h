#pragma once

// What JPEG compression left in a picture: its 8 × 8 block grid, the quality it was
// saved at, the error that compression adds to such a picture, and the white noise
// that was under it. JPEG quantisation takes away the faint fine detail together
// with the noise on it and leaves errors of its own, so the spectrum's high-frequency
// floor reads far less noise than the picture holds; the suggested parameters read
// these traces instead.

#include <opencv2/core.hpp>

namespace funciones {

struct JpegTraces {
    // Neighbouring samples differ more across the edges of an 8 × 8 grid than inside
    // it (by a fifth, or less where the quality was found). The phases are the first column and row of a block of the
    // 16 × 16 grid of 4:2:0 colour (0 … 15; 0 … 7 for grey pictures).
    bool grid_found = false;
    int column_phase = 0;
    int row_phase = 0;
    // The quality (50 … 97, on the scale of the common encoder's tables) whose
    // re-compression leaves a crop on the grid as it is; 0 when none does (another
    // encoder's tables, a picture too small, no grid).
    int quality = 0;
    // The error that compression at `quality` adds to a crop of the picture taken off
    // its grid: an L × L CV_64F array, the mean over the channels of |E|² / L² at the
    // frequency (row i, column j) in cycles per L pixels, so that white noise of
    // variance σ² reads σ² everywhere. Empty when the quality is not known.
    cv::Mat error_power;
    // An upper bound of the standard deviation of the white noise per channel (in
    // sample units) under the compression, read from the flattest blocks of the
    // picture, where their detail adds least; 0 when the quality is not known. Noise
    // far below the steps of the low frequencies, which compression rounded away
    // entirely, reads lower.
    double noise_bound = 0.0;
};

// Reads the traces of an 8-bit picture (grey, BGR or BGRA); other sample types give
// none. Deterministic; the re-compressions are of crops of at most 128 × 128.
[[nodiscard]] JpegTraces read_jpeg_traces(const cv::Mat &image);

// The table quantisation step of the luma coefficient (row u, column v) of an 8 × 8
// block at `quality` (1 … 100), as the common encoder scales its standard table.
[[nodiscard]] int jpeg_luma_step(int quality, int u, int v);

} // namespace funciones
