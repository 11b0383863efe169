// lumora-cli pacs and batch --to-pacs against a real archive (Orthanc, on the
// loopback, started by the test): echo, find, get and store, over plain DICOM and
// TLS, the failures a user meets (a wrong title, a refused caller, nothing
// listening, a store the archive rejects, a damaged object sent back), and the
// derived series a batch stores, resumed after it was killed.

#include "../common/cli_run.h"
#include "../common/dicom_fixtures.h"
#include "../common/test_files.h"
#include "../common/waits.h"
#include "funciones/lectura/lectura.h"
#include "orthanc_peer.h"

#include <QDir>
#include <QDirIterator>
#include <QJsonArray>
#include <QJsonObject>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QtTest>

#include <csignal>

namespace {

// A port nothing listens on: taken from the system, then let go.
int closed_port()
{
    QTcpServer server;
    server.listen(QHostAddress::LocalHost, 0);
    const int port = server.serverPort();
    server.close();
    return port;
}

QStringList lines(const QString &text)
{
    return text.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

} // namespace

class TstPacs : public QObject {
    Q_OBJECT

    DicomFixtures _fixtures;
    OrthancPeer _plain;
    OrthancPeer _tls;
    QTemporaryDir _tmp;
    int _copies = 0;
    // Takes connections (the system does, into its backlog) and never answers.
    QTcpServer _silent;

    QString in_tmp(const QString &name) const { return _tmp.filePath(name); }

    // A copy of the fixture photograph as a new instance (new study, series and
    // instance unless `keep` names what to keep) of patient `patient`.
    QString instance(const QString &patient, const QStringList &edits = {},
        const QStringList &fresh = { QStringLiteral("-gst"), QStringLiteral("-gse"), QStringLiteral("-gin") })
    {
        const QString out = in_tmp(QStringLiteral("copy_%1.dcm").arg(++_copies));
        if (!write_file_bytes(out, file_bytes(_fixtures.path(QStringLiteral("colour_jpeg")))))
            return {};
        QStringList args { QStringLiteral("-q"), QStringLiteral("-nb"), QStringLiteral("-m"),
            QStringLiteral("PatientID=%1").arg(patient) };
        for (const QString &edit : edits)
            args << QStringLiteral("-m") << edit;
        args << fresh << out;
        return QProcess::execute(QStringLiteral("dcmodify"), args) == 0 ? out : QString();
    }

    // The rows `pacs find` gives for a patient, header left out.
    QStringList found(const QString &node, const QString &patient, const QStringList &more = {})
    {
        const CliResult r = run_cli(
            QStringList { QStringLiteral("pacs"), QStringLiteral("find"), node, QStringLiteral("--patient"), patient }
            + more);
        if (r.code != 0)
            return { QStringLiteral("failed: ") + r.err };
        return lines(r.out).mid(1);
    }

    QMap<QString, QString> configured(const QString &ini)
    {
        const QString home = in_tmp(QStringLiteral("config_%1").arg(++_copies));
        QDir().mkpath(home + QStringLiteral("/lumora"));
        write_file_bytes(home + QStringLiteral("/lumora/pacs.ini"), ini.toUtf8());
        return { { QStringLiteral("XDG_CONFIG_HOME"), home } };
    }

private slots:
    void initTestCase()
    {
        QVERIFY(_tmp.isValid());
        QVERIFY2(!_fixtures.path(QStringLiteral("colour_jpeg")).isEmpty(), qPrintable(_fixtures.last_error));
        QString why;
        QVERIFY2(_plain.start({ QStringLiteral("--reject-patient"), QStringLiteral("REJECT") }, &why), qPrintable(why));
        QVERIFY2(_tls.start({ QStringLiteral("--tls") }, &why), qPrintable(why));
        QVERIFY(_silent.listen(QHostAddress::LocalHost, 0));
    }

    void cleanupTestCase()
    {
        _plain.stop();
        _tls.stop();
    }

    void echo_answers()
    {
        const CliResult r = run_cli({ QStringLiteral("pacs"), QStringLiteral("echo"), _plain.node() });
        QCOMPARE(r.code, 0);
        QVERIFY(r.err.isEmpty());
        QVERIFY(r.out.contains(_plain.node()));
    }

    // Each failure: one line on standard error saying why, and exit status 1 (2 for
    // wrong usage).
    void failures_data()
    {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<int>("code");
        QTest::addColumn<QString>("reason");
        const QString echo = QStringLiteral("echo");
        QTest::newRow("wrong called AE title")
            << QStringList { echo, _plain.node(QStringLiteral("NOTORTHANC")) } << 1
            << QStringLiteral("rejected the association (called ae title not recognized");
        QTest::newRow("caller the node does not know")
            << QStringList { echo, _plain.node(), QStringLiteral("--calling-aet"), QStringLiteral("STRANGER") } << 1
            << QStringLiteral("rejected the association (calling ae title not recognized");
        QTest::newRow("nothing listening")
            << QStringList { echo, QStringLiteral("ORTHANC@127.0.0.1:%1").arg(closed_port()) } << 1
            << QStringLiteral("cannot reach ORTHANC@127.0.0.1:");
        QTest::newRow("node that never answers") << QStringList { echo,
            QStringLiteral("ORTHANC@127.0.0.1:%1").arg(_silent.serverPort()), QStringLiteral("--timeout"),
            QStringLiteral("1") } << 1 << QStringLiteral("timeout");
        QTest::newRow("plain DICOM to a TLS node") << QStringList { echo, _tls.node(), QStringLiteral("--timeout"),
            QStringLiteral("10") } << 1 << QStringLiteral("cannot reach");
        QTest::newRow("TLS node not trusted") << QStringList { echo, _tls.node(), QStringLiteral("--tls") } << 1
                                              << QStringLiteral("certificate verify failed");
        QTest::newRow("TLS with a CA file missing")
            << QStringList { echo, _tls.node(), QStringLiteral("--tls-ca"), in_tmp(QStringLiteral("none.pem")) } << 1
            << QStringLiteral("cannot read the CA file");
        QTest::newRow("address without a port")
            << QStringList { echo, QStringLiteral("ORTHANC@127.0.0.1") } << 2 << QStringLiteral("not a node");
        QTest::newRow("unknown node name")
            << QStringList { echo, QStringLiteral("nowhere") } << 1 << QStringLiteral("no node 'nowhere'");
        QTest::newRow("calling AE title too long")
            << QStringList { echo, _plain.node(), QStringLiteral("--calling-aet"), QStringLiteral("SEVENTEEN_LETTERS") }
            << 2 << QStringLiteral("--calling-aet");
        QTest::newRow("retrieval of an unknown study") << QStringList { QStringLiteral("get"), _plain.node(),
            QStringLiteral("--study"), QStringLiteral("1.2.3.4"), QStringLiteral("--out"),
            in_tmp(QStringLiteral("unknown")) } << 1 << QStringLiteral("answered the retrieval with status");
    }
    void failures()
    {
        QFETCH(QStringList, args);
        QFETCH(int, code);
        QFETCH(QString, reason);
        const CliResult r = run_cli(QStringList { QStringLiteral("pacs") } + args,
            configured(QStringLiteral("[other]\nhost=127.0.0.1\nport=1\naet=OTHER\n")));
        QCOMPARE(r.code, code);
        QVERIFY2(r.err.contains(reason), qPrintable(r.err));
        QCOMPARE(lines(r.err).size(), 1);
        QVERIFY(r.out.isEmpty());
    }

    void store_find_get_round_trip()
    {
        const QString file = instance(QStringLiteral("ROUND-1"));
        QVERIFY(!file.isEmpty());
        const CliResult stored = run_cli({ QStringLiteral("pacs"), QStringLiteral("store"), _plain.node(), file });
        QCOMPARE(stored.code, 0);
        QVERIFY(stored.err.isEmpty());

        const QStringList rows = found(_plain.node(), QStringLiteral("ROUND-1"));
        QCOMPARE(rows.size(), 1);
        const QStringList f = rows.first().split(QLatin1Char(','));
        QCOMPARE(f.size(), 10);
        QCOMPARE(f[0], QStringLiteral("ROUND-1"));
        QCOMPARE(f[1], QStringLiteral("20240105"));
        QCOMPARE(f[5], QStringLiteral("OP"));
        QCOMPARE(f[6], QStringLiteral("R"));
        QCOMPARE(f[7], QStringLiteral("106"));
        QCOMPARE(f[8], QStringLiteral("160"));
        QCOMPARE(f[9], QStringLiteral("1"));
        QVERIFY(!rows.first().contains(QLatin1String(DicomFixtures::patient_name)));
        // Names only when asked for, in the last column.
        const QStringList named = found(_plain.node(), QStringLiteral("ROUND-1"), { QStringLiteral("--show-names") });
        QCOMPARE(named.size(), 1);
        QVERIFY(named.first().endsWith(QLatin1String(DicomFixtures::patient_name)));
        // The search's other keys.
        QCOMPARE(found(_plain.node(), QStringLiteral("ROUND-1"),
                     { QStringLiteral("--date"), QStringLiteral("20240101-20240131"), QStringLiteral("--modality"),
                         QStringLiteral("OP") })
                     .size(),
            1);
        QCOMPARE(
            found(_plain.node(), QStringLiteral("ROUND-1"), { QStringLiteral("--date"), QStringLiteral("20250101-") })
                .size(),
            0);
        QCOMPARE(
            found(_plain.node(), QStringLiteral("ROUND-1"), { QStringLiteral("--name"), QStringLiteral("Prueba*") })
                .size(),
            1);
        QCOMPARE(found(_plain.node(), QStringLiteral("ROUND-1"), { QStringLiteral("--name"), QStringLiteral("Otro*") })
                     .size(),
            0);
        QCOMPARE(found(_plain.node(), QStringLiteral("ROUND-1"), { QStringLiteral("--modality"), QStringLiteral("CT") })
                     .size(),
            0);

        const QString out = in_tmp(QStringLiteral("got"));
        const CliResult got = run_cli({ QStringLiteral("pacs"), QStringLiteral("get"), _plain.node(),
            QStringLiteral("--study"), f[2], QStringLiteral("--series"), f[3], QStringLiteral("--out"), out });
        QCOMPARE(got.code, 0);
        QVERIFY(got.err.isEmpty());
        const QString path = QDir(out).filePath(f[4] + QStringLiteral(".dcm"));
        QCOMPARE(lines(got.out), QStringList { path });
        QCOMPARE(QDir(out).entryList(QDir::Files | QDir::Hidden), QStringList { f[4] + QStringLiteral(".dcm") });
        const funciones::ImageRead sent = funciones::read_image_file(file);
        const funciones::ImageRead back = funciones::read_image_file(path);
        QVERIFY(sent.ok() && back.ok());
        QCOMPARE(cv::norm(sent.image, back.image, cv::NORM_INF), 0.0);
    }

    // The TLS node, named in the clinic's configuration file.
    void tls_node_by_name()
    {
        const auto env = configured(QStringLiteral("[secure]\nhost = 127.0.0.1\nport = %1\naet = ORTHANC\ntls = "
                                                   "true\ntls_ca = %2\n")
                                        .arg(_tls.dicom_port)
                                        .arg(_tls.folder() + QStringLiteral("/tls/ca.crt")));
        const QString ini = env.value(QStringLiteral("XDG_CONFIG_HOME")) + QStringLiteral("/lumora/pacs.ini");
        const QByteArray before = file_bytes(ini);
        QCOMPARE(run_cli({ QStringLiteral("pacs"), QStringLiteral("echo"), QStringLiteral("secure") }, env).code, 0);
        const QString file = instance(QStringLiteral("TLS-1"));
        const CliResult stored
            = run_cli({ QStringLiteral("pacs"), QStringLiteral("store"), QStringLiteral("secure"), file }, env);
        QCOMPARE(stored.code, 0);
        const CliResult r = run_cli({ QStringLiteral("pacs"), QStringLiteral("find"), QStringLiteral("secure"),
                                        QStringLiteral("--patient"), QStringLiteral("TLS-1") },
            env);
        QCOMPARE(r.code, 0);
        QCOMPARE(lines(r.out).size(), 2);
        const QStringList f = lines(r.out).at(1).split(QLatin1Char(','));
        const QString out = in_tmp(QStringLiteral("got_tls"));
        const CliResult got = run_cli({ QStringLiteral("pacs"), QStringLiteral("get"), QStringLiteral("secure"),
                                          QStringLiteral("--study"), f[2], QStringLiteral("--out"), out },
            env);
        QCOMPARE(got.code, 0);
        QVERIFY(QFile::exists(QDir(out).filePath(f[4] + QStringLiteral(".dcm"))));
        QCOMPARE(file_bytes(ini), before); // read, never written
    }

    void store_rejected()
    {
        const QString refused = instance(QStringLiteral("REJECT"));
        const QString taken = instance(QStringLiteral("TAKEN-1"));
        const QString not_dicom = in_tmp(QStringLiteral("plain.txt"));
        write_file_bytes(not_dicom, "not a picture");
        const CliResult r
            = run_cli({ QStringLiteral("pacs"), QStringLiteral("store"), _plain.node(), refused, taken, not_dicom });
        QCOMPARE(r.code, 1);
        const QStringList errors = lines(r.err);
        QCOMPARE(errors.size(), 2);
        QVERIFY2(errors[0].contains(refused) && errors[0].contains(QLatin1String("rejected it (status 0xa700")),
            qPrintable(errors[0]));
        QVERIFY2(errors[1].contains(QLatin1String("not a DICOM file")), qPrintable(errors[1]));
        QCOMPARE(found(_plain.node(), QStringLiteral("TAKEN-1")).size(), 1);
        QCOMPARE(found(_plain.node(), QStringLiteral("REJECT")).size(), 0);
    }

    // An object the archive holds but that is damaged is not kept, and says why.
    void damaged_object_not_kept()
    {
        const QString file = instance(QStringLiteral("DAMAGED-1"));
        QByteArray bytes = file_bytes(file);
        // The middle of the JPEG stream overwritten: the header still parses.
        for (int i = bytes.size() / 2; i < bytes.size() / 2 + 400 && i < bytes.size() - 2; ++i)
            bytes[i] = '\x55';
        QVERIFY(write_file_bytes(file, bytes));
        QCOMPARE(run_cli({ QStringLiteral("pacs"), QStringLiteral("store"), _plain.node(), file }).code, 0);
        const QStringList rows = found(_plain.node(), QStringLiteral("DAMAGED-1"));
        QCOMPARE(rows.size(), 1);
        const QString out = in_tmp(QStringLiteral("got_damaged"));
        const CliResult got = run_cli({ QStringLiteral("pacs"), QStringLiteral("get"), _plain.node(),
            QStringLiteral("--study"), rows.first().section(QLatin1Char(','), 2, 2), QStringLiteral("--out"), out });
        QCOMPARE(got.code, 1);
        QVERIFY2(got.err.contains(QLatin1String("not kept: ")) && got.err.contains(QLatin1String("damaged")),
            qPrintable(got.err));
        QCOMPARE(QDir(out).entryList(QDir::Files | QDir::Hidden), QStringList {});
    }

    // batch --to-pacs: the derived series in the source's study, numbered, stored
    // once each; a run killed part way and a run made without storing are both
    // finished by the next run, which stores only what was not stored.
    void batch_to_pacs_resumed()
    {
        const QString patient = QStringLiteral("BATCH-1");
        const QString in = in_tmp(QStringLiteral("batch_in"));
        QVERIFY(QDir().mkpath(in));
        const QString first = instance(patient, { QStringLiteral("InstanceNumber=1") });
        QVERIFY(!first.isEmpty());
        // The same study and series, other instances.
        for (int i = 1; i <= 6; ++i) {
            const QString path = QDir(in).filePath(QStringLiteral("eye_%1.dcm").arg(i));
            QVERIFY(write_file_bytes(path, file_bytes(first)));
            QCOMPARE(QProcess::execute(QStringLiteral("dcmodify"),
                         { QStringLiteral("-q"), QStringLiteral("-nb"), QStringLiteral("-m"),
                             QStringLiteral("InstanceNumber=%1").arg(i), QStringLiteral("-gin"), path }),
                0);
        }
        const QString out = in_tmp(QStringLiteral("batch_out"));
        const QStringList batch { QStringLiteral("batch"), in, QStringLiteral("--out"), out, QStringLiteral("--jobs"),
            QStringLiteral("1"), QStringLiteral("--quiet") };
        const QStringList to_pacs { QStringLiteral("--to-pacs"), _plain.node() };

        // Killed once its first output is written.
        QProcess killed;
        killed.start(lumora_cli_path(), batch + to_pacs);
        QVERIFY(killed.waitForStarted());
        QVERIFY(test_wait::until(
            [&] {
                return !QDir(out).entryList({ QStringLiteral("*.dcm") }, QDir::Files).isEmpty()
                    || killed.state() == QProcess::NotRunning;
            },
            test_wait::hang_ms, 2));
        ::kill(static_cast<pid_t>(killed.processId()), SIGKILL);
        killed.waitForFinished();

        // A run that only restores: outputs written, none stored by it.
        QCOMPARE(run_cli(batch).code, 0);
        // The run that finishes the storing, then one with nothing left to do.
        const CliResult resumed = run_cli(batch + to_pacs);
        QCOMPARE(resumed.code, 0);
        QVERIFY(resumed.err.isEmpty());
        const CliResult again = run_cli(batch + to_pacs);
        QCOMPARE(again.code, 0);

        // Every output stored exactly once, by the ledger.
        QFile ledger(QDir(out).filePath(QStringLiteral("lumora-pacs.csv")));
        QVERIFY(ledger.open(QIODevice::ReadOnly));
        QStringList stored;
        for (const QString &line : lines(QString::fromUtf8(ledger.readAll())).mid(1)) {
            QVERIFY2(line.endsWith(QLatin1String(",stored")), qPrintable(line));
            stored << line.section(QLatin1Char(','), 0, 0);
        }
        QCOMPARE(stored.size(), 6);
        QCOMPARE(QSet<QString>(stored.begin(), stored.end()).size(), 6);
        // The manifest's last rows say so too.
        QFile manifest(QDir(out).filePath(QStringLiteral("lumora-manifest.csv")));
        QVERIFY(manifest.open(QIODevice::ReadOnly));
        const QStringList rows = lines(QString::fromUtf8(manifest.readAll()));
        for (const QString &row : rows.mid(rows.size() - 6))
            QVERIFY2(row.contains(QLatin1String("already stored to ") + _plain.node()), qPrintable(row));

        // By the archive's own answer: the source series and derived ones in one
        // study, the derived numbered after the source (3 + 1000), holding all six
        // between them, each instance once.
        const QJsonArray series = _plain.rest(QStringLiteral("/series?expand")).array();
        QString study;
        int derived_instances = 0;
        QSet<QString> derived_uids;
        for (const QJsonValue &s : series) {
            const QJsonObject o = s.toObject();
            const QJsonObject tags = o.value(QStringLiteral("MainDicomTags")).toObject();
            const QJsonObject patient_tags
                = _plain.rest(QStringLiteral("/series/%1/patient").arg(o.value(QStringLiteral("ID")).toString()))
                      .object()
                      .value(QStringLiteral("MainDicomTags"))
                      .toObject();
            if (patient_tags.value(QStringLiteral("PatientID")).toString() != patient)
                continue;
            if (study.isEmpty())
                study = o.value(QStringLiteral("ParentStudy")).toString();
            QCOMPARE(o.value(QStringLiteral("ParentStudy")).toString(), study);
            if (tags.value(QStringLiteral("SeriesNumber")).toString() == QLatin1String("1003")) {
                derived_instances += o.value(QStringLiteral("Instances")).toArray().size();
                for (const QJsonValue &i : o.value(QStringLiteral("Instances")).toArray())
                    derived_uids.insert(i.toString());
            }
        }
        QVERIFY(!study.isEmpty());
        QCOMPARE(derived_instances, 6);
        QCOMPARE(derived_uids.size(), 6);
        // Each derived instance arrived once, by the archive's log of every store.
        // Its events are handled in turn, so once a last instance stored after the
        // batch shows there, the batch's stores all do.
        const QString sentinel = instance(QStringLiteral("SENTINEL-1"));
        QCOMPARE(run_cli({ QStringLiteral("pacs"), QStringLiteral("store"), _plain.node(), sentinel }).code, 0);
        const QString sentinel_uid
            = found(_plain.node(), QStringLiteral("SENTINEL-1")).value(0).section(QLatin1Char(','), 4, 4);
        QVERIFY(!sentinel_uid.isEmpty());
        const QString arrivals_log = _plain.folder() + QStringLiteral("/arrivals.log");
        WAIT_VERIFY(QString::fromLatin1(file_bytes(arrivals_log)).contains(sentinel_uid));
        QSet<QString> derived_sop_uids;
        for (const QString &id : derived_uids)
            derived_sop_uids.insert(_plain.rest(QStringLiteral("/instances/%1").arg(id))
                                        .object()
                                        .value(QStringLiteral("MainDicomTags"))
                                        .toObject()
                                        .value(QStringLiteral("SOPInstanceUID"))
                                        .toString());
        int arrivals = 0;
        for (const QString &uid : lines(QString::fromLatin1(file_bytes(arrivals_log))))
            if (derived_sop_uids.contains(uid))
                ++arrivals;
        QCOMPARE(arrivals, 6);
        // The derived instance says what made it.
        const QString one = *derived_uids.begin();
        const QJsonObject tags = _plain.rest(QStringLiteral("/instances/%1/simplified-tags").arg(one)).object();
        QCOMPARE(tags.value(QStringLiteral("Manufacturer")).toString(), QStringLiteral("Lumora"));
        QVERIFY(!tags.value(QStringLiteral("SoftwareVersions")).toString().isEmpty());
        QVERIFY(!tags.value(QStringLiteral("InstanceNumber")).toString().isEmpty());
        QVERIFY(tags.value(QStringLiteral("SeriesDescription")).toString().startsWith(QLatin1String("Lumora")));
    }

    // A batch whose node is gone fails before any image, saying why.
    void batch_to_unreachable_node()
    {
        const QString out = in_tmp(QStringLiteral("batch_nowhere"));
        const CliResult r
            = run_cli({ QStringLiteral("batch"), instance(QStringLiteral("NOWHERE-1")), QStringLiteral("--out"), out,
                QStringLiteral("--to-pacs"), QStringLiteral("ORTHANC@127.0.0.1:%1").arg(closed_port()) });
        QCOMPARE(r.code, 1);
        QCOMPARE(lines(r.err).size(), 1);
        QVERIFY(r.err.contains(QLatin1String("cannot reach")));
        QVERIFY(QDir(out).entryList({ QStringLiteral("*.dcm") }, QDir::Files).isEmpty());
    }
};

QTEST_GUILESS_MAIN(TstPacs)
#include "tst_pacs.moc"
