#include "controlador_pacs.h"

#include "controladores/controlador_general.h"
#include "funciones/base/formatos.h"
#include "vista/dialogo_pacs.h"
#include "vista/ventana_principal.h"
#include "vista/vista_botones.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QMessageBox>
#include <QPointer>

#include <functional>
#include <thread>

namespace {

// Runs `work` on a thread of its own and hands its outcome to `done` on the
// interface's thread, unless the controller (`alive`) has gone by then.
template <typename Result>
void off_thread(const std::shared_ptr<bool> &alive, std::function<Result()> work, std::function<void(Result)> done)
{
    std::thread([alive, work = std::move(work), done = std::move(done)]() mutable {
        Result result = work();
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [alive, done = std::move(done), result = std::move(result)]() mutable {
                if (*alive)
                    done(std::move(result));
            },
            Qt::QueuedConnection);
    }).detach();
}

struct Outcome {
    QString error;
    std::vector<pacs::Instance> found;
    pacs::Retrieved retrieved;
    std::vector<pacs::Stored> stored;
};

template <typename Work> Outcome guarded(Work work)
{
    Outcome outcome;
    try {
        work(outcome);
    } catch (const std::exception &e) {
        outcome.error = QString::fromStdString(e.what());
    } catch (...) {
        outcome.error = QStringLiteral("error inesperado");
    }
    return outcome;
}

} // namespace

ControladorPacs::ControladorPacs(VentanaPrincipal &v, ControladorGeneral &g)
    : view(v)
    , general(g)
{
    QObject::connect(view.caja_botones, &CajaBotones::pacs_clicked, &_context, [this] { open_dialog(); });
    QObject::connect(view.caja_botones, &CajaBotones::stop_clicked, &_context, [this] { abandon(); });
    general.after_save = [this](const QString &saved) { offer_to_origin(saved); };
}

ControladorPacs::~ControladorPacs()
{
    *_alive = false;
    if (_cancel)
        *_cancel = true;
    general.after_save = {};
}

void ControladorPacs::open_dialog()
{
    if (_retrieving)
        return;
    QStringList names;
    QString problem;
    try {
        for (const pacs::Node &node : pacs::configured_nodes())
            names << node.name;
    } catch (const std::exception &e) {
        problem = QString::fromStdString(e.what());
    }
    DialogoPacs dialog(names, &view);
    if (!problem.isEmpty())
        dialog.set_status(QStringLiteral("Configuración no válida: %1").arg(problem));
    bool chosen = false;
    pacs::Node node;
    pacs::Retrieval what;
    QObject::connect(&dialog, &DialogoPacs::search_requested, &dialog,
        [this, &dialog](
            const QString &n, const QString &patient, const QString &dates) { search(dialog, n, patient, dates); });
    QObject::connect(&dialog, &DialogoPacs::open_requested, &dialog,
        [&](const QString &study, const QString &series, const QString &instance) {
            try {
                node = pacs::resolve_node(dialog.node_text());
            } catch (const std::exception &e) {
                dialog.set_status(QString::fromStdString(e.what()));
                return;
            }
            what = { study, series, instance };
            chosen = true;
            dialog.accept();
        });
    dialog.exec();
    if (chosen)
        retrieve(node, what);
}

void ControladorPacs::search(
    DialogoPacs &dialog, const QString &node_text, const QString &patient_id, const QString &dates)
{
    pacs::Node node;
    try {
        node = pacs::resolve_node(node_text);
    } catch (const std::exception &e) {
        dialog.set_status(QString::fromStdString(e.what()));
        return;
    }
    pacs::Query query;
    query.patient_id = patient_id;
    if (!dates.isEmpty() && !pacs::parse_dates(dates, query)) {
        dialog.set_status(QStringLiteral("Fechas: AAAAMMDD o AAAAMMDD-AAAAMMDD."));
        return;
    }
    dialog.set_searching(true);
    QPointer<DialogoPacs> target(&dialog);
    off_thread<Outcome>(
        _alive, [node, query] { return guarded([&](Outcome &o) { o.found = pacs::find_instances(node, query); }); },
        [target](Outcome outcome) {
            if (!target)
                return;
            target->set_searching(false);
            if (!outcome.error.isEmpty())
                target->set_status(QStringLiteral("No se pudo buscar: %1").arg(outcome.error));
            else
                target->show_results(outcome.found);
        });
}

void ControladorPacs::retrieve(const pacs::Node &node, const pacs::Retrieval &what)
{
    if (_retrieving)
        return;
    auto folder = std::make_shared<QTemporaryDir>();
    if (!folder->isValid()) {
        QMessageBox::critical(&view, QStringLiteral("Error del PACS"),
            QStringLiteral("No se pudo crear una carpeta temporal para la serie."));
        return;
    }
    _retrieving = true;
    const int job = ++_generation;
    _cancel = std::make_shared<std::atomic<bool>>(false);
    general._set_busy(true, QStringLiteral("Recuperando del PACS…"));
    const auto cancel = _cancel;
    // The whole series, so that ◀ ▶ step through it; the chosen photograph opens.
    const pacs::Retrieval series { what.study_uid, what.series_uid, QString() };
    off_thread<Outcome>(
        _alive,
        [node, series, folder, cancel] {
            return guarded([&](Outcome &o) {
                o.retrieved = pacs::get(node, series, folder->path(), [cancel] { return cancel->load(); });
            });
        },
        [this, job, node, what, folder](Outcome outcome) {
            if (job != _generation)
                return; // abandoned: the folder goes with this call
            _retrieving = false;
            general._set_busy(false);
            general._refresh_nav_buttons();
            const QString chosen = QDir(folder->path()).filePath(what.instance_uid + QStringLiteral(".dcm"));
            if (!outcome.error.isEmpty() || !QFileInfo::exists(chosen)) {
                QString why = outcome.error;
                if (why.isEmpty())
                    why = outcome.retrieved.refused.isEmpty() ? QStringLiteral("la foto no llegó")
                                                              : outcome.retrieved.refused.join(QLatin1Char('\n'));
                QMessageBox::critical(&view, QStringLiteral("Error del PACS"),
                    QStringLiteral("No se pudo recuperar la foto: %1").arg(why));
                return;
            }
            _folder = folder;
            _origin = node;
            general.open_path(chosen);
            if (!outcome.retrieved.refused.isEmpty())
                QMessageBox::warning(&view, QStringLiteral("PACS"),
                    QStringLiteral("%1 fotos de la serie no se pudieron leer y no se muestran.")
                        .arg(outcome.retrieved.refused.size()));
        });
}

void ControladorPacs::abandon()
{
    if (!_retrieving)
        return;
    if (_cancel)
        *_cancel = true;
    ++_generation;
    _retrieving = false;
    general._set_busy(false);
    general._refresh_nav_buttons();
}

bool ControladorPacs::opened_from_node() const
{
    if (!_folder)
        return false;
    const QString opened = QFileInfo(general.ctrl_open.file_path).absolutePath();
    return QDir::cleanPath(opened) == QDir::cleanPath(QFileInfo(_folder->path()).absoluteFilePath());
}

void ControladorPacs::offer_to_origin(const QString &saved, bool ask)
{
    if (!opened_from_node() || !funciones::is_dicom_extension(QLatin1Char('.') + QFileInfo(saved).suffix()))
        return;
    if (ask
        && QMessageBox::question(&view, QStringLiteral("Enviar al PACS"),
               QStringLiteral("¿Enviar «%1» a %2, de donde vino la foto?")
                   .arg(QFileInfo(saved).fileName(), _origin.name.isEmpty() ? _origin.address() : _origin.name))
            != QMessageBox::Yes)
        return;
    last_send_outcome.clear();
    general._set_busy(true, QStringLiteral("Enviando al PACS…"));
    const pacs::Node node = _origin;
    off_thread<Outcome>(
        _alive, [node, saved] { return guarded([&](Outcome &o) { o.stored = pacs::store(node, { saved }); }); },
        [this, node](Outcome outcome) {
            general._set_busy(false);
            general._refresh_nav_buttons();
            if (outcome.error.isEmpty() && !outcome.stored.empty() && !outcome.stored.front().ok)
                outcome.error = outcome.stored.front().message;
            last_send_outcome = outcome.error.isEmpty() ? QStringLiteral("Enviado a %1.").arg(node.address())
                                                        : QStringLiteral("No se pudo enviar: %1").arg(outcome.error);
            // Said without holding the window: the work goes on while it shows.
            auto *box = new QMessageBox(outcome.error.isEmpty() ? QMessageBox::Information : QMessageBox::Critical,
                outcome.error.isEmpty() ? QStringLiteral("PACS") : QStringLiteral("Error del PACS"), last_send_outcome,
                QMessageBox::Ok, &view);
            box->setAttribute(Qt::WA_DeleteOnClose);
            box->open();
        });
}
