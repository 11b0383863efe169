#pragma once

// Answers the modal dialogs and message boxes that the code under test opens with
// the static QFileDialog / QMessageBox functions: each queued answer runs from a
// zero-delay timer inside the dialog's own event loop, on whatever
// QApplication::activeModalWidget() is at that moment, and records what it saw.

#include <QAbstractButton>
#include <QApplication>
#include <QFileDialog>
#include <QLineEdit>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QTimer>

#include <functional>
#include <vector>

struct SeenDialog {
    QString kind; // "file", "message" or the class name
    QString title;
    QString text; // message text; for file dialogs the proposed file name
    QString informative; // message boxes: the informative text under the message
    QString directory; // file dialogs: the folder shown
    QString filters; // file dialogs: the name filters, joined by ";;" as they were given
    QWidget *parent = nullptr;
    QString icon; // message boxes: "critical", "warning", "information", "question"
};

class ModalAnswerer {
public:
    ModalAnswerer()
    {
        _poll.setInterval(5);
        QObject::connect(&_poll, &QTimer::timeout, [this] { poll(); });
        _poll.start();
    }

    // The next modal widget that appears gets `action` (called with it) after being
    // recorded. Works for dialogs opened one after the other and for nested ones.
    void then(std::function<void(QWidget *)> action) { _queue.push_back(std::move(action)); }

    // Chooses `path` in a file dialog (after recording what it proposed).
    void choose_file(const QString &path)
    {
        then([path](QWidget *w) {
            if (auto *dialog = qobject_cast<QFileDialog *>(w)) {
                // selectFile() leaves a focused name field alone, so type into it.
                if (auto *edit = dialog->findChild<QLineEdit *>(QStringLiteral("fileNameEdit")))
                    edit->setText(path);
                else
                    dialog->selectFile(path);
                // accept() is protected in QFileDialog; through QDialog it still runs
                // the file dialog's own checks (such as the overwrite question).
                static_cast<QDialog *>(dialog)->accept();
            }
        });
    }

    void cancel_dialog()
    {
        then([](QWidget *w) {
            if (auto *dialog = qobject_cast<QDialog *>(w))
                dialog->reject();
        });
    }

    // Presses the default (or first) button of a message box, or accepts a dialog.
    void dismiss()
    {
        inspect_then_dismiss([](QWidget *) {});
    }

    // Presses "Yes" on a question such as the file dialog's overwrite confirmation.
    void answer_yes()
    {
        then([](QWidget *w) {
            if (auto *box = qobject_cast<QMessageBox *>(w)) {
                if (QAbstractButton *yes = box->button(QMessageBox::Yes))
                    yes->click();
            }
        });
    }

    // Runs `probe` while the next modal widget is open, then dismisses it.
    void inspect_then_dismiss(std::function<void(QWidget *)> probe)
    {
        then([probe](QWidget *w) {
            probe(w);
            if (auto *box = qobject_cast<QMessageBox *>(w)) {
                QAbstractButton *b = box->defaultButton();
                if (!b)
                    b = box->buttons().value(0);
                if (b)
                    b->click();
                else
                    box->accept();
            } else if (auto *dialog = qobject_cast<QDialog *>(w)) {
                dialog->accept();
            }
        });
    }

    static SeenDialog describe(QWidget *w)
    {
        SeenDialog d;
        d.title = w->windowTitle();
        d.parent = w->parentWidget();
        if (auto *fd = qobject_cast<QFileDialog *>(w)) {
            d.kind = QStringLiteral("file");
            d.directory = fd->directory().absolutePath();
            d.filters = fd->nameFilters().join(QStringLiteral(";;"));
            if (auto *edit = fd->findChild<QLineEdit *>(QStringLiteral("fileNameEdit")))
                d.text = edit->text();
        } else if (auto *box = qobject_cast<QMessageBox *>(w)) {
            d.kind = QStringLiteral("message");
            d.text = box->text();
            d.informative = box->informativeText();
            switch (box->icon()) {
            case QMessageBox::Critical:
                d.icon = QStringLiteral("critical");
                break;
            case QMessageBox::Warning:
                d.icon = QStringLiteral("warning");
                break;
            case QMessageBox::Question:
                d.icon = QStringLiteral("question");
                break;
            default:
                d.icon = QStringLiteral("information");
            }
        } else {
            d.kind = QString::fromLatin1(w->metaObject()->className());
        }
        return d;
    }

    QList<SeenDialog> seen;
    // Modal widgets that appeared with no answer queued; they were rejected so that
    // the test fails instead of hanging.
    QList<SeenDialog> unexpected;

private:
    void poll()
    {
        QWidget *w = QApplication::activeModalWidget();
        if (!w || !w->isVisible())
            return;
        for (const auto &done : _handled)
            if (done == w)
                return;
        _handled.push_back(w);
        if (_queue.empty()) {
            unexpected.push_back(describe(w));
            QTimer::singleShot(0, w, [w] {
                if (auto *dialog = qobject_cast<QDialog *>(w))
                    dialog->reject();
                else
                    w->close();
            });
            return;
        }
        seen.push_back(describe(w));
        auto action = std::move(_queue.front());
        _queue.erase(_queue.begin());
        // Not run from here: Qt does not re-enter a timer's slot, so an action that
        // opens a nested dialog would keep this poll from seeing it.
        QTimer::singleShot(0, w, [w, action] { action(w); });
    }

    QTimer _poll;
    std::vector<std::function<void(QWidget *)>> _queue;
    std::vector<QPointer<QWidget>> _handled;
};
