#pragma once

#include <QDialog>

// The small fixed-size "About" box: product, version, what the program does, the
// credits and the makers' web address as a link that opens in the browser.
class AboutDialog : public QDialog {
    Q_OBJECT
public:
    explicit AboutDialog(QWidget *parent = nullptr);

    // The credit lines under the title, in order; a line starting with "http" is shown
    // as a link to itself.
    static const QStringList &lines();

private:
    // Placed once before the first show, so the toolkit does not re-centre it.
    void _center_over_parent();
};
