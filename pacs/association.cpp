#include "association.h"

#include "dcmtk/config/osconfig.h" // must precede DCMTK's other headers
#include "dcmtk/dcmdata/dcdeftag.h"
#include "dcmtk/dcmdata/dcfilefo.h"
#include "dcmtk/dcmdata/dcuid.h"
#include "dcmtk/dcmnet/diutil.h"
#include "dcmtk/dcmnet/scu.h"
#include "dcmtk/dcmtls/tlslayer.h"
#include "dcmtk/oflog/oflog.h"
#include "dcmtk/oflog/spi/logevent.h"
#include "funciones/base/motivos.h"
#include "funciones/lectura/lectura.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

#include <condition_variable>
#include <cstdio>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <utility>

namespace pacs {

namespace {

// DCMTK logs through its own logger; its debug lines are the only place the reason of
// a rejected association is given, so the network module's lines come here, where
// that one is kept (per thread) and all others dropped. Nothing reaches the terminal.
thread_local std::string rejection_reason;

class RejectionCatcher : public dcmtk::log4cplus::Appender {
public:
    ~RejectionCatcher() override { destructorImpl(); }
    void close() override { }

protected:
    void append(const dcmtk::log4cplus::spi::InternalLoggingEvent &event) override
    {
        const std::string message = event.getMessage().c_str();
        if (message.rfind("Association Rejected", 0) != 0)
            return;
        const std::size_t reason = message.find("Reason: ");
        rejection_reason = reason == std::string::npos ? std::string() : message.substr(reason + 8);
        while (!rejection_reason.empty() && (rejection_reason.back() == '\n' || rejection_reason.back() == '\r'))
            rejection_reason.pop_back();
    }
};

OFLogger &network_logger()
{
    static OFLogger logger = [] {
        OFLogger root = OFLog::getLogger("dcmtk");
        root.removeAllAppenders();
        root.setLogLevel(OFLogger::OFF_LOG_LEVEL);
        dcmtk::log4cplus::Logger::getRoot().removeAllAppenders();
        dcmtk::log4cplus::Logger::getRoot().setLogLevel(OFLogger::OFF_LOG_LEVEL);
        OFLogger net = OFLog::getLogger("dcmtk.dcmnet");
        net.setAdditivity(false);
        net.removeAllAppenders();
        net.addAppender(dcmtk::log4cplus::SharedAppenderPtr(new RejectionCatcher));
        net.setLogLevel(OFLogger::OFF_LOG_LEVEL);
        return net;
    }();
    return logger;
}

std::mutex &logger_mutex()
{
    static std::mutex m;
    return m;
}

QString text(const OFCondition &cond)
{
    return QString::fromLatin1(cond.text());
}

QString value_of(DcmItem *item, const DcmTagKey &key)
{
    OFString value;
    if (!item || item->findAndGetOFStringArray(key, value).bad())
        return {};
    return QString::fromUtf8(value.c_str()).trimmed();
}

int number_of(DcmItem *item, const DcmTagKey &key, int fallback)
{
    bool ok = false;
    const int value = value_of(item, key).toInt(&ok);
    return ok ? value : fallback;
}

int unsigned_of(DcmItem *item, const DcmTagKey &key)
{
    Uint16 value = 0;
    return item && item->findAndGetUint16(key, value).good() ? value : 0;
}

bool is_uid(const QString &uid)
{
    if (uid.isEmpty() || uid.size() > 64 || uid.startsWith(QLatin1Char('.')))
        return false;
    for (const QChar c : uid)
        if (!(c.isDigit() || c == QLatin1Char('.')))
            return false;
    return true;
}

const char *const uncompressed[] = { UID_LittleEndianExplicitTransferSyntax, UID_LittleEndianImplicitTransferSyntax };

// The photographs' classes, offered in their compressed encodings too, so that the
// node sends what it holds without re-encoding it.
const char *const photo_classes[] = { UID_OphthalmicPhotography8BitImageStorage,
    UID_OphthalmicPhotography16BitImageStorage, UID_VLPhotographicImageStorage, UID_SecondaryCaptureImageStorage,
    UID_MultiframeTrueColorSecondaryCaptureImageStorage };
const char *const compressed[]
    = { UID_JPEGProcess1TransferSyntax, UID_JPEGProcess2_4TransferSyntax, UID_JPEGProcess14SV1TransferSyntax,
          UID_JPEGLSLosslessTransferSyntax, UID_JPEGLSLossyTransferSyntax, UID_JPEG2000LosslessOnlyTransferSyntax,
          UID_JPEG2000TransferSyntax, UID_RLELosslessTransferSyntax, UID_DeflatedExplicitVRLittleEndianTransferSyntax };

OFList<OFString> syntaxes(std::initializer_list<const char *> uids)
{
    OFList<OFString> list;
    for (const char *uid : uids)
        list.push_back(uid);
    return list;
}

// One association with a node, released (or aborted) when it goes.
class Session : public DcmSCU {
public:
    explicit Session(const Node &node)
        : _node(node)
    {
        network_logger();
        setAETitle(node.calling_aet.toStdString().c_str());
        setPeerAETitle(node.called_aet.toStdString().c_str());
        setPeerHostName(node.host.toStdString().c_str());
        setPeerPort(static_cast<Uint16>(node.port));
        const int seconds = node.timeout_seconds > 0 ? node.timeout_seconds : default_timeout_seconds;
        setConnectionTimeout(seconds);
        setACSETimeout(static_cast<Uint32>(seconds));
        setDIMSETimeout(static_cast<Uint32>(seconds));
        setDIMSEBlockingMode(DIMSE_NONBLOCKING);
        setMaxReceivePDULength(ASC_MAXIMUMPDUSIZE);
    }

    ~Session() override
    {
        if (isConnected()) {
            if (_abort)
                abortAssociation();
            else
                releaseAssociation();
        }
        freeNetwork();
    }

    Session(const Session &) = delete;
    Session &operator=(const Session &) = delete;

    void offer(const char *abstract_syntax, const OFList<OFString> &transfer_syntaxes,
        T_ASC_SC_ROLE role = ASC_SC_ROLE_DEFAULT)
    {
        if (++_contexts > 127)
            return; // the association holds 128 contexts; the rest go unoffered
        addPresentationContext(abstract_syntax, transfer_syntaxes, role);
    }

    // Connects and negotiates; an Error saying why not.
    void open()
    {
        OFCondition cond = initNetwork();
        if (cond.bad())
            throw Error(QStringLiteral("cannot start the network: %1").arg(text(cond)));
        if (_node.tls)
            start_tls();
        rejection_reason.clear();
        {
            std::lock_guard<std::mutex> lock(logger_mutex());
            network_logger().setLogLevel(OFLogger::DEBUG_LOG_LEVEL);
            cond = negotiateAssociation();
            network_logger().setLogLevel(OFLogger::OFF_LOG_LEVEL);
        }
        if (cond.good())
            return;
        const QString node = _node.address();
        if (cond == DUL_ASSOCIATIONREJECTED) {
            QString reason = QString::fromStdString(rejection_reason).toLower();
            if (reason.isEmpty())
                reason = QStringLiteral("no reason given");
            throw Error(QStringLiteral("%1 rejected the association (%2; calling AE title %3)")
                            .arg(node, reason, _node.calling_aet));
        }
        if (cond == NET_EC_NoAcceptablePresentationContexts)
            throw Error(
                QStringLiteral("%1 refused the service asked for to calling AE title %2").arg(node, _node.calling_aet));
        throw Error(QStringLiteral("cannot reach %1%2: %3")
                        .arg(node, _node.tls ? QStringLiteral(" over TLS") : QString(), text(cond)));
    }

    [[nodiscard]] T_ASC_PresentationContextID context(const char *abstract_syntax)
    {
        const T_ASC_PresentationContextID id = findAnyPresentationContextID(abstract_syntax, "");
        if (id == 0)
            throw Error(QStringLiteral("%1 refused the service asked for").arg(_node.address()));
        return id;
    }

    // Stops at the first failure of the connection itself: what follows is aborted.
    [[noreturn]] void lost(const QString &what, const OFCondition &cond)
    {
        _abort = true;
        throw Error(QStringLiteral("%1 with %2 failed: %3").arg(what, _node.address(), text(cond)));
    }

    const Node &node() const { return _node; }
    bool _abort = false;

private:
    Node _node;
    int _contexts = 0;
    std::unique_ptr<DcmTLSTransportLayer> _tls;

    void start_tls()
    {
        _tls = std::make_unique<DcmTLSTransportLayer>(NET_REQUESTOR, nullptr, OFTrue);
        const auto fail = [&](const QString &what, const OFCondition &cond) {
            throw Error(QStringLiteral("TLS for %1: %2: %3").arg(_node.address(), what, text(cond)));
        };
        OFCondition cond;
        if (!_node.tls_ca.isEmpty()) {
            if (!QFileInfo(_node.tls_ca).isReadable())
                throw Error(
                    QStringLiteral("TLS for %1: cannot read the CA file %2").arg(_node.address(), _node.tls_ca));
            cond = _tls->addTrustedCertificateFile(QFile::encodeName(_node.tls_ca).constData(), DCF_Filetype_PEM);
            if (cond.bad())
                fail(QStringLiteral("the CA file %1 holds no certificate").arg(_node.tls_ca), cond);
        } else {
            cond = _tls->addTrustedCertificateDir("/etc/ssl/certs", DCF_Filetype_PEM);
            if (cond.bad())
                fail(QStringLiteral("the system's certificate authorities cannot be read"), cond);
        }
        if (!_node.tls_certificate.isEmpty()) {
            cond = _tls->setPrivateKeyFile(QFile::encodeName(_node.tls_key).constData(), DCF_Filetype_PEM);
            if (cond.bad())
                fail(QStringLiteral("cannot read the key %1").arg(_node.tls_key), cond);
            cond = _tls->setCertificateFile(QFile::encodeName(_node.tls_certificate).constData(), DCF_Filetype_PEM);
            if (cond.bad())
                fail(QStringLiteral("cannot read the certificate %1").arg(_node.tls_certificate), cond);
            if (!_tls->checkPrivateKeyMatchesCertificate())
                throw Error(QStringLiteral("TLS for %1: the key does not match the certificate").arg(_node.address()));
        }
        _tls->setCertificateVerification(DCV_requireCertificate);
        cond = _tls->setTLSProfile(TSP_Profile_BCP195);
        if (cond.good())
            cond = _tls->activateCipherSuites();
        if (cond.bad())
            fail(QStringLiteral("no usable cipher suites"), cond);
        cond = useSecureConnection(_tls.get());
        if (cond.bad())
            fail(QStringLiteral("cannot use the secure layer"), cond);
    }
};

// The C-FIND responses' data sets, an Error unless the search ended in success.
template <typename Visit> void search(Session &session, DcmDataset &keys, Visit visit)
{
    const T_ASC_PresentationContextID id = session.context(UID_FINDStudyRootQueryRetrieveInformationModel);
    OFList<QRResponse *> responses;
    const OFCondition cond = session.sendFINDRequest(id, &keys, &responses);
    Uint16 final_status = 0xFFFF;
    for (QRResponse *response : responses) {
        if (response->m_dataset && DICOM_PENDING_STATUS(response->m_status))
            visit(response->m_dataset);
        final_status = response->m_status;
        delete response;
    }
    if (cond.bad())
        session.lost(QStringLiteral("the search"), cond);
    if (final_status != STATUS_Success)
        throw Error(QStringLiteral("%1 answered the search with status 0x%2")
                        .arg(session.node().address())
                        .arg(final_status, 4, 16, QLatin1Char('0')));
}

void put(DcmDataset &keys, const DcmTagKey &key, const QString &value = QString())
{
    keys.putAndInsertOFStringArray(key, value.toStdString().c_str());
}

QString date_range(const Query &query)
{
    if (query.date_from.isEmpty() && query.date_to.isEmpty())
        return {};
    if (query.date_from == query.date_to)
        return query.date_from;
    return query.date_from + QLatin1Char('-') + query.date_to;
}

std::vector<Study> studies_over(Session &session, const Query &query, const QString &study_uid)
{
    DcmDataset keys;
    put(keys, DCM_QueryRetrieveLevel, QStringLiteral("STUDY"));
    put(keys, DCM_StudyInstanceUID, study_uid);
    put(keys, DCM_PatientID, query.patient_id);
    put(keys, DCM_PatientName, query.patient_name);
    put(keys, DCM_StudyDate, date_range(query));
    put(keys, DCM_StudyDescription);
    put(keys, DCM_NumberOfStudyRelatedInstances);
    put(keys, DCM_SpecificCharacterSet);
    std::vector<Study> studies;
    search(session, keys, [&](DcmDataset *found) {
        Study study;
        study.study_uid = value_of(found, DCM_StudyInstanceUID);
        study.patient_id = value_of(found, DCM_PatientID);
        study.patient_name = value_of(found, DCM_PatientName);
        study.study_date = value_of(found, DCM_StudyDate);
        study.description = value_of(found, DCM_StudyDescription);
        study.instances = number_of(found, DCM_NumberOfStudyRelatedInstances, 0);
        if (!study.study_uid.isEmpty())
            studies.push_back(study);
    });
    return studies;
}

void offer_find(Session &session)
{
    session.offer(UID_FINDStudyRootQueryRetrieveInformationModel,
        syntaxes({ UID_LittleEndianExplicitTransferSyntax, UID_LittleEndianImplicitTransferSyntax }));
}

// Retrieval by C-GET: every C-STORE the node sends back on the association arrives
// here and is written next to its final name; a checker thread then reads it again
// through the program's own reader and renames it into place only when whole and
// readable, while the next objects arrive (the check costs as much as the transfer
// of a photograph, so it is not made to wait for it nor it for the check).
class Getter : public Session {
public:
    Getter(const Node &node, const QString &out_dir, const std::function<bool()> &cancelled)
        : Session(node)
        , _out(out_dir)
        , _cancelled(cancelled)
        , _checker([this] { check_all(); })
    {
    }

    ~Getter() override { finish(); }
    Getter(const Getter &) = delete;
    Getter &operator=(const Getter &) = delete;

    // Waits for the checks of everything received; `result` is complete then.
    void finish()
    {
        {
            std::lock_guard<std::mutex> lock(_mutex);
            _closing = true;
        }
        _wake.notify_all();
        if (_checker.joinable())
            _checker.join();
    }

    Retrieved result;
    bool stopped = false;

protected:
    OFCondition handleSTORERequest(
        const T_ASC_PresentationContextID, DcmDataset *incoming, OFBool &continue_session, Uint16 &status) override
    {
        DcmFileFormat file(incoming, OFFalse); // takes the data set over
        continue_session = OFTrue;
        if (_cancelled && _cancelled()) {
            stopped = true;
            continue_session = OFFalse;
            status = STATUS_STORE_Refused_OutOfResources;
            return EC_Normal;
        }
        const QString uid = value_of(file.getDataset(), DCM_SOPInstanceUID);
        if (!is_uid(uid)) {
            refuse(QStringLiteral("an object without a valid SOP instance UID"));
            status = STATUS_STORE_Error_CannotUnderstand;
            return EC_Normal;
        }
        const QString part = QDir(_out).filePath(QStringLiteral(".") + uid + QStringLiteral(".dcm.part"));
        const OFCondition cond = file.saveFile(QFile::encodeName(part).constData(), EXS_Unknown, EET_ExplicitLength,
            EGL_recalcGL, EPD_noChange, 0, 0, EWM_fileformat);
        if (cond.bad()) {
            QFile::remove(part);
            refuse(QStringLiteral("%1: cannot be written: %2").arg(uid, text(cond)));
            status = STATUS_STORE_Refused_OutOfResources;
            return EC_Normal;
        }
        {
            std::lock_guard<std::mutex> lock(_mutex);
            _waiting.push_back(uid);
        }
        _wake.notify_all();
        status = STATUS_Success;
        return EC_Normal;
    }

private:
    QString _out;
    std::function<bool()> _cancelled;
    std::mutex _mutex;
    std::condition_variable _wake;
    std::deque<QString> _waiting;
    bool _closing = false;
    std::thread _checker; // last: it starts once the rest is ready

    void refuse(const QString &why)
    {
        std::lock_guard<std::mutex> lock(_mutex);
        result.refused << why;
    }

    void check_all()
    {
        for (;;) {
            QString uid;
            {
                std::unique_lock<std::mutex> lock(_mutex);
                _wake.wait(lock, [this] { return _closing || !_waiting.empty(); });
                if (_waiting.empty())
                    return;
                uid = _waiting.front();
                _waiting.pop_front();
            }
            check(uid);
        }
    }

    void check(const QString &uid)
    {
        const QString final_path = QDir(_out).filePath(uid + QStringLiteral(".dcm"));
        const QString part = QDir(_out).filePath(QStringLiteral(".") + uid + QStringLiteral(".dcm.part"));
        const funciones::ImageRead read = funciones::read_image_file(part);
        if (!read.ok()) {
            QFile::remove(part);
            refuse(QStringLiteral("%1: %2").arg(uid, funciones::read_failure_reason(read.failure)));
            return;
        }
        if (std::rename(QFile::encodeName(part).constData(), QFile::encodeName(final_path).constData()) != 0) {
            QFile::remove(part);
            refuse(QStringLiteral("%1: cannot be renamed into place").arg(uid));
            return;
        }
        std::lock_guard<std::mutex> lock(_mutex);
        result.files << final_path;
    }
};

} // namespace

bool parse_dates(const QString &text, Query &query)
{
    static const QRegularExpression pattern(QStringLiteral("^(\\d{8})?(-)?(\\d{8})?$"));
    const QRegularExpressionMatch m = pattern.match(text);
    if (!m.hasMatch() || (m.captured(1).isEmpty() && m.captured(3).isEmpty())
        || (m.captured(2).isEmpty() && !m.captured(3).isEmpty()))
        return false;
    query.date_from = m.captured(1);
    query.date_to = m.captured(2).isEmpty() ? m.captured(1) : m.captured(3);
    return true;
}

void echo(const Node &node)
{
    Session session(node);
    session.offer(UID_VerificationSOPClass,
        syntaxes({ UID_LittleEndianExplicitTransferSyntax, UID_LittleEndianImplicitTransferSyntax }));
    session.open();
    const OFCondition cond = session.sendECHORequest(0);
    if (cond.bad())
        session.lost(QStringLiteral("the verification"), cond);
}

std::vector<Study> find_studies(const Node &node, const Query &query)
{
    Session session(node);
    offer_find(session);
    session.open();
    return studies_over(session, query, QString());
}

std::vector<Instance> find_instances(const Node &node, const Query &query, const QString &study_uid)
{
    Session session(node);
    offer_find(session);
    session.open();
    std::vector<Instance> instances;
    for (const Study &study : studies_over(session, query, study_uid)) {
        DcmDataset series_keys;
        put(series_keys, DCM_QueryRetrieveLevel, QStringLiteral("SERIES"));
        put(series_keys, DCM_StudyInstanceUID, study.study_uid);
        put(series_keys, DCM_SeriesInstanceUID);
        put(series_keys, DCM_SeriesNumber);
        put(series_keys, DCM_Modality, query.modality);
        put(series_keys, DCM_Laterality);
        struct Series {
            QString uid, number, modality, laterality;
        };
        std::vector<Series> series;
        search(session, series_keys, [&](DcmDataset *found) {
            Series s { value_of(found, DCM_SeriesInstanceUID), value_of(found, DCM_SeriesNumber),
                value_of(found, DCM_Modality), value_of(found, DCM_Laterality) };
            if (!s.uid.isEmpty())
                series.push_back(s);
        });
        for (const Series &s : series) {
            DcmDataset keys;
            put(keys, DCM_QueryRetrieveLevel, QStringLiteral("IMAGE"));
            put(keys, DCM_StudyInstanceUID, study.study_uid);
            put(keys, DCM_SeriesInstanceUID, s.uid);
            put(keys, DCM_SOPInstanceUID);
            put(keys, DCM_InstanceNumber);
            put(keys, DCM_ImageLaterality);
            keys.insertEmptyElement(DCM_Rows);
            keys.insertEmptyElement(DCM_Columns);
            put(keys, DCM_NumberOfFrames);
            search(session, keys, [&](DcmDataset *found) {
                Instance instance;
                instance.patient_id = study.patient_id;
                instance.patient_name = study.patient_name;
                instance.study_date = study.study_date;
                instance.study_uid = study.study_uid;
                instance.series_uid = s.uid;
                instance.series_number = s.number;
                instance.modality = s.modality;
                instance.sop_instance_uid = value_of(found, DCM_SOPInstanceUID);
                instance.instance_number = value_of(found, DCM_InstanceNumber);
                const QString image_laterality = value_of(found, DCM_ImageLaterality);
                instance.laterality = image_laterality.isEmpty() ? s.laterality : image_laterality;
                instance.rows = unsigned_of(found, DCM_Rows);
                instance.columns = unsigned_of(found, DCM_Columns);
                instance.frames = number_of(found, DCM_NumberOfFrames, 1);
                if (!instance.sop_instance_uid.isEmpty())
                    instances.push_back(instance);
            });
        }
    }
    return instances;
}

Retrieved get(const Node &node, const Retrieval &what, const QString &out_dir, const std::function<bool()> &cancelled)
{
    for (const QString &uid : { what.study_uid, what.series_uid, what.instance_uid })
        if (!uid.isEmpty() && !is_uid(uid))
            throw Error(QStringLiteral("'%1' is not a UID").arg(uid));
    if (what.study_uid.isEmpty() || (!what.instance_uid.isEmpty() && what.series_uid.isEmpty()))
        throw Error(QStringLiteral("a retrieval names a study, and a series for an instance"));
    if (!QDir().mkpath(out_dir))
        throw Error(QStringLiteral("cannot create the folder %1").arg(out_dir));
    Getter getter(node, out_dir, cancelled);
    getter.offer(UID_GETStudyRootQueryRetrieveInformationModel,
        syntaxes({ UID_LittleEndianExplicitTransferSyntax, UID_LittleEndianImplicitTransferSyntax }));
    // The node sends the objects back over this association: for each class we can
    // take, a context in which we play the storage provider.
    std::set<std::string> offered;
    for (const char *sop_class : photo_classes) {
        offered.insert(sop_class);
        getter.offer(sop_class, syntaxes({ uncompressed[0], uncompressed[1] }), ASC_SC_ROLE_SCP);
        for (const char *syntax : compressed)
            getter.offer(sop_class, syntaxes({ syntax }), ASC_SC_ROLE_SCP);
    }
    for (int i = 0; i < numberOfDcmLongSCUStorageSOPClassUIDs; ++i)
        if (offered.insert(dcmLongSCUStorageSOPClassUIDs[i]).second)
            getter.offer(
                dcmLongSCUStorageSOPClassUIDs[i], syntaxes({ uncompressed[0], uncompressed[1] }), ASC_SC_ROLE_SCP);
    getter.open();

    DcmDataset keys;
    const QString level = !what.instance_uid.isEmpty() ? QStringLiteral("IMAGE")
        : !what.series_uid.isEmpty()                   ? QStringLiteral("SERIES")
                                                       : QStringLiteral("STUDY");
    put(keys, DCM_QueryRetrieveLevel, level);
    put(keys, DCM_StudyInstanceUID, what.study_uid);
    if (!what.series_uid.isEmpty())
        put(keys, DCM_SeriesInstanceUID, what.series_uid);
    if (!what.instance_uid.isEmpty())
        put(keys, DCM_SOPInstanceUID, what.instance_uid);
    const T_ASC_PresentationContextID id = getter.context(UID_GETStudyRootQueryRetrieveInformationModel);
    OFList<RetrieveResponse *> responses;
    const OFCondition cond = getter.sendCGETRequest(id, &keys, &responses);
    getter.finish();
    Uint16 final_status = 0xFFFF;
    int failed = 0;
    for (RetrieveResponse *response : responses) {
        final_status = response->m_status;
        failed = response->m_numberOfFailedSubops;
        delete response;
    }
    if (getter.stopped) {
        getter._abort = true;
        for (const QString &file : getter.result.files)
            QFile::remove(file);
        throw Error(QStringLiteral("the retrieval from %1 was stopped").arg(node.address()));
    }
    if (cond.bad())
        getter.lost(QStringLiteral("the retrieval"), cond);
    if (getter.result.files.isEmpty() && getter.result.refused.isEmpty()) {
        if (final_status != STATUS_Success)
            throw Error(QStringLiteral("%1 answered the retrieval with status 0x%2")
                            .arg(node.address())
                            .arg(final_status, 4, 16, QLatin1Char('0')));
        throw Error(QStringLiteral("%1 holds nothing under the UIDs given").arg(node.address()));
    }
    if (final_status != STATUS_Success && failed > static_cast<int>(getter.result.refused.size()))
        getter.result.refused << QStringLiteral("%1 more the node could not send (status 0x%2)")
                                     .arg(failed - getter.result.refused.size())
                                     .arg(final_status, 4, 16, QLatin1Char('0'));
    return getter.result;
}

bool holds_instance(const Node &node, const QString &file)
{
    DcmFileFormat dicom;
    // The attributes only: long values (the pixels) are left unread.
    const OFCondition read = dicom.loadFile(QFile::encodeName(file).constData(), EXS_Unknown, EGL_noChange, 1024);
    const QString study = value_of(dicom.getDataset(), DCM_StudyInstanceUID);
    const QString series = value_of(dicom.getDataset(), DCM_SeriesInstanceUID);
    const QString instance = value_of(dicom.getDataset(), DCM_SOPInstanceUID);
    if (read.bad() || !is_uid(study) || !is_uid(series) || !is_uid(instance))
        throw Error(QStringLiteral("%1: not a DICOM instance").arg(file));
    Session session(node);
    offer_find(session);
    session.open();
    DcmDataset keys;
    put(keys, DCM_QueryRetrieveLevel, QStringLiteral("IMAGE"));
    put(keys, DCM_StudyInstanceUID, study);
    put(keys, DCM_SeriesInstanceUID, series);
    put(keys, DCM_SOPInstanceUID, instance);
    bool held = false;
    search(session, keys, [&](DcmDataset *found) { held = held || value_of(found, DCM_SOPInstanceUID) == instance; });
    return held;
}

std::vector<Stored> store(const Node &node, const QStringList &files)
{
    std::vector<Stored> rows;
    struct Entry {
        std::size_t row;
        std::string sop_class, syntax;
    };
    std::vector<Entry> entries;
    std::set<std::pair<std::string, std::string>> contexts;
    for (const QString &path : files) {
        rows.push_back({ path, false, QString() });
        DcmFileFormat file;
        const OFCondition cond
            = file.loadFile(QFile::encodeName(path).constData(), EXS_Unknown, EGL_noChange, 4096, ERM_metaOnly);
        const QString sop_class = value_of(file.getMetaInfo(), DCM_MediaStorageSOPClassUID);
        const QString syntax = value_of(file.getMetaInfo(), DCM_TransferSyntaxUID);
        if (cond.bad() || sop_class.isEmpty() || syntax.isEmpty()) {
            rows.back().message = QStringLiteral("not a DICOM file");
            continue;
        }
        entries.push_back({ rows.size() - 1, sop_class.toStdString(), syntax.toStdString() });
        contexts.insert({ entries.back().sop_class, entries.back().syntax });
    }
    if (entries.empty())
        return rows;
    Session session(node);
    std::set<std::string> classes;
    for (const auto &[sop_class, syntax] : contexts) {
        const bool plain
            = syntax == UID_LittleEndianExplicitTransferSyntax || syntax == UID_LittleEndianImplicitTransferSyntax;
        if (!plain)
            session.offer(sop_class.c_str(), syntaxes({ syntax.c_str() }));
        if (classes.insert(sop_class).second)
            session.offer(sop_class.c_str(), syntaxes({ uncompressed[0], uncompressed[1] }));
    }
    session.open();
    for (const Entry &entry : entries) {
        Stored &row = rows[entry.row];
        if (!session.isConnected()) {
            row.message = QStringLiteral("not sent: the association was lost");
            continue;
        }
        Uint16 status = 0;
        const OFCondition cond
            = session.sendSTORERequest(0, OFFilename(QFile::encodeName(row.file).constData()), nullptr, status);
        if (cond.bad()) {
            row.message = cond == DIMSE_NOVALIDPRESENTATIONCONTEXTID
                ? QStringLiteral("%1 does not take this kind of object in this encoding").arg(node.address())
                : QStringLiteral("not stored: %1").arg(text(cond));
            if (cond != DIMSE_NOVALIDPRESENTATIONCONTEXTID && session.isConnected())
                session.abortAssociation();
            continue;
        }
        if (status == STATUS_Success || (status & 0xF000) == 0xB000) {
            row.ok = true;
            if (status != STATUS_Success)
                row.message = QStringLiteral("stored with warning 0x%1").arg(status, 4, 16, QLatin1Char('0'));
        } else {
            row.message = QStringLiteral("%1 rejected it (status 0x%2: %3)")
                              .arg(node.address())
                              .arg(status, 4, 16, QLatin1Char('0'))
                              .arg(QString::fromLatin1(DU_cstoreStatusString(status)));
        }
    }
    return rows;
}

} // namespace pacs
