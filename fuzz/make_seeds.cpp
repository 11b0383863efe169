// Writes the fuzzing seed corpus: small crops of a real photograph in every format
// OpenCV writes, in the layouts the program meets (colour, grey, 16-bit, floating).
// Usage: lumora_fuzz_seeds PHOTO OUT_FOLDER

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <cstdio>
#include <string>
#include <vector>

// Cuts one small crop from the photograph, derives the grey, 16-bit, floating and alpha pictures
// from it in memory, and encodes them through a table that pairs a file name with a picture and
// encoder settings. The extension in the name selects the encoder, and the same name is used in
// the output folder, which must already exist because fopen creates no folders. An entry the
// encoder refuses is skipped, so the printed count can be lower than the table's length.
int main(int argc, char **argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: lumora_fuzz_seeds PHOTO OUT_FOLDER\n");
        return 2;
    }
    const cv::Mat photo = cv::imread(argv[1], cv::IMREAD_COLOR);
    if (photo.empty())
        return 1;
    // The rectangle must lie inside the photograph or OpenCV throws. A 59 × 47 photograph just
    // fits: the crop starts at (19, 15) and ends at the edge.
    const cv::Mat crop = photo(cv::Rect(photo.cols / 3, photo.rows / 3, 40, 32)).clone();
    cv::Mat grey, colour16, grey16, colourf, bgra;
    cv::cvtColor(crop, grey, cv::COLOR_BGR2GRAY);
    cv::cvtColor(crop, bgra, cv::COLOR_BGR2BGRA);
    // 257 spreads 8 bits over the whole 16-bit range: 255 × 257 = 65535.
    crop.convertTo(colour16, CV_16UC3, 257.0);
    grey.convertTo(grey16, CV_16UC1, 257.0);
    crop.convertTo(colourf, CV_32FC3, 1.0 / 255.0);
    // Alpha that is not opaque throughout, so that WebP keeps it (extended layout).
    cv::Mat translucent = bgra.clone();
    // Alpha falls from 255 in column 0 to 255 - 4 × 39 = 99 in column 39; a crop wider than 64
    // columns would wrap around.
    for (int r = 0; r < translucent.rows; ++r)
        for (int c = 0; c < translucent.cols; ++c)
            translucent.at<cv::Vec4b>(r, c)[3] = static_cast<uchar>(255 - 4 * c);
    struct Seed {
        const char *name;
        const cv::Mat *image;
        std::vector<int> params;
    };
    const std::vector<Seed> seeds {
        { "colour.jpg", &crop, {} },
        { "grey.jpg", &grey, {} },
        { "progressive.jpg", &crop, { cv::IMWRITE_JPEG_PROGRESSIVE, 1 } },
        { "colour.png", &crop, {} },
        { "bgra.png", &bgra, {} },
        { "grey16.png", &grey16, {} },
        { "colour16.png", &colour16, {} },
        { "colour.tif", &crop, {} },
        { "colour16.tif", &colour16, {} },
        { "float.tif", &colourf, { cv::IMWRITE_TIFF_COMPRESSION, 1 } },
        { "deflate.tif", &crop, { cv::IMWRITE_TIFF_COMPRESSION, 8 } },
        { "colour.webp", &crop, {} },
        { "lossless.webp", &crop, { cv::IMWRITE_WEBP_QUALITY, 101 } },
        { "colour.bmp", &crop, {} },
        { "colour.ppm", &crop, {} },
        { "grey16.pgm", &grey16, {} },
        { "bitmap.pbm", &grey, {} },
        { "float.pfm", &colourf, {} },
        { "colour.ras", &crop, {} },
        { "colour.hdr", &colourf, {} },
        { "colour.exr", &colourf, {} },
        { "colour.jp2", &crop, {} },
        { "colour.pam", &crop, {} },
        { "alpha.webp", &translucent, { cv::IMWRITE_WEBP_QUALITY, 90 } },
    };
    int written = 0;
    for (const Seed &s : seeds) {
        std::vector<uchar> bytes;
        // An encoder can refuse by returning false or by throwing; either way only this seed is
        // lost.
        try {
            if (!cv::imencode(std::string(s.name).substr(std::string(s.name).rfind('.')), *s.image, bytes, s.params))
                continue;
        } catch (const cv::Exception &) {
            continue;
        }
        FILE *f = std::fopen((std::string(argv[2]) + "/" + s.name).c_str(), "wb");
        if (!f)
            return 1;
        std::fwrite(bytes.data(), 1, bytes.size(), f);
        std::fclose(f);
        ++written;
    }
    std::printf("%d seeds written\n", written);
    return 0;
}
