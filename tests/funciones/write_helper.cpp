// A writer for the tests of interrupted writes: writes two fixed pictures in turn over
// TARGET with cv_imwrite_unicode, forever, or once with "once" (picture A). It says
// "ready" once the pictures are made and "wrote" after each write, so that the test
// can choose its kill moments from what the writer has done, not from the clock.
//
//   write_helper TARGET [once]
#include "funciones/imagen_utils.h"
#include "write_pictures.h"

#include <QString>

#include <opencv2/core.hpp>

#include <cstdio>
#include <cstring>

int main(int argc, char **argv)
{
    if (argc < 2)
        return 2;
    const QString target = QString::fromLocal8Bit(argv[1]);
    const cv::Mat a = write_helper_picture(1);
    const cv::Mat b = write_helper_picture(2);
    if (argc > 2 && std::strcmp(argv[2], "once") == 0)
        return funciones::cv_imwrite_unicode(target, a) ? 0 : 1;
    std::puts("ready");
    std::fflush(stdout);
    for (bool first = true;; first = !first) {
        if (!funciones::cv_imwrite_unicode(target, first ? a : b))
            return 1;
        std::puts("wrote");
        std::fflush(stdout);
    }
}
