#pragma once

// DICOM photographs made at test time from a real fundus photograph, the way a camera
// and an archive make them: DCMTK's img2dcm wraps a JPEG in an Ophthalmic Photography
// (or Secondary Capture) object, GDCM's gdcmconv recompresses it, DCMTK's dcmodify
// edits attributes, and pydicom (tests/dicom/dicom_tool.py) makes the layouts neither
// tool writes (16-bit, uncompressed YBR_FULL_422, several frames). Each file is made
// once per test process, on first use.

#include "run_tool.h"
#include "test_files.h"

#include <QDir>
#include <QHash>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <functional>

class DicomFixtures {
public:
    // Patient and study the source files carry, to be found unchanged in what is
    // written from them.
    static constexpr const char *patient_name = "Prueba^Paciente";
    static constexpr const char *patient_id = "LUM-0042";
    // Stored as ImageLaterality in the ophthalmic objects but as Laterality in the Secondary
    // Capture one, so a test has to look for the attribute that fits its fixture.
    static constexpr const char *laterality = "R";
    static constexpr const char *frame_of_reference = "1.2.826.0.1.3680043.2.1143.777.1";

    // The small photograph every fixture holds (BGR, 160 x 106) and its grey version,
    // as JPEG files next to the fixtures.
    QString colour_jpeg()
    {
        return ensure(QStringLiteral("base.jpg"), [this](const QString &out) { return base(out, false); });
    }
    QString grey_jpeg()
    {
        return ensure(QStringLiteral("grey.jpg"), [this](const QString &out) { return base(out, true); });
    }

    // The named fixture's path; fails the calling test (QVERIFY) when a tool fails.
    // Names: colour_jpeg, grey_jpeg (the cameras' JPEG baseline OP objects);
    // sc_jpeg (Secondary Capture); colour_raw, colour_rle, colour_jls, colour_j2k,
    // colour_jpegll, colour_planar, colour_rgb, colour_implicit (implicit VR, its
    // sequences of defined length), colour_rct, colour_j2k_lossy,
    // colour_jls_near, colour_422, colour_422_full; grey_raw, grey_rle, grey_jls,
    // grey_j2k, grey_jpegll; grey16_raw, grey16_rle, grey16_jls, grey16_j2k,
    // grey16_jpegll; colour16_raw, colour16_rle, colour16_j2k; frames_raw,
    // frames_j2k (three frames); colour_icc (with an ICC profile); grey12_raw,
    // grey12_jpeg_ext (12 bits stored); rgb_jpeg, rgb_jpeg_bare (RGB JPEG baseline).
    QString path(const QString &name)
    {
        // The result is an empty string when the recipe fails, so check it before use. The
        // extension is added here: "grey_rle" is cached and stored as "grey_rle.dcm".
        return ensure(name + QStringLiteral(".dcm"), [this, name](const QString &out) { return make(name, out); });
    }

    // The ICC profile colour_icc carries.
    static QByteArray icc_profile()
    {
        // A computed byte pattern, identical on every call, so a test can compare what it reads
        // back byte for byte: byte 0 is 11, byte 1 is 48, and byte 7 is 270 & 255 = 14. The length
        // is even, as DICOM requires of element values.
        QByteArray profile(200, '\0');
        for (int i = 0; i < profile.size(); ++i)
            profile[i] = static_cast<char>((i * 37 + 11) & 0xFF);
        return profile;
    }

    // Besides finished fixtures the folder can hold intermediates, such as rgb_j2k.dcm and
    // profile.icc.
    QString folder() const { return _dir.path(); }
    // What the last failing tool printed.
    QString last_error;

private:
    // Deleted with its contents when this object is destroyed, so returned paths must not outlive
    // it.
    QTemporaryDir _dir;
    // Keyed by file name with extension. Only successes are entered, so a fixture that failed is
    // tried again at the next request.
    QHash<QString, bool> _made;

    QString at(const QString &name) const { return _dir.filePath(name); }

    // The maker may come back here for other files, which is how sources are built before what
    // depends on them. The name is recorded only after the maker returns true, so a recipe that
    // asked for itself would recurse without end.
    QString ensure(const QString &file, const std::function<bool(const QString &)> &maker)
    {
        const QString out = at(file);
        if (!_made.value(file)) {
            if (!maker(out))
                return {};
            _made.insert(file, true);
        }
        return out;
    }

    bool run(const QString &program, const QStringList &args)
    {
        QProcess process;
        // Error output is merged in so that last_error also holds what the tool wrote there.
        process.setProcessChannelMode(QProcess::MergedChannels);
        process.start(program, args);
        // A program that cannot start, runs past 60 seconds, crashes or exits with a nonzero code
        // counts as failed.
        if (!process.waitForFinished(60000) || process.exitStatus() != QProcess::NormalExit
            || process.exitCode() != 0) {
            last_error = program + QLatin1Char(' ') + args.join(QLatin1Char(' ')) + QStringLiteral(": ")
                + QString::fromLocal8Bit(process.readAll());
            process.kill();
            process.waitForFinished();
            return false;
        }
        return true;
    }

    bool base(const QString &out, bool grey)
    {
        const QByteArray bytes = file_bytes(test_photograph("hrf_01_h_1051x701.jpg"));
        cv::Mat photo
            = cv::imdecode(cv::Mat(1, bytes.size(), CV_8U, const_cast<char *>(bytes.data())), cv::IMREAD_COLOR);
        if (photo.empty())
            return false;
        cv::resize(photo, photo, cv::Size(160, 106), 0, 0, cv::INTER_AREA);
        if (grey)
            cv::cvtColor(photo, photo, cv::COLOR_BGR2GRAY);
        std::vector<uchar> jpeg;
        cv::imencode(".jpg", photo, jpeg, { cv::IMWRITE_JPEG_QUALITY, 92 });
        return write_file_bytes(out, QByteArray(reinterpret_cast<const char *>(jpeg.data()), int(jpeg.size())));
    }

    bool img2dcm(const QString &jpeg, const QString &out, bool ophthalmic)
    {
        QStringList args { QStringLiteral("-q"), ophthalmic ? QStringLiteral("-oph") : QStringLiteral("-sc"),
            QStringLiteral("-k"), QStringLiteral("PatientName=%1").arg(QLatin1String(patient_name)),
            QStringLiteral("-k"), QStringLiteral("PatientID=%1").arg(QLatin1String(patient_id)), QStringLiteral("-k"),
            QStringLiteral("StudyID=S1"), QStringLiteral("-k"), QStringLiteral("SeriesNumber=3"), QStringLiteral("-k"),
            QStringLiteral("StudyDate=20240105"), QStringLiteral("-k"), QStringLiteral("StudyTime=101500"),
            QStringLiteral("-k"), QStringLiteral("FrameOfReferenceUID=%1").arg(QLatin1String(frame_of_reference)) };
        if (ophthalmic) {
            args << QStringLiteral("-k") << QStringLiteral("ImageLaterality=%1").arg(QLatin1String(laterality));
            // Index [0] addresses the first item of each sequence; the code value, its scheme and
            // its meaning together form one coded entry.
            const QStringList codes { QStringLiteral("AcquisitionDeviceTypeCodeSequence[0].CodeValue=409898007"),
                QStringLiteral("AcquisitionDeviceTypeCodeSequence[0].CodingSchemeDesignator=SCT"),
                QStringLiteral("AcquisitionDeviceTypeCodeSequence[0].CodeMeaning=Fundus camera"),
                QStringLiteral("AnatomicRegionSequence[0].CodeValue=81745001"),
                QStringLiteral("AnatomicRegionSequence[0].CodingSchemeDesignator=SCT"),
                QStringLiteral("AnatomicRegionSequence[0].CodeMeaning=Eye") };
            for (const QString &c : codes)
                args << QStringLiteral("-k") << c;
        } else {
            args << QStringLiteral("-k") << QStringLiteral("Laterality=%1").arg(QLatin1String(laterality));
        }
        args << jpeg << out;
        // An empty path means the JPEG could not be made; stopping here avoids running the tool
        // without a source.
        return !jpeg.isEmpty() && run(QStringLiteral("img2dcm"), args);
    }

    bool conv(const QString &from, const QString &out, const QStringList &options)
    {
        return !from.isEmpty()
            && run(QStringLiteral("gdcmconv"), QStringList(options) << QStringLiteral("--quiet") << from << out);
    }

    bool tool(const QStringList &args)
    {
        return run(QStringLiteral("/usr/bin/python3"),
            QStringList { QStringLiteral(LUMORA_SOURCE_DIR "/tests/dicom/dicom_tool.py") } + args);
    }

    bool dcmtk(const QString &program, const QStringList &options, const QString &from, const QString &out)
    {
        return !from.isEmpty() && run(program, QStringList(options) << from << out);
    }

    bool modify(const QString &from, const QString &out, const QStringList &options)
    {
        // dcmodify edits a file in place, so it works on a copy and the cached source stays as it
        // was. The -nb option stops it from leaving a backup file beside the result.
        if (from.isEmpty() || !write_file_bytes(out, file_bytes(from)))
            return false;
        return run(
            QStringLiteral("dcmodify"), QStringList { QStringLiteral("-q"), QStringLiteral("-nb") } + options << out);
    }

    bool make(const QString &name, const QString &out)
    {
        const QString lossy = QStringLiteral("-Y");
        if (name == QLatin1String("colour_jpeg"))
            return img2dcm(colour_jpeg(), out, true);
        if (name == QLatin1String("grey_jpeg"))
            return img2dcm(grey_jpeg(), out, true);
        if (name == QLatin1String("sc_jpeg"))
            return img2dcm(colour_jpeg(), out, false);
        for (const char *family : { "colour", "grey", "grey16", "colour16" }) {
            const QString prefix = QLatin1String(family) + QLatin1Char('_');
            if (!name.startsWith(prefix))
                continue;
            const QString form = name.mid(prefix.size());
            if (form == QLatin1String("raw")) {
                if (QLatin1String(family) == QLatin1String("grey16"))
                    return tool({ QStringLiteral("to16"), path(QStringLiteral("grey_raw")), out });
                if (QLatin1String(family) == QLatin1String("colour16"))
                    return tool({ QStringLiteral("to16"), path(QStringLiteral("colour_rgb")), out });
                return conv(path(prefix + QStringLiteral("jpeg")), out, { QStringLiteral("-w") });
            }
            const QString raw = path(prefix + QStringLiteral("raw"));
            if (form == QLatin1String("rle"))
                return conv(raw, out, { QStringLiteral("-R") });
            if (form == QLatin1String("jls"))
                return conv(raw, out, { QStringLiteral("-L") });
            if (form == QLatin1String("j2k"))
                return conv(raw, out, { QStringLiteral("-K") });
            if (form == QLatin1String("jpegll"))
                return conv(raw, out, { QStringLiteral("-J") });
            if (form == QLatin1String("planar"))
                return conv(raw, out, { QStringLiteral("--planar-configuration"), QStringLiteral("1") });
            if (form == QLatin1String("rgb"))
                return conv(raw, out, { QStringLiteral("-P"), QStringLiteral("RGB") });
            if (form == QLatin1String("implicit"))
                return conv(raw, out, { QStringLiteral("--implicit") });
            if (form == QLatin1String("rct")) {
                // GDCM compresses RGB with the reversible colour transform; the
                // label the standard gives that stream is YBR_RCT.
                const QString j2k = at(QStringLiteral("rgb_j2k.dcm"));
                return conv(path(QStringLiteral("colour_rgb")), j2k, { QStringLiteral("-K") })
                    && modify(j2k, out, { QStringLiteral("-m"), QStringLiteral("PhotometricInterpretation=YBR_RCT") });
            }
            if (form == QLatin1String("j2k_lossy"))
                return conv(path(QStringLiteral("colour_rgb")), out, { QStringLiteral("-K"), lossy });
            if (form == QLatin1String("jls_near"))
                return conv(raw, out, { QStringLiteral("-L"), lossy, QStringLiteral("-e"), QStringLiteral("2") });
            if (form == QLatin1String("422"))
                return tool({ QStringLiteral("ybr422"), raw, out, at(QStringLiteral("colour_422_full.dcm")) })
                    && (_made.insert(QStringLiteral("colour_422_full.dcm"), true), true);
            if (form == QLatin1String("422_full"))
                return path(QStringLiteral("colour_422")).size() > 0 && QFile::exists(out);
            if (form == QLatin1String("icc")) {
                const QString profile = at(QStringLiteral("profile.icc"));
                return write_file_bytes(profile, icc_profile())
                    && modify(path(QStringLiteral("colour_jpeg")), out,
                        { QStringLiteral("-if"), QStringLiteral("(0028,2000)=") + profile });
            }
        }
        // Forms DCMTK writes: 12-bit grey in JPEG extended (process 2 & 4), RGB in
        // JPEG baseline without colour transform, and that stream without the marker
        // that says so.
        if (name == QLatin1String("grey12_raw"))
            return tool({ QStringLiteral("to12"), path(QStringLiteral("grey_raw")), out });
        if (name == QLatin1String("grey12_jpeg_ext"))
            return dcmtk(
                QStringLiteral("dcmcjpeg"), { QStringLiteral("+ee") }, path(QStringLiteral("grey12_raw")), out);
        if (name == QLatin1String("rgb_jpeg"))
            return dcmtk(QStringLiteral("dcmcjpeg"), { QStringLiteral("+eb"), QStringLiteral("+cr") },
                path(QStringLiteral("colour_rgb")), out);
        if (name == QLatin1String("rgb_jpeg_bare"))
            return tool({ QStringLiteral("bare_rgb"), path(QStringLiteral("rgb_jpeg")), out });
        if (name == QLatin1String("frames_raw"))
            return tool({ QStringLiteral("frames"), path(QStringLiteral("colour_rgb")), out, QStringLiteral("3") });
        if (name == QLatin1String("frames_j2k"))
            return conv(path(QStringLiteral("frames_raw")), out, { QStringLiteral("-K") });
        last_error = QStringLiteral("no fixture named ") + name;
        return false;
    }
};
