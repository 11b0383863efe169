// A DICOM photograph in the window: opened from the dialog, from the command line
// (an extension-less archive file named explicitly) and by dropping it, reached with
// the folder arrows, and saved back as a DICOM instance of the same patient and study
// holding exactly the picture on screen; a picture that does not come from DICOM is
// refused as DICOM with the reason in Spanish.

#include "../common/dicom_fixtures.h"
#include "../common/dicom_readers.h"
#include "controladores/arranque.h"
#include "controladores/controlador_general.h"
#include "funciones/imagen_pixmap.h"
#include "funciones/imagen_utils.h"
#include "funciones/lectura/lectura.h"
#include "modal.h"
#include "vista/ventana_principal.h"
#include "vista/vista_botones.h"
#include "vista/vista_imagenes.h"
#include "vista/widgets_personalizados.h"

#include <QDir>
#include <QGraphicsPixmapItem>
#include <QLabel>
#include <QPushButton>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

// Builds one temporary folder of pictures for the whole run and a fresh window and controller for
// each test, then drives them through clicks, a drop signal or open_path. Opening a picture shows
// it at once and starts a restoration in the background, so tests that check the opened picture
// compare it before wait_idle, and tests that need the result compare after. Expected pixels come
// from the same reading function the program's library offers, while saved files are judged by
// separate validator and reader helpers. Dialogs are answered by a ModalAnswerer prepared before
// the click that raises them.
class TestVentanaDicom : public QObject {
    Q_OBJECT

private:
    DicomFixtures fixtures;
    // Shared by all the tests. Saved files go to its root and not into pacs, whose count of three
    // listed pictures one test relies on.
    QTemporaryDir _tmp;
    // Declared before the controller, which is built on a reference to it, so that the controller
    // is also destroyed first if cleanup is not reached.
    std::unique_ptr<VentanaPrincipal> _window;
    std::unique_ptr<ControladorGeneral> _ctrl;
    QByteArray _saved_home;

    QString in_tmp(const QString &name) const { return _tmp.filePath(name); }
    // Reads the pixels back from the item on display, so comparisons cover the conversion to a
    // pixmap as well as the controller's data.
    cv::Mat shown() const
    {
        return funciones::qpixmap_to_cv_bgr(_window->caja_imagenes->viewer->_pixmap_item->pixmap());
    }
    // Keeps the event loop turning so that the finished job can deliver its result. On a timeout
    // the macro returns from this helper only: the failure is recorded, but the calling test goes
    // on.
    void wait_idle() { QTRY_VERIFY_WITH_TIMEOUT(!_ctrl->ctrl_proc.is_running(), 60000); }
    static bool same(const cv::Mat &a, const cv::Mat &b)
    {
        // Size and type are compared first because cv::norm throws on matrices that differ in
        // either. A greatest difference of 0 means that not one sample is off by even one level.
        return a.size() == b.size() && a.type() == b.type() && cv::norm(a, b, cv::NORM_INF) == 0;
    }
    // The opened picture as the window shows it: 8-bit BGR.
    static cv::Mat opened(const QString &path) { return funciones::open_image_bgr(path).image; }

private slots:
    void initTestCase()
    {
        // The old value is kept before HOME is pointed into the temporary folder, so the window
        // works with an empty Desktop there and not with the user's own files.
        _saved_home = qgetenv("HOME");
        QVERIFY(QDir().mkpath(in_tmp("home/Desktop")));
        qputenv("HOME", QFile::encodeName(in_tmp("home")));
        QVERIFY(QDir().mkpath(in_tmp("pacs")));
        // a.png, b.dcm (the camera's object), c.dcm (three frames), IM0001 (an archive
        // file without extension).
        QVERIFY(funciones::cv_imwrite_unicode(in_tmp("pacs/a.png"), opened(fixtures.colour_jpeg())));
        for (const auto &[name, fixture] : { std::pair<const char *, const char *> { "pacs/b.dcm", "colour_jpeg" },
                 { "pacs/c.dcm", "frames_raw" }, { "pacs/IM0001", "colour_rle" } }) {
            const QString from = fixtures.path(QLatin1String(fixture));
            QVERIFY2(!from.isEmpty(), qPrintable(fixtures.last_error));
            // QFile::copy returns false when the target exists, so a name used twice in the list
            // would fail here.
            QVERIFY(QFile::copy(from, in_tmp(QLatin1String(name))));
        }
    }

    void cleanupTestCase() { qputenv("HOME", _saved_home); }

    void init()
    {
        _window = std::make_unique<VentanaPrincipal>();
        _ctrl = std::make_unique<ControladorGeneral>(*_window);
        _window->resize(1000, 700);
        _window->show();
        QVERIFY(QTest::qWaitForWindowExposed(_window.get()));
    }

    void cleanup()
    {
        wait_idle();
        _ctrl.reset();
        _window.reset();
    }

    void opensFromTheDialogAndStepsWithTheArrows()
    {
        ModalAnswerer answers;
        answers.choose_file(in_tmp("pacs/b.dcm"));
        QTest::mouseClick(_window->caja_botones->btn_upload, Qt::LeftButton);
        // The click returns only after the dialog has been answered, so the count can be checked
        // without waiting.
        QCOMPARE(answers.seen.size(), 1);
        QVERIFY(answers.seen[0].filters.contains(QLatin1String("*.dcm")));
        QCOMPARE(_ctrl->ctrl_open.file_path, in_tmp("pacs/b.dcm"));
        // Checked before wait_idle: once the restoration is delivered, the viewer shows that
        // instead of the opened picture.
        QVERIFY(same(shown(), opened(in_tmp("pacs/b.dcm"))));
        QVERIFY(_ctrl->ctrl_open.dicom_source);
        wait_idle();

        // The folder's pictures: a.png, b.dcm, c.dcm; IM0001 has no extension.
        QCOMPARE(_ctrl->ctrl_open.folder_images.size(), 3);
        // The arrows follow a.png, b.dcm, c.dcm: one step back from b gives a, then two steps
        // forward pass b and reach c.
        QTest::mouseClick(_window->caja_botones->btn_prev, Qt::LeftButton);
        QCOMPARE(QFileInfo(_ctrl->ctrl_open.file_path).fileName(), QStringLiteral("a.png"));
        QVERIFY(!_ctrl->ctrl_open.dicom_source);
        wait_idle();
        QTest::mouseClick(_window->caja_botones->btn_next, Qt::LeftButton);
        wait_idle();
        QTest::mouseClick(_window->caja_botones->btn_next, Qt::LeftButton);
        QCOMPARE(QFileInfo(_ctrl->ctrl_open.file_path).fileName(), QStringLiteral("c.dcm"));
        QCOMPARE(_ctrl->ctrl_open.frames, 3);
        QVERIFY(same(shown(), opened(in_tmp("pacs/b.dcm")))); // c's first frame is b's picture
        QVERIFY2(_window->caja_botones->lbl_file->toolTip().contains(QStringLiteral("3 imágenes")),
            qPrintable(_window->caja_botones->lbl_file->toolTip()));
        wait_idle();
        // A single-frame file has no such note.
        QTest::mouseClick(_window->caja_botones->btn_prev, Qt::LeftButton);
        QVERIFY(!_window->caja_botones->lbl_file->toolTip().contains(QStringLiteral("imágenes")));
    }

    void opensFromTheCommandLineAndByDropping()
    {
        // The list has the shape of argv, with the program's name first and the image path after
        // it.
        const QString named = arranque::image_path_from_arguments({ QStringLiteral("lumora"), in_tmp("pacs/IM0001") });
        QVERIFY(_ctrl->open_path(named));
        QCOMPARE(_ctrl->ctrl_open.file_path, in_tmp("pacs/IM0001"));
        QVERIFY(_ctrl->ctrl_open.dicom_source);
        QVERIFY(same(shown(), opened(in_tmp("pacs/IM0001"))));
        wait_idle();

        emit _window->image_dropped(in_tmp("pacs/c.dcm"));
        // Retried, so the check holds whether the file is opened inside the emit or on a later
        // turn of the event loop.
        QTRY_COMPARE(_ctrl->ctrl_open.file_path, in_tmp("pacs/c.dcm"));
        QCOMPARE(_ctrl->ctrl_open.frames, 3);
    }

    void savesTheRestorationAsDicom()
    {
        QVERIFY(_ctrl->open_path(in_tmp("pacs/b.dcm")));
        wait_idle();
        QCOMPARE(_ctrl->current_mode, QStringLiteral("procesada"));
        // Taken before saving, as the reference for the pixels read back from the file at the end.
        const cv::Mat on_screen = shown();

        ModalAnswerer answers;
        answers.choose_file(in_tmp("restaurada.dcm"));
        QTest::mouseClick(_window->caja_botones->btn_save, Qt::LeftButton);
        QVERIFY(answers.unexpected.isEmpty());
        // One dialog means the save dialog alone; a failed save would add an error box as the
        // second.
        QCOMPARE(answers.seen.size(), 1);
        // The suggested name keeps the source's extension.
        QCOMPARE(answers.seen[0].text, QStringLiteral("b_p_0.34_q_0.6_k_0.07.dcm"));
        QVERIFY(QFile::exists(in_tmp("restaurada.dcm")));

        const QStringList errors = validator_errors(in_tmp("restaurada.dcm"));
        QVERIFY2(errors.isEmpty(), qPrintable(errors.join(QLatin1Char('\n'))));
        const Described source = describe(in_tmp("pacs/b.dcm"), _tmp.path());
        const Described saved = describe(in_tmp("restaurada.dcm"), _tmp.path());
        // Both reads must have succeeded before attributes are compared, since values missing on
        // both sides would count as equal.
        QVERIFY(source.ok && saved.ok);
        for (const char *kept : { "PatientName", "PatientID", "StudyInstanceUID", "ImageLaterality" })
            QCOMPARE(saved.attributes.value(QLatin1String(kept)), source.attributes.value(QLatin1String(kept)));
        QVERIFY(saved.attributes.value(QStringLiteral("DerivationDescription"))
                    .toString()
                    .contains(QLatin1String("restored with p 0.34, q 0.6, K 0.07")));
        // Exact equality leaves no room for lossy compression in the saved file.
        QVERIFY(same(saved.pixels, on_screen));
    }

    void savingAnOrdinaryPictureAsDicomIsRefused()
    {
        // a.png holds the same pixels as b.dcm but was written as a PNG, so it has no patient or
        // study to carry over.
        QVERIFY(_ctrl->open_path(in_tmp("pacs/a.png")));
        wait_idle();
        ModalAnswerer answers;
        answers.choose_file(in_tmp("no.dcm"));
        QString reason;
        // The reason is copied while the box is still open, because the box is gone by the time
        // the click returns.
        answers.inspect_then_dismiss([&reason](QWidget *w) {
            if (auto *box = qobject_cast<QMessageBox *>(w))
                reason = box->informativeText();
        });
        QTest::mouseClick(_window->caja_botones->btn_save, Qt::LeftButton);
        QCOMPARE(answers.seen.size(), 2);
        QCOMPARE(answers.seen[1].text, QStringLiteral("No se pudo guardar la imagen."));
        QVERIFY2(reason.contains(QLatin1String("DICOM")), qPrintable(reason));
        QVERIFY(!QFile::exists(in_tmp("no.dcm")));
        // The trailing wildcard also catches a partial or temporary file left beside the target
        // under a longer name.
        QCOMPARE(QDir(_tmp.path()).entryList({ QStringLiteral("no.dcm*") }, QDir::Files).size(), 0);
    }
};

QTEST_MAIN(TestVentanaDicom)
#include "tst_ventana_dicom.moc"
