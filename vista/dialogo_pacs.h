#pragma once

#include "pacs/association.h"

#include <QDialog>
#include <QString>
#include <QStringList>

#include <vector>

class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QTreeWidget;

// The archive's window: a node (one of the configuration file's, or typed as
// AET@HOST:PUERTO), a search by patient ID and dates, the studies found with their
// photographs, and "Abrir" for the one chosen. Passive: it only emits what is asked
// and shows what it is given.
class DialogoPacs : public QDialog {
    Q_OBJECT
public:
    DialogoPacs(const QStringList &nodes, QWidget *parent = nullptr);

    // The photographs found, grouped by study (a study per top-level row).
    void show_results(const std::vector<pacs::Instance> &found);
    void set_status(const QString &text);
    // While a search runs nothing else can be asked.
    void set_searching(bool searching);

    [[nodiscard]] QString node_text() const;

    QComboBox *combo_node = nullptr;
    QLineEdit *edit_patient = nullptr;
    QLineEdit *edit_dates = nullptr;
    QPushButton *btn_search = nullptr;
    QTreeWidget *list = nullptr;
    QPushButton *btn_open = nullptr;
    QLabel *lbl_status = nullptr;

signals:
    void search_requested(const QString &node, const QString &patient_id, const QString &dates);
    // The photograph chosen: study, series and instance UIDs.
    void open_requested(const QString &study_uid, const QString &series_uid, const QString &instance_uid);

private:
    void _emit_open();
};
