#include "dialogo_pacs.h"

#include <QComboBox>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMap>
#include <QPushButton>
#include <QTreeWidget>
#include <QVBoxLayout>

namespace {

constexpr int role_study = Qt::UserRole;
constexpr int role_series = Qt::UserRole + 1;
constexpr int role_instance = Qt::UserRole + 2;

QString shown_date(const QString &dicom_date)
{
    if (dicom_date.size() != 8)
        return dicom_date;
    return dicom_date.mid(6, 2) + QLatin1Char('/') + dicom_date.mid(4, 2) + QLatin1Char('/') + dicom_date.left(4);
}

QString shown_laterality(const QString &laterality)
{
    if (laterality == QLatin1String("R"))
        return QStringLiteral("Derecho");
    if (laterality == QLatin1String("L"))
        return QStringLiteral("Izquierdo");
    if (laterality == QLatin1String("B"))
        return QStringLiteral("Ambos");
    return laterality;
}

} // namespace

DialogoPacs::DialogoPacs(const QStringList &nodes, QWidget *parent)
    : QDialog(parent)
{
    setWindowTitle(QStringLiteral("Archivo PACS"));
    resize(760, 520);
    auto *layout = new QVBoxLayout(this);
    auto *form = new QFormLayout;
    combo_node = new QComboBox(this);
    combo_node->setEditable(true);
    combo_node->addItems(nodes);
    combo_node->lineEdit()->setPlaceholderText(QStringLiteral("AET@HOST:PUERTO"));
    form->addRow(QStringLiteral("Nodo:"), combo_node);
    edit_patient = new QLineEdit(this);
    edit_patient->setPlaceholderText(QStringLiteral("ID del paciente"));
    form->addRow(QStringLiteral("Paciente:"), edit_patient);
    edit_dates = new QLineEdit(this);
    edit_dates->setPlaceholderText(QStringLiteral("AAAAMMDD o AAAAMMDD-AAAAMMDD"));
    form->addRow(QStringLiteral("Fechas:"), edit_dates);
    layout->addLayout(form);
    btn_search = new QPushButton(QStringLiteral("Buscar"), this);
    auto *search_row = new QHBoxLayout;
    search_row->addStretch();
    search_row->addWidget(btn_search);
    layout->addLayout(search_row);

    list = new QTreeWidget(this);
    list->setHeaderLabels(
        { QStringLiteral("Estudio / foto"), QStringLiteral("Fecha"), QStringLiteral("Ojo"), QStringLiteral("Tamaño") });
    list->header()->setSectionResizeMode(0, QHeaderView::Stretch);
    layout->addWidget(list, 1);
    lbl_status = new QLabel(this);
    layout->addWidget(lbl_status);

    auto *buttons = new QDialogButtonBox(this);
    btn_open = buttons->addButton(QStringLiteral("Abrir"), QDialogButtonBox::AcceptRole);
    buttons->addButton(QStringLiteral("Cerrar"), QDialogButtonBox::RejectRole);
    btn_open->setEnabled(false);
    layout->addWidget(buttons);

    connect(btn_search, &QPushButton::clicked, this,
        [this] { emit search_requested(node_text(), edit_patient->text().trimmed(), edit_dates->text().trimmed()); });
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    connect(btn_open, &QPushButton::clicked, this, &DialogoPacs::_emit_open);
    connect(list, &QTreeWidget::itemDoubleClicked, this, [this](QTreeWidgetItem *item) {
        if (item && !item->data(0, role_instance).toString().isEmpty())
            _emit_open();
    });
    connect(list, &QTreeWidget::currentItemChanged, this, [this](QTreeWidgetItem *item) {
        btn_open->setEnabled(item && !item->data(0, role_instance).toString().isEmpty());
    });
}

QString DialogoPacs::node_text() const
{
    return combo_node->currentText().trimmed();
}

void DialogoPacs::show_results(const std::vector<pacs::Instance> &found)
{
    list->clear();
    QMap<QString, QTreeWidgetItem *> studies;
    for (const pacs::Instance &i : found) {
        QTreeWidgetItem *&study = studies[i.study_uid];
        if (!study) {
            study = new QTreeWidgetItem(list);
            study->setText(0, QStringLiteral("Estudio · paciente %1").arg(i.patient_id));
            study->setText(1, shown_date(i.study_date));
            study->setData(0, role_study, i.study_uid);
            study->setExpanded(true);
        }
        auto *photo = new QTreeWidgetItem(study);
        photo->setText(0,
            QStringLiteral("Serie %1 · foto %2 (%3)")
                .arg(i.series_number.isEmpty() ? QStringLiteral("?") : i.series_number,
                    i.instance_number.isEmpty() ? QStringLiteral("?") : i.instance_number, i.modality));
        photo->setText(2, shown_laterality(i.laterality));
        if (i.rows > 0 && i.columns > 0)
            photo->setText(3, QStringLiteral("%1 × %2").arg(i.columns).arg(i.rows));
        photo->setData(0, role_study, i.study_uid);
        photo->setData(0, role_series, i.series_uid);
        photo->setData(0, role_instance, i.sop_instance_uid);
    }
    list->expandAll();
    set_status(found.empty() ? QStringLiteral("No se encontró ninguna foto.")
                             : QStringLiteral("%1 fotos en %2 estudios.").arg(found.size()).arg(studies.size()));
}

void DialogoPacs::set_status(const QString &text)
{
    lbl_status->setText(text);
}

void DialogoPacs::set_searching(bool searching)
{
    btn_search->setEnabled(!searching);
    combo_node->setEnabled(!searching);
    edit_patient->setEnabled(!searching);
    edit_dates->setEnabled(!searching);
    if (searching)
        set_status(QStringLiteral("Buscando…"));
}

void DialogoPacs::_emit_open()
{
    const QTreeWidgetItem *item = list->currentItem();
    if (!item || item->data(0, role_instance).toString().isEmpty())
        return;
    emit open_requested(item->data(0, role_study).toString(), item->data(0, role_series).toString(),
        item->data(0, role_instance).toString());
}
