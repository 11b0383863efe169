#include "vista/about_dialog.h"

#include <QLabel>
#include <QMainWindow>
#include <QPushButton>
#include <QVBoxLayout>
#include <QtTest>

class TestAboutDialog : public QObject {
    Q_OBJECT

private slots:
    void contents_in_order();
    void only_the_web_address_is_a_link();
    void fixed_size_without_help_button();
    void centred_over_its_parent_data();
    void centred_over_its_parent();
    void enter_and_ok_close_it();
};

void TestAboutDialog::contents_in_order()
{
    AboutDialog dialog;
    QCOMPARE(dialog.windowTitle(), QStringLiteral("About"));
    QVERIFY(dialog.isModal());
    const QList<QLabel *> labels = dialog.findChildren<QLabel *>(QString(), Qt::FindDirectChildrenOnly);
    QCOMPARE(labels.size(), 9);
    auto *layout = qobject_cast<QVBoxLayout *>(dialog.layout());
    QVERIFY(layout);
    QCOMPARE(layout->contentsMargins(), QMargins(18, 16, 18, 16));
    QCOMPARE(layout->spacing(), 6);
    QCOMPARE(qobject_cast<QLabel *>(layout->itemAt(0)->widget())->text(), QStringLiteral("Lumora V.2"));
    QCOMPARE(qobject_cast<QLabel *>(layout->itemAt(1)->widget())->text(),
        QStringLiteral("Eye fundus images enhancement program"));
    for (int i = 0; i < 9; ++i)
        QVERIFY(layout->itemAt(i)->alignment() & Qt::AlignHCenter
            || qobject_cast<QLabel *>(layout->itemAt(i)->widget())->alignment() & Qt::AlignHCenter);
    QVERIFY(layout->itemAt(9)->spacerItem());
    auto *ok = qobject_cast<QPushButton *>(layout->itemAt(10)->widget());
    QVERIFY(ok);
    QCOMPARE(ok->text(), QStringLiteral("OK"));
    QCOMPARE(ok->minimumWidth(), 120);
    QCOMPARE(ok->maximumWidth(), 120);
    QVERIFY(ok->isDefault());
}

void TestAboutDialog::only_the_web_address_is_a_link()
{
    AboutDialog dialog;
    int links = 0;
    for (QLabel *label : dialog.findChildren<QLabel *>()) {
        if (label->textFormat() == Qt::RichText) {
            ++links;
            QVERIFY(label->text().contains(QStringLiteral("href=\"http")));
            QVERIFY(label->openExternalLinks());
            QCOMPARE(label->textInteractionFlags(), Qt::TextBrowserInteraction);
        } else {
            QVERIFY(!label->text().startsWith(QLatin1String("http")));
            QVERIFY(!label->openExternalLinks());
        }
    }
    QCOMPARE(links, 1);
}

void TestAboutDialog::fixed_size_without_help_button()
{
    AboutDialog dialog;
    QCOMPARE(dialog.minimumSize(), QSize(420, 260));
    QCOMPARE(dialog.maximumSize(), QSize(420, 260));
    QVERIFY(!(dialog.windowFlags() & Qt::WindowContextHelpButtonHint));
}

void TestAboutDialog::centred_over_its_parent_data()
{
    QTest::addColumn<QRect>("parent_geometry");
    QTest::newRow("top left") << QRect(0, 0, 1000, 700);
    QTest::newRow("elsewhere") << QRect(1500, 300, 1200, 900);
}

void TestAboutDialog::centred_over_its_parent()
{
    QFETCH(QRect, parent_geometry);
    QMainWindow parent;
    parent.setGeometry(parent_geometry);
    AboutDialog dialog(&parent);
    const QPoint dialog_centre = dialog.frameGeometry().center();
    QVERIFY((dialog_centre - parent.frameGeometry().center()).manhattanLength() <= 1);
}

void TestAboutDialog::enter_and_ok_close_it()
{
    AboutDialog dialog;
    dialog.show();
    QVERIFY(QTest::qWaitForWindowExposed(&dialog));
    QTest::keyClick(&dialog, Qt::Key_Return);
    QVERIFY(!dialog.isVisible());
    QCOMPARE(dialog.result(), int(QDialog::Accepted));

    dialog.show();
    QVERIFY(QTest::qWaitForWindowExposed(&dialog));
    const QList<QPushButton *> buttons = dialog.findChildren<QPushButton *>();
    QCOMPARE(buttons.size(), 1);
    QTest::mouseClick(buttons.first(), Qt::LeftButton);
    QVERIFY(!dialog.isVisible());
}

QTEST_MAIN(TestAboutDialog)
#include "tst_about_dialog.moc"
