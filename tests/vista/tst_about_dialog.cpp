/*
 * Checks the About dialog from outside: its rows of text, the fit of those rows in a fixed 420 by
 * 260 window, its single link, its place over a parent, and the two ways to close it. Tests build
 * their own dialog, so they share no state and can run alone. A slot whose name ends in _data
 * fills a table, and Qt Test then calls the slot of the same name without that ending once per
 * row. Expected lines come from AboutDialog::lines(), whereas margins, sizes and the title are
 * written out here and must change together with the dialog.
 */
#include "../common/waits.h"
#include "vista/about_dialog.h"

#include <QApplication>
#include <QLabel>
#include <QMainWindow>
#include <QPushButton>
#include <QScopeGuard>
#include <QTextDocument>
#include <QVBoxLayout>
#include <QtTest>

#include <algorithm>

class TestAboutDialog : public QObject {
    Q_OBJECT

private slots:
    void contents_in_order();
    void contents_fit_the_fixed_size_data();
    void contents_fit_the_fixed_size();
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
    // Widgets in a nested layout are still children of the dialog itself, so this search also
    // finds the two labels that sit side by side.
    const QList<QLabel *> labels = dialog.findChildren<QLabel *>(QString(), Qt::FindDirectChildrenOnly);
    QCOMPARE(labels.size(), 9);
    auto *layout = qobject_cast<QVBoxLayout *>(dialog.layout());
    QVERIFY(layout);
    QCOMPARE(layout->contentsMargins(), QMargins(18, 16, 18, 16));
    QCOMPARE(layout->spacing(), 6);

    // Rows top to bottom: the title, the lines (the web address and the year side by
    // side), the 10 px spacing, OK.
    QStringList texts;
    // Stops before the last two items, the spacing and OK, which are checked after the loop.
    for (int i = 0; i < layout->count() - 2; ++i) {
        QLayoutItem *item = layout->itemAt(i);
        if (auto *label = qobject_cast<QLabel *>(item->widget())) {
            // Centring may be set on the layout item or inside the label, and either one is
            // accepted.
            QVERIFY(item->alignment() & Qt::AlignHCenter || label->alignment() & Qt::AlignHCenter);
            texts << label->text();
        } else {
            QLayout *row = item->layout();
            QVERIFY(row);
            QStringList pair;
            // Spacers in the row have no widget and are skipped, so the pair counts labels only.
            for (int j = 0; j < row->count(); ++j)
                if (auto *in_row = qobject_cast<QLabel *>(row->itemAt(j)->widget()))
                    pair << in_row->text();
            QCOMPARE(pair.size(), 2);
            QVERIFY(pair.first().contains(QStringLiteral("href=\"http")));
            // Appends both strings, which flattens the row into two consecutive entries and makes
            // the total nine.
            texts << pair;
        }
    }
    QCOMPARE(texts.size(), 9);
    QCOMPARE(texts.at(0), QStringLiteral("Lumora V.2"));
    QCOMPARE(texts.at(1), QStringLiteral("Eye fundus images enhancement program"));
    // Entry 0 is the title, so texts.at(1) pairs with lines().at(0) and texts.at(8) with
    // lines().at(7). The web address is wrapped in markup, hence contains instead of equality.
    for (int i = 1; i < 9; ++i) {
        const QString &line = AboutDialog::lines().at(i - 1);
        if (line.startsWith(QLatin1String("http")))
            QVERIFY(texts.at(i).contains(line));
        else
            QCOMPARE(texts.at(i), line);
    }

    QVERIFY(layout->itemAt(layout->count() - 2)->spacerItem());
    auto *ok = qobject_cast<QPushButton *>(layout->itemAt(layout->count() - 1)->widget());
    QVERIFY(ok);
    QCOMPARE(ok->text(), QStringLiteral("OK"));
    QCOMPARE(ok->minimumWidth(), 120);
    QCOMPARE(ok->maximumWidth(), 120);
    QVERIFY(ok->isDefault());
}

void TestAboutDialog::contents_fit_the_fixed_size_data()
{
    // The usual desktop font: 9 pt at 96 and at 100 dpi (the X server of the tests),
    // 10 pt at 100 dpi.
    QTest::addColumn<int>("pixels");
    // Pixels are points times dpi over 72: 9 * 96 / 72 = 12, 9 * 100 / 72 = 12.5, and 10 * 100 /
    // 72 is about 13.9.
    QTest::newRow("12 px") << 12;
    QTest::newRow("13 px") << 13;
    QTest::newRow("14 px") << 14;
}

void TestAboutDialog::contents_fit_the_fixed_size()
{
    QFETCH(int, pixels);
    const QFont previous = QApplication::font();
    QFont font(QStringLiteral("DejaVu Sans"));
    font.setPixelSize(pixels);
    QApplication::setFont(font);
    // A failed check returns from the test early; the guard puts the font back even then, so later
    // tests don't inherit it.
    const auto restore = qScopeGuard([&] { QApplication::setFont(previous); });

    AboutDialog dialog;
    dialog.show();
    QVERIFY(QTest::qWaitForWindowExposed(&dialog, test_wait::hang_ms));
    QCOMPARE(dialog.size(), QSize(420, 260));

    // The margins leave 384 by 228 pixels for the contents.
    const QRect inside = dialog.rect().marginsRemoved(QMargins(18, 16, 18, 16));
    for (QWidget *widget : dialog.findChildren<QWidget *>()) {
        QString name = QString::fromLatin1(widget->metaObject()->className());
        if (auto *label = qobject_cast<QLabel *>(widget))
            name += QLatin1Char(' ') + label->text();
        else if (auto *button = qobject_cast<QPushButton *>(widget))
            name += QLatin1Char(' ') + button->text();
        const QSize hint = widget->sizeHint();
        QVERIFY2(widget->height() >= hint.height(),
            qPrintable(QStringLiteral("%1: %2 px high, needs %3").arg(name).arg(widget->height()).arg(hint.height())));
        // OK is fixed at 120 px, so a wider hint is capped by the maximum width and does not fail
        // here.
        QVERIFY2(widget->width() >= std::min(hint.width(), widget->maximumWidth()),
            qPrintable(QStringLiteral("%1: %2 px wide, needs %3").arg(name).arg(widget->width()).arg(hint.width())));
        // geometry() is relative to the parent widget, so this comparison holds for direct
        // children of the dialog.
        QVERIFY2(inside.contains(widget->geometry()), qPrintable(name));
        if (auto *label = qobject_cast<QLabel *>(widget)) {
            // The text as drawn, link markup aside.
            QTextDocument document;
            document.setDefaultFont(label->font());
            if (label->textFormat() == Qt::RichText)
                document.setHtml(label->text());
            else
                document.setPlainText(label->text());
            // Measured without line breaks, so a label that relied on wrapping its text would
            // fail.
            const int text_width = QFontMetrics(label->font()).horizontalAdvance(document.toPlainText());
            QVERIFY2(text_width <= label->contentsRect().width(),
                qPrintable(QStringLiteral("%1: text %2 px in %3").arg(name).arg(text_width).arg(label->width())));
        }
    }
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
    // Counts labels marked as rich text; an address left in another format would leave the count
    // at 0.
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
    // The dialog is never shown here, so the constructor must already have placed it.
    const QPoint dialog_centre = dialog.frameGeometry().center();
    // One pixel of slack covers the integer rounding of QRect::center().
    QVERIFY((dialog_centre - parent.frameGeometry().center()).manhattanLength() <= 1);
}

void TestAboutDialog::enter_and_ok_close_it()
{
    AboutDialog dialog;
    dialog.show();
    QVERIFY(QTest::qWaitForWindowExposed(&dialog, test_wait::hang_ms));
    // The key goes to the dialog, not to OK, so it works through the default button.
    QTest::keyClick(&dialog, Qt::Key_Return);
    QVERIFY(!dialog.isVisible());
    QCOMPARE(dialog.result(), int(QDialog::Accepted));

    // Showing the same object again also checks that a closed dialog can be reused.
    dialog.show();
    QVERIFY(QTest::qWaitForWindowExposed(&dialog, test_wait::hang_ms));
    const QList<QPushButton *> buttons = dialog.findChildren<QPushButton *>();
    QCOMPARE(buttons.size(), 1);
    QTest::mouseClick(buttons.first(), Qt::LeftButton);
    QVERIFY(!dialog.isVisible());
}

QTEST_MAIN(TestAboutDialog)
#include "tst_about_dialog.moc"
