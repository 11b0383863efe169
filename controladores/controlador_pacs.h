#pragma once

#include "pacs/association.h"

#include <QObject>
#include <QString>
#include <QTemporaryDir>

#include <atomic>
#include <memory>

class ControladorGeneral;
class DialogoPacs;
class VentanaPrincipal;

// The archive in the window: the PACS dialog's searches (on a thread of their own,
// the dialog waiting), the retrieval of the chosen photograph's series into a
// temporary folder under the busy overlay, off the interface's thread, opened then
// as if from a file (◀ ▶ step through the series); Stop abandons a retrieval. A
// DICOM result saved from a photograph that came from a node is offered to the same
// node.
class ControladorPacs {
public:
    ControladorPacs(VentanaPrincipal &view, ControladorGeneral &general);
    ~ControladorPacs();
    ControladorPacs(const ControladorPacs &) = delete;
    ControladorPacs &operator=(const ControladorPacs &) = delete;

    // The modal dialog; a photograph chosen there starts its retrieval.
    void open_dialog();
    // What the dialog's buttons do, for the dialog and for tests.
    void search(DialogoPacs &dialog, const QString &node_text, const QString &patient_id, const QString &dates);
    void retrieve(const pacs::Node &node, const pacs::Retrieval &what);
    // Abandons the retrieval under way (Stop): its result, when it comes, is dropped.
    void abandon();
    [[nodiscard]] bool retrieving() const { return _retrieving; }

    // The node the opened picture came from, when it did.
    [[nodiscard]] bool opened_from_node() const;
    // Offers `saved` (a DICOM result just written) to the node the opened picture came
    // from; `ask` false sends it without the question (for tests).
    void offer_to_origin(const QString &saved, bool ask = true);
    // The outcome of the last send, for tests: empty while one runs or before any.
    QString last_send_outcome;

    VentanaPrincipal &view;
    ControladorGeneral &general;

private:
    std::shared_ptr<bool> _alive = std::make_shared<bool>(true);
    int _generation = 0;
    bool _retrieving = false;
    std::shared_ptr<std::atomic<bool>> _cancel;
    // The folder the opened picture's series was retrieved into, and its node.
    std::shared_ptr<QTemporaryDir> _folder;
    pacs::Node _origin;
    QObject _context;
};
