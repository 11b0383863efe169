// The window's archive dialog against a real Orthanc (offscreen): searched by
// patient, a photograph chosen, its series retrieved under the busy overlay and
// opened with ◀ ▶ through it, a DICOM result saved and sent back to the same node
// (a new series in the same study); Stop abandons a retrieval.

#include "../common/dicom_fixtures.h"
#include "../common/test_files.h"
#include "../pacs/orthanc_peer.h"
#include "controladores/controlador_general.h"
#include "controladores/controlador_pacs.h"
#include "funciones/escritura/guardado.h"
#include "modal.h"
#include "vista/dialogo_pacs.h"
#include "vista/ventana_principal.h"
#include "vista/vista_botones.h"

#include <QComboBox>
#include <QJsonArray>
#include <QJsonObject>
#include <QLineEdit>
#include <QTreeWidget>
#include <QtTest>

class TestVentanaPacs : public QObject {
    Q_OBJECT

    DicomFixtures _fixtures;
    OrthancPeer _peer;
    QTemporaryDir _tmp;
    std::unique_ptr<VentanaPrincipal> _window;
    std::unique_ptr<ControladorGeneral> _ctrl;
    std::unique_ptr<ControladorPacs> _pacs;
    QStringList _instances; // SOP instance UIDs of the series, by instance number
    QString _study;

    void wait_idle() { QTRY_VERIFY_WITH_TIMEOUT(!_ctrl->ctrl_proc.is_running() && !_pacs->retrieving(), 60000); }

    QString uid_of(const QString &file, const char *tag)
    {
        QProcess p;
        p.start(QStringLiteral("dcmdump"), { QStringLiteral("-q"), QStringLiteral("+P"), QLatin1String(tag), file });
        p.waitForFinished();
        const QString line = QString::fromLatin1(p.readAllStandardOutput());
        return line.section(QLatin1Char('['), 1).section(QLatin1Char(']'), 0, 0).trimmed();
    }

private slots:
    void initTestCase()
    {
        QVERIFY(_tmp.isValid());
        QString why;
        QVERIFY2(_peer.start({}, &why), qPrintable(why));
        const QString base = _fixtures.path(QStringLiteral("colour_jpeg"));
        QVERIFY2(!base.isEmpty(), qPrintable(_fixtures.last_error));
        // Two photographs of one series, stored in the archive.
        QStringList files;
        for (int i = 1; i <= 2; ++i) {
            const QString file = _tmp.filePath(QStringLiteral("eye_%1.dcm").arg(i));
            QVERIFY(write_file_bytes(file, file_bytes(base)));
            QStringList args { QStringLiteral("-q"), QStringLiteral("-nb"), QStringLiteral("-m"),
                QStringLiteral("PatientID=WINDOW-1"), QStringLiteral("-m"), QStringLiteral("InstanceNumber=%1").arg(i),
                QStringLiteral("-gin") };
            if (i == 1)
                args << QStringLiteral("-gst") << QStringLiteral("-gse");
            else
                args << QStringLiteral("-m") << QStringLiteral("StudyInstanceUID=%1").arg(_study)
                     << QStringLiteral("-m")
                     << QStringLiteral("SeriesInstanceUID=%1").arg(uid_of(files.first(), "SeriesInstanceUID"));
            QCOMPARE(QProcess::execute(QStringLiteral("dcmodify"), args << file), 0);
            if (i == 1)
                _study = uid_of(file, "StudyInstanceUID");
            files << file;
            _instances << uid_of(file, "SOPInstanceUID");
        }
        QProcess store;
        store.start(QStringLiteral(LUMORA_BINARY_DIR "/lumora-cli"),
            QStringList { QStringLiteral("pacs"), QStringLiteral("store"), _peer.node() } + files);
        QVERIFY(store.waitForFinished(60000));
        QCOMPARE(store.exitCode(), 0);
    }

    void init()
    {
        _window = std::make_unique<VentanaPrincipal>();
        _ctrl = std::make_unique<ControladorGeneral>(*_window);
        _pacs = std::make_unique<ControladorPacs>(*_window, *_ctrl);
        _window->resize(1000, 700);
        _window->show();
        QVERIFY(QTest::qWaitForWindowExposed(_window.get()));
    }

    void cleanup()
    {
        wait_idle();
        _pacs.reset();
        _ctrl.reset();
        _window.reset();
    }

    void cleanupTestCase() { _peer.stop(); }

    void searchOpenStepSaveAndSendBack()
    {
        ModalAnswerer answers;
        answers.then([this](QWidget *w) {
            auto *dialog = qobject_cast<DialogoPacs *>(w);
            QVERIFY(dialog);
            dialog->combo_node->setEditText(_peer.node());
            dialog->edit_patient->setText(QStringLiteral("WINDOW-1"));
            dialog->edit_dates->setText(QStringLiteral("20240101-20241231"));
            QTest::mouseClick(dialog->btn_search, Qt::LeftButton);
            QTRY_COMPARE_WITH_TIMEOUT(dialog->list->topLevelItemCount(), 1, 60000);
            QTreeWidgetItem *study = dialog->list->topLevelItem(0);
            QCOMPARE(study->childCount(), 2);
            QVERIFY(!study->text(0).contains(QLatin1String(DicomFixtures::patient_name)));
            dialog->list->setCurrentItem(study->child(0));
            QVERIFY(dialog->btn_open->isEnabled());
            QTest::mouseClick(dialog->btn_open, Qt::LeftButton);
        });
        QTest::mouseClick(_window->caja_botones->btn_pacs, Qt::LeftButton);
        QCOMPARE(answers.seen.size(), 1);
        // The retrieval runs under the busy overlay, then the chosen photograph opens.
        QTRY_VERIFY_WITH_TIMEOUT(!_pacs->retrieving(), 60000);
        const QString first = QFileInfo(_ctrl->ctrl_open.file_path).fileName();
        QVERIFY(_instances.contains(first.chopped(4)));
        QVERIFY(_ctrl->ctrl_open.dicom_source);
        QCOMPARE(_ctrl->ctrl_open.folder_images.size(), 2);
        QVERIFY(_pacs->opened_from_node());
        wait_idle();
        // ▶ or ◀ reaches the series' other photograph.
        QTest::mouseClick(
            _ctrl->ctrl_open.has_next() ? _window->caja_botones->btn_next : _window->caja_botones->btn_prev,
            Qt::LeftButton);
        QVERIFY(QFileInfo(_ctrl->ctrl_open.file_path).fileName() != first);
        wait_idle();

        // The restoration saved as DICOM goes back to the node it came from.
        const QString saved = _tmp.filePath(QStringLiteral("restored.dcm"));
        QVERIFY(!_ctrl->proc_bgr.empty());
        funciones::SaveContext context;
        context.dicom = _ctrl->ctrl_open.dicom_source;
        context.processing.filter = funciones::FilterParams { 0.34, 0.6, 0.07 };
        QVERIFY(funciones::save_picture(saved, _ctrl->proc_bgr, context));
        _pacs->offer_to_origin(saved, false);
        QTRY_VERIFY_WITH_TIMEOUT(!_pacs->last_send_outcome.isEmpty(), 60000);
        QVERIFY2(_pacs->last_send_outcome.startsWith(QLatin1String("Enviado a")), qPrintable(_pacs->last_send_outcome));
        bool derived = false;
        for (const QJsonValue &s : _peer.rest(QStringLiteral("/series?expand")).array()) {
            const QJsonObject tags = s.toObject().value(QStringLiteral("MainDicomTags")).toObject();
            if (tags.value(QStringLiteral("SeriesNumber")).toString() != QLatin1String("1003"))
                continue;
            const QJsonObject study = _peer
                                          .rest(QStringLiteral("/studies/%1")
                                                    .arg(s.toObject().value(QStringLiteral("ParentStudy")).toString()))
                                          .object();
            derived = study.value(QStringLiteral("MainDicomTags"))
                          .toObject()
                          .value(QStringLiteral("StudyInstanceUID"))
                          .toString()
                == _study;
        }
        QVERIFY(derived);
    }

    // Stop: the overlay goes at once, and the retrieval's result, when it comes, is
    // dropped (nothing opens).
    void stopAbandonsTheRetrieval()
    {
        const pacs::Node node = pacs::parse_address(_peer.node());
        _pacs->retrieve(node, { _study, QString(), _instances.first() });
        QVERIFY(_pacs->retrieving());
        QVERIFY(_window->caja_botones->btn_stop->isEnabled());
        QTest::mouseClick(_window->caja_botones->btn_stop, Qt::LeftButton);
        QVERIFY(!_pacs->retrieving());
        QVERIFY(_window->caja_botones->btn_upload->isEnabled());
        // Long enough for the two small photographs to arrive.
        QTest::qWait(1500);
        QVERIFY(_ctrl->ctrl_open.file_path.isEmpty());
        QVERIFY(!_pacs->opened_from_node());
    }
};

QTEST_MAIN(TestVentanaPacs)
#include "tst_ventana_pacs.moc"
