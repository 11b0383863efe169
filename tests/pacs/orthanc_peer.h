#pragma once

// A private archive for a test: scripts/orthanc_peer.sh starts Orthanc on free
// loopback ports with its configuration and storage in a temporary folder, and stops
// it when this object goes; the script also stops it when the test process ends in
// any other way.

#include <QCoreApplication>
#include <QJsonDocument>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

class OrthancPeer {
public:
    // Options of the script (--tls, --reject-patient ID). `error` says why not when it
    // does not start.
    bool start(const QStringList &options, QString *error)
    {
        QProcess p;
        p.start(QStringLiteral(LUMORA_SOURCE_DIR "/scripts/orthanc_peer.sh"),
            QStringList { QStringLiteral("start"), _dir.path() } + options
                << QStringLiteral("--owner") << QString::number(QCoreApplication::applicationPid()));
        if (!p.waitForFinished(120000) || p.exitCode() != 0) {
            *error = QString::fromLocal8Bit(p.readAllStandardError());
            p.kill();
            p.waitForFinished();
            return false;
        }
        const QStringList ports = QString::fromLatin1(p.readAllStandardOutput()).split(QLatin1Char(' '));
        dicom_port = ports.value(0).trimmed().toInt();
        http_port = ports.value(1).trimmed().toInt();
        _started = dicom_port > 0 && http_port > 0;
        return _started;
    }

    ~OrthancPeer() { stop(); }

    void stop()
    {
        if (!_started)
            return;
        QProcess::execute(
            QStringLiteral(LUMORA_SOURCE_DIR "/scripts/orthanc_peer.sh"), { QStringLiteral("stop"), _dir.path() });
        _started = false;
    }

    QString node(const QString &aet = QStringLiteral("ORTHANC")) const
    {
        return QStringLiteral("%1@127.0.0.1:%2").arg(aet).arg(dicom_port);
    }
    QString folder() const { return _dir.path(); }

    // The archive's own REST answer for `path` ("/series?expand"), parsed.
    QJsonDocument rest(const QString &path) const
    {
        QProcess curl;
        curl.start(QStringLiteral("curl"),
            { QStringLiteral("-sf"), QStringLiteral("http://127.0.0.1:%1%2").arg(http_port).arg(path) });
        curl.waitForFinished(60000);
        return QJsonDocument::fromJson(curl.readAllStandardOutput());
    }

    int dicom_port = 0;
    int http_port = 0;

private:
    QTemporaryDir _dir;
    bool _started = false;
};
