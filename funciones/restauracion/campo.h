#pragma once

#include <opencv2/core.hpp>

#include <cstddef>
#include <utility>
#include <vector>

namespace funciones {

// The retina of a fundus photograph continued smoothly past the rim of its field of
// view and across the picture's borders, for the field-aware restoration.
//
// The round edge of the field is a stop inside the camera: haze, scatter and a
// misfocus blur the retina but never that edge, and the circular filter would take
// the sharp rim, and the jump where each border meets the opposite one, for detail
// and ring there. The continued picture is the photograph deep inside the field and
// a smooth fill elsewhere (the retina's local mean, filled harmonically across the
// surround and the borders, on a wrapped grid so that opposite borders meet
// smoothly), blended across a band as wide as the rim; the restoration of it is then
// blended back into the photograph across the same band, so the surround and the
// rim come out as they went in.
//
// Everything is held on small grids (some five hundred samples along the longer side at
// most) and read back a row at a time by bilinear interpolation, so a continuation
// costs little beside the transforms and takes a few megabytes whatever the size.
// Deterministic: the same image gives the same continuation on any thread count.
class RetinaContinuation {
public:
    // The continuation of `image` (any sample type the restoration takes, one or
    // more channels, not empty).
    explicit RetinaContinuation(const cv::Mat &image);

    // A dark surround was found around the field of view; without one only the
    // borders are handled.
    [[nodiscard]] bool field_found() const { return _field_found; }

    // Row r's weights of the photograph in the continued picture (and of the
    // restoration in the result), 0 … 1, for columns begin … end − 1 (out[c] for
    // column c): exactly 1 deep inside the field, exactly 0 in the surround and on the rim.
    void weights(int r, double *out, int begin, int end) const;
    // Row r's fill of channel `channel`, in the image's sample units, for columns
    // begin … end − 1 (out[c] for column c).
    void fill(int channel, int r, double *out, int begin, int end) const;
    // Row r's columns begin … end − 1 whose weight is exactly 1 (the photograph and the
    // restoration as they are, nothing to blend); begin == end when there are none.
    [[nodiscard]] std::pair<int, int> whole_span(int r) const { return _whole[static_cast<std::size_t>(r)]; }

    [[nodiscard]] int rows() const { return _rows; }
    [[nodiscard]] int cols() const { return _cols; }
    [[nodiscard]] std::size_t bytes() const;

private:
    struct Axis {
        std::vector<int> lo, hi;
        std::vector<double> t;
    };
    static Axis axis(int full, int grid, bool wrap);
    static void interpolate(
        const cv::Mat &grid, const Axis &ys, const Axis &xs, int r, double *out, int begin, int end);

    int _rows = 0;
    int _cols = 0;
    bool _field_found = false;
    cv::Mat _weights; // CV_32F, the weight grid
    std::vector<cv::Mat> _fill; // CV_64F, one fill grid a channel
    Axis _weight_rows, _weight_cols, _fill_rows, _fill_cols;
    std::vector<std::pair<int, int>> _whole; // whole_span of each row
};

// Whether `image` shows a field of view with a dark surround, as RetinaContinuation
// finds it (false for an empty image).
[[nodiscard]] bool field_of_view_found(const cv::Mat &image);

} // namespace funciones
